#pragma once
// One whole run of the installer on a transaction directory.
#include <string>

#include "engine/services.h"

namespace vael {

// Carries the transaction at `directory` (absolute, standardized) as far as
// it can go in this process and returns the exit status: 1 when the
// transaction is not finished and must be started again, 0 when it is
// finished (after the clean-up) or unusable (after one log line). Never throws.
int runTransaction(const Services& services, const std::string& directory);

}  // namespace vael
