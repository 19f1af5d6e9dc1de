// Host and bundle discovery: who the host is and where the sibling applications are.
#pragma once

#include "utilities/source/Text.h"

// Fills the host identity and the sibling paths of the client state. False, with one error line,
// at the first missing piece; values stored before it stay stored.
bool ValidateRequiredParameters(const Text& defaultMessage);
