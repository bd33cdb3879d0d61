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

// What an error record says happened to its item, e.g. "another item in the folder has the same name; ...". A rescue
// names where the item went.
std::string describe(const Error &record);
// The watch line of a record: "error", the item's path when it has one, then the words of describe.
std::string watchLine(const Error &record);

// Why the sync stopped by itself, from its error records: the first one that ends a sync for good, in words;
// nothing when no record explains the stop.
std::optional<std::string> stopCause(const std::vector<Error> &errors);

} // namespace RunnerMessages

} // namespace ZYN
