#pragma once

#include "libcommon/utility/types.h"

#include <log4cplus/logger.h>

#include <cstdint>

namespace ZYN {

class Vfs;

// What the upload jobs ask of the local item before they send it, and tell the Vfs after. Static, no state.
class UploadLocalItem {
    public:
        // The precondition of an upload: Ok when the item exists; DataError/NotFound when it is gone (the sync
        // restarts), SystemError when it cannot be checked or read.
        [[nodiscard]] static ExitInfo checkExists(const SyncPath &path, log4cplus::Logger &logger);
        // The item's creation time, sent with an overwrite; 0 with a warning when it cannot be read.
        static int64_t creationTime(const SyncPath &path, log4cplus::Logger &logger);
        // Tells the Vfs that the item is hydrated and no longer syncing, at that progress.
        [[nodiscard]] static ExitInfo forceHydrated(Vfs &vfs, const SyncPath &path, int16_t progress);
};

} // namespace ZYN
