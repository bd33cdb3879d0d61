#pragma once

#include "libcommon/utility/types.h"

#include <functional>

namespace ZYN {

class DirectoryEntry;

// What a walk does after one entry: go on (entering it when it is a folder), go on without entering it, or end.
enum class WalkStep { Next, SkipContent, Stop };

// Walks a folder depth first in the order of the file system, links not followed, folders that refuse entry passed
// over. A visit that fails ends the walk with its result; Stop ends it with Ok. A walk that cannot be opened, is
// interrupted by the file system or throws gives SystemError (the reason logged). Runs on the caller's thread.
[[nodiscard]] ExitInfo walkFolder(const SyncPath &folder,
                                  const std::function<ExitInfo(const DirectoryEntry &entry, WalkStep &step)> &visit);

} // namespace ZYN
