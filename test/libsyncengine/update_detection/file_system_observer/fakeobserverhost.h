#pragma once

#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/update_detection/file_system_observer/remotefilesystemobserverhost.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace ZYN::test {

// Records what an observer asks of its sync; the cursor lives in memory.
class FakeObserverHost : public RemoteFileSystemObserverHost {
    public:
        int syncDbId() const override { return 7; }
        void addError(const Error &error) override {
            const std::scoped_lock lock(_mutex);
            errors.push_back(error);
        }
        void setRestartRequested(bool restart) override {
            const std::scoped_lock lock(_mutex);
            if (restart) ++restartRequests;
        }
        void blacklistTemporarily(const NodeId &id, const SyncPath &relativePath, ReplicaSide side) override {
            const std::scoped_lock lock(_mutex);
            (void)side; // one observer, one side
            blacklisted.emplace_back(id, relativePath);
        }
        int driveDbId() const override { return drive; }
        ExitInfo listingCursor(std::string &value, int64_t &timestamp) override {
            const std::scoped_lock lock(_mutex);
            value = cursor;
            timestamp = 0;
            return ExitCode::Ok;
        }
        ExitInfo setListingCursor(const std::string &value, int64_t timestamp) override {
            const std::scoped_lock lock(_mutex);
            (void)timestamp; // not kept
            cursor = value;
            ++cursorWrites;
            return ExitCode::Ok;
        }
        void removeItemFromTmpBlacklist(const NodeId &id, ReplicaSide side) override {
            (void)id; // nothing is blacklisted for long in these tests
            (void)side;
        }
        NodeSet selectiveSyncBlacklist() override { return selectiveSync; }

        std::vector<Error> errorsNow() {
            const std::scoped_lock lock(_mutex);
            return errors;
        }

        // Read by tests once the observer is idle.
        std::vector<Error> errors;
        int restartRequests = 0;
        std::vector<std::pair<NodeId, SyncPath>> blacklisted;
        std::string cursor;
        int cursorWrites = 0;
        NodeSet selectiveSync;
        int drive = 1;

    private:
        std::mutex _mutex; // guards every member above against the observer's thread
};

// Makes the sync database know a remote file at the top of the sync, as if it had been synced before.
inline void knowRemoteItem(SyncDb &syncDb, const NodeId &remoteId, const SyncName &name) {
    DbNodeId id = 0;
    bool constraintError = false;
    const DbNode node(syncDb.rootNode().nodeId(), name, name, "l" + remoteId, remoteId, std::nullopt, std::nullopt, std::nullopt,
                      NodeType::File, 0, std::nullopt);
    EXPECT_TRUE(syncDb.insertNode(node, id, constraintError)) << remoteId;
}

} // namespace ZYN::test
