#pragma once

#include "libcommon/utility/types.h"

#include <log4cplus/logger.h>

#include <vector>

namespace ZYN {

// Deletes the dehydrated placeholders (no content on the disk) that an earlier sync left in a folder; plain files,
// folders and hydrated placeholders stay. A placeholder marked dehydrated that holds data on the disk is kept: its
// mark is stale and its bytes may be the user's. Touches only the disk. Made on the stack by its one caller, on the
// caller's thread; no lock.
class VirtualFilesCleaner {
    public:
        explicit VirtualFilesCleaner(const SyncPath &rootPath);

        // True when the whole folder was walked and nothing failed; the paths (relative to the root) of the
        // placeholders that could not be deleted are appended to `failedToRemovePlaceholders`.
        [[nodiscard]] bool removeDehydratedPlaceholders(std::vector<SyncPath> &failedToRemovePlaceholders);

        ExitCode exitCode() const { return _exitCode; }
        ExitCause exitCause() const { return _exitCause; }

    private:
        [[nodiscard]] bool folderCanBeProcessed(const SyncPath &path);
        // False only when a dehydrated placeholder could not be deleted.
        [[nodiscard]] bool removeIfDehydrated(const SyncPath &path);

        log4cplus::Logger _logger;
        SyncPath _rootPath;
        ExitCode _exitCode = ExitCode::Unknown;
        ExitCause _exitCause = ExitCause::Unknown;
};

} // namespace ZYN
