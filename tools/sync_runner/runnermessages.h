#pragma once

#include "libcommon/utility/types.h"
#include "libparms/db/error.h"

#include <optional>
#include <string>
#include <vector>

namespace ZYN {

// The words a person reads for a result of the engine: what went wrong, without the enumeration names.
// Plain functions of their arguments.
namespace RunnerMessages {

// What a failed request or step means, e.g. "the service could not be reached (no answer in time)".
std::string describe(const ExitInfo &result);

// Why the sync stopped by itself, from its error records: the first one that ends a sync for good, in words;
// nothing when no record explains the stop.
std::optional<std::string> stopCause(const std::vector<Error> &errors);

} // namespace RunnerMessages

} // namespace ZYN
