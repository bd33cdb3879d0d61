#pragma once

#include "libcommon/utility/types.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace ZYN::test {

// Holds the threads that pass through it while closed: a watch thread held back lets the kernel's event
// queue fill up.
class Gate {
    public:
        void close() {
            const std::scoped_lock lock(_mutex);
            _closed = true;
        }
        void open() {
            const std::scoped_lock lock(_mutex);
            _closed = false;
            _changed.notify_all();
        }
        void pass() {
            std::unique_lock lock(_mutex);
            _changed.wait(lock, [this] { return !_closed; });
        }

    private:
        std::mutex _mutex; // guards _closed
        std::condition_variable _changed;
        bool _closed = false;
};

// A sync folder and a folder beside it, outside the sync, in a fresh temporary folder.
class WatchedFolderTest : public ::testing::Test {
    protected:
        void SetUp() override {
            _root = _dir.path() / "sync";
            _outside = _dir.path() / "outside";
            std::filesystem::create_directories(_root);
            std::filesystem::create_directories(_outside);
        }

        TempDir _dir;
        SyncPath _root;
        SyncPath _outside;
};

// More creations than the kernel queues for one inotify instance (at least 20 000).
int overflowingBurstSize();
// Creates empty files prefix0 ... prefix<count-1> in `folder`; false when one cannot be made.
[[nodiscard]] bool createEmptyFiles(const SyncPath &folder, const std::string &prefix, int count);

} // namespace ZYN::test
