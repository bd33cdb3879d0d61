#pragma once

#include "libcommon/utility/types.h"

#include <log4cplus/logger.h>

namespace ZYN {

// The existence query that the jobs ask before they change an item (a name found under another letter case
// counts). A failed query gives (SystemError, Unknown), an item that may not be read
// (SystemError, FileAccessError), each with its warning; otherwise Ok with `exists` set.
[[nodiscard]] ExitInfo checkItemExists(const SyncPath &path, bool &exists, log4cplus::Logger &logger);

} // namespace ZYN
