#pragma once

#include <sqlite3.h>

#include <atomic>

namespace ZYN::test {

// Makes SQLite's file layer fail on purpose, the way a disk or another process would: while an object
// lives, it is the default VFS of the process (every connection opened meanwhile goes through it) and
// passes every call to the real one, except the faults it is set to. Only main database files are
// affected. One object at a time; the connections opened through it must be closed before it goes.
class FaultVfs {
    public:
        enum class Fault {
            None,
            ReadPastFirstPage, // reads beyond the first page fail with SQLITE_IOERR_READ
            BusyAfterFirstLock // the first shared lock is granted, every later one answers SQLITE_BUSY
        };

        explicit FaultVfs(Fault fault);
        ~FaultVfs();
        FaultVfs(const FaultVfs &) = delete;
        FaultVfs &operator=(const FaultVfs &) = delete;

        Fault fault() const { return _fault; }
        // Called by the file layer: tells whether this shared-lock request must be refused.
        bool refuseSharedLock() { return _sharedLocks.fetch_add(1) >= 1; }
        sqlite3_vfs *real() const { return _real; }

    private:
        Fault _fault;
        std::atomic<int> _sharedLocks{0};
        sqlite3_vfs *_real;
        sqlite3_vfs _vfs{};
};

} // namespace ZYN::test
