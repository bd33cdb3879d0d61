/*
 * Holds one row of the sync table as a plain value: every field has a getter and a setter, and
 * none of them checks its input. The listing cursor and its timestamp can only be set together
 * through one setter, but they can be read together or one at a time. A default-built Sync has ids
 * of 0, empty paths and node ids, every flag false and VirtualFileMode::Off. Equality compares
 * every field through the defaulted operator==.
 */
#pragma once

#include "libcommon/utility/types.h"

#include <cstdint>
#include <string>

namespace ZYN {

// One row of table `sync`: a local folder paired with a folder of a drive.
class Sync {
    public:
        Sync() = default;
        // Takes every field in declaration order. No field is derived from another or checked.
        Sync(int dbId, int driveDbId, const SyncPath &localPath, const NodeId &localNodeId, const SyncPath &targetPath,
             const NodeId &targetNodeId, bool paused, bool supportVfs, VirtualFileMode virtualFileMode,
             bool notificationsDisabled, const SyncPath &dbPath, bool hasFullyCompleted, const std::string &navigationPaneClsid,
             const std::string &listingCursor, int64_t listingCursorTimestamp) :
            _dbId(dbId),
            _driveDbId(driveDbId),
            _localPath(localPath),
            _localNodeId(localNodeId),
            _targetPath(targetPath),
            _targetNodeId(targetNodeId),
            _paused(paused),
            _supportVfs(supportVfs),
            _virtualFileMode(virtualFileMode),
            _notificationsDisabled(notificationsDisabled),
            _dbPath(dbPath),
            _hasFullyCompleted(hasFullyCompleted),
            _navigationPaneClsid(navigationPaneClsid),
            _listingCursor(listingCursor),
            _listingCursorTimestamp(listingCursorTimestamp) {}

        int dbId() const { return _dbId; }
        int driveDbId() const { return _driveDbId; }
        const SyncPath &localPath() const { return _localPath; }
        const NodeId &localNodeId() const { return _localNodeId; }
        const SyncPath &targetPath() const { return _targetPath; }
        const NodeId &targetNodeId() const { return _targetNodeId; }
        bool paused() const { return _paused; }
        bool supportVfs() const { return _supportVfs; }
        VirtualFileMode virtualFileMode() const { return _virtualFileMode; }
        bool notificationsDisabled() const { return _notificationsDisabled; }
        const SyncPath &dbPath() const { return _dbPath; }
        bool hasFullyCompleted() const { return _hasFullyCompleted; }
        const std::string &navigationPaneClsid() const { return _navigationPaneClsid; }
        // The cursor and the time it was stored go together.
        void listingCursor(std::string &cursor, int64_t &timestamp) const {
            cursor = _listingCursor;
            timestamp = _listingCursorTimestamp;
        }
        const std::string &listingCursor() const { return _listingCursor; }
        int64_t listingCursorTimestamp() const { return _listingCursorTimestamp; }

        void setDbId(int dbId) { _dbId = dbId; }
        void setDriveDbId(int driveDbId) { _driveDbId = driveDbId; }
        void setLocalPath(const SyncPath &localPath) { _localPath = localPath; }
        void setLocalNodeId(const NodeId &localNodeId) { _localNodeId = localNodeId; }
        void setTargetPath(const SyncPath &targetPath) { _targetPath = targetPath; }
        void setTargetNodeId(const NodeId &targetNodeId) { _targetNodeId = targetNodeId; }
        void setPaused(bool paused) { _paused = paused; }
        void setSupportVfs(bool supportVfs) { _supportVfs = supportVfs; }
        void setVirtualFileMode(VirtualFileMode virtualFileMode) { _virtualFileMode = virtualFileMode; }
        void setNotificationsDisabled(bool notificationsDisabled) { _notificationsDisabled = notificationsDisabled; }
        void setDbPath(const SyncPath &dbPath) { _dbPath = dbPath; }
        void setHasFullyCompleted(bool hasFullyCompleted) { _hasFullyCompleted = hasFullyCompleted; }
        void setNavigationPaneClsid(const std::string &navigationPaneClsid) { _navigationPaneClsid = navigationPaneClsid; }
        // This is the only setter for the cursor, and there is none for the timestamp alone, so
        // the two cannot be changed apart.
        void setListingCursor(const std::string &cursor, int64_t timestamp) {
            _listingCursor = cursor;
            _listingCursorTimestamp = timestamp;
        }

        // Compares all fields, cursor and timestamp included, so two records with the same dbId
        // differ if any other field does.
        bool operator==(const Sync &) const = default;

    private:
        int _dbId = 0;
        int _driveDbId = 0;
        SyncPath _localPath;
        NodeId _localNodeId;
        SyncPath _targetPath;
        NodeId _targetNodeId;
        bool _paused = false;
        bool _supportVfs = false;
        VirtualFileMode _virtualFileMode = VirtualFileMode::Off;
        bool _notificationsDisabled = false;
        SyncPath _dbPath; // empty until the sync first starts
        bool _hasFullyCompleted = false;
        std::string _navigationPaneClsid;
        std::string _listingCursor;
        // Stays 0 until the constructor or setListingCursor gives it a value.
        int64_t _listingCursorTimestamp = 0;
};

} // namespace ZYN
