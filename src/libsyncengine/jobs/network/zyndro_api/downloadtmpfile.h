#pragma once

#include "libcommon/utility/types.h"

#include <string>

namespace ZYN {

// The temporary file a download writes before it is put in place. It lives in the cache folder, which other
// processes of the user may share, and a process killed mid-download leaves it there. So that the next start can
// tell its own leftovers from anything else, the name carries the sync (a digest of its folder) and the process id,
// and the file is locked (flock) for as long as this object holds it.
// A leftover is removed only when nobody can be writing it: its lock is free and its process is gone (or is this
// one, whose jobs would hold the lock).
// Used by one job on one thread; no lock of its own.
class DownloadTmpFile {
    public:
        DownloadTmpFile() = default;
        ~DownloadTmpFile();
        DownloadTmpFile(const DownloadTmpFile &) = delete;
        DownloadTmpFile &operator=(const DownloadTmpFile &) = delete;

        // Creates a new empty file in `folder` for the sync whose folder is `syncRoot` and locks it; an earlier file
        // of this object is released first (not removed).
        [[nodiscard]] bool create(const SyncPath &folder, const SyncPath &syncRoot, IoError &ioError);
        // Empty when none was created.
        const SyncPath &path() const { return _path; }
        // Drops the lock and forgets the path; the file itself stays (it may have been moved into place).
        void release();

        // Removes from `folder` the leftovers of the sync whose folder is `syncRoot`; returns how many went.
        static int removeLeftovers(const SyncPath &folder, const SyncPath &syncRoot);
        // The start of the names of the sync's files.
        static std::string namePrefix(const SyncPath &syncRoot);

    private:
        SyncPath _path;
        int _lockFd = -1;
};

} // namespace ZYN
