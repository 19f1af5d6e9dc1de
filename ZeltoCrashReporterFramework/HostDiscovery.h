// Host and bundle discovery: who the host is and where the sibling applications are.
#pragma once

#include <optional>

#include "platform/storage/Bundle.h"
#include "utilities/source/Text.h"

// Fills the host identity and the sibling paths of the client state. False, with one error line,
// at the first missing piece; values stored before it stay stored.
bool ValidateRequiredParameters(const Text& defaultMessage);

// The same with the host's bundle and the library's framework bundle given (nothing stands for
// a bundle that was not found).
bool ValidateRequiredParametersWithBundles(const std::optional<platform::Bundle>& mainBundle,
                                           const std::optional<platform::Bundle>& framework,
                                           const Text& defaultMessage);
