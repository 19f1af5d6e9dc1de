// Placeholder until host discovery is built.
#include "HostDiscovery.h"

bool ValidateRequiredParameters(const Text&) { return false; }
