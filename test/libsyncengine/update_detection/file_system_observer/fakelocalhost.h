/*
 * Stands in for the sync when a local observer is tested. It answers with a fixed sync id, gives
 * every VFS query the same neutral answer, and keeps errors, denied paths and temporarily
 * blacklisted paths in lists. The lists are guarded by one mutex, so the observer's thread can
 * append while a test reads copies through denied() and errors().
 */
#pragma once

#include "libcommonserver/vfs/vfs.h"
#include "libparms/db/error.h"
#include "libsyncengine/update_detection/file_system_observer/localobserverhost.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace ZYN::test {

// What the sync would do for the observer, recorded.
class FakeLocalHost : public LocalObserverHost {
    public:
        explicit FakeLocalHost(const SyncPath &root) : _root(root) {}

        int syncDbId() const override { return 1; }
        void addError(const Error &error) override {
            const std::scoped_lock lock(_mutex);
            _errors.push_back(error);
        }
        void setRestartRequested(bool value) override { _restart = value; }
        // The root counts as valid while lstat succeeds on it, so removing the folder during a
        // test turns the answer into SystemError with SyncDirAccessError.
        ExitInfo isRootFolderValid() override {
            struct stat st {};
            if (lstat(_root.c_str(), &st) != 0) return {ExitCode::SystemError, ExitCause::SyncDirAccessError};
            return {ExitCode::Ok};
        }
        void handleAccessDeniedItem(const SyncPath &relativePath, ExitCause) override {
            const std::scoped_lock lock(_mutex);
            _denied.push_back(relativePath);
        }
        void blacklistTemporarily(const NodeId &, const SyncPath &relativePath, ReplicaSide) override {
            const std::scoped_lock lock(_mutex);
            _clashes.push_back(relativePath);
        }
        void removeItemFromTmpBlacklist(const SyncPath &) override {}
        // Names starting with "excluded" are excluded; "excluded-warn" with the warning flag.
        bool isExcluded(const SyncPath &relativePath, bool &isWarning) override {
            // Only the last path component is checked, so an item inside an excluded folder is not
            // itself excluded by this test host.
            const std::string name = relativePath.filename().native();
            isWarning = name.starts_with("excluded-warn");
            return name.starts_with("excluded");
        }
        // Every path gets a default VfsStatus, AlwaysLocal pin state and an accepted status
        // change, so no test depends on placeholder state.
        ExitInfo vfsStatus(const SyncPath &, VfsStatus &status) override {
            status = VfsStatus();
            return {ExitCode::Ok};
        }
        PinState vfsPinState(const SyncPath &) override { return PinState::AlwaysLocal; }
        bool vfsFileStatusChanged(const SyncPath &, SyncFileStatus) override { return true; }
        void vfsExclude(const SyncPath &) override {}

        // Returns a copy taken under the lock, so the caller can iterate while the observer keeps
        // appending.
        std::vector<SyncPath> denied() {
            const std::scoped_lock lock(_mutex);
            return _denied;
        }
        std::vector<Error> errors() {
            const std::scoped_lock lock(_mutex);
            return _errors;
        }

    private:
        const SyncPath _root;
        // Atomic because setRestartRequested writes it without taking _mutex.
        std::atomic<bool> _restart{false};
        std::mutex _mutex; // guards the lists below
        std::vector<Error> _errors;
        std::vector<SyncPath> _denied;
        std::vector<SyncPath> _clashes;
};

} // namespace ZYN::test
