// SyncPal: the sync folder's identity (node id, device, and birth time or a marker attribute).
#include "libsyncengine/syncpal/syncpal.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace ZYN {

#define SYNCPAL_LOG(LEVEL, message) LEVEL(Log::mainLogger(), "*" << syncDbId() << "* " << message)

namespace {

// On a file system without birth times, a folder that takes a freed inode number would pass for the synced folder:
// the synced folder carries this attribute, which a new folder lacks.
constexpr const char *syncFolderMarkerAttribute = "user.zyndro.syncfolder";
constexpr size_t markerMaxLength = 64;

// The folder's marker; empty when it has none. False when it cannot be read for another reason.
[[nodiscard]] bool readMarker(const SyncPath &root, std::string &marker, int &error) {
    char value[markerMaxLength + 1] = {};
    const ssize_t length = getxattr(root.c_str(), syncFolderMarkerAttribute, value, markerMaxLength);
    if (length >= 0) {
        marker.assign(value, static_cast<size_t>(length));
        return true;
    }
    error = errno;
    marker.clear();
    return error == ENODATA;
}

} // namespace

// The folder is the synced one when it keeps its node id, its device (not an empty mount point left by an
// unmounted volume) and its birth time or marker (not a new folder that reuses the inode number).
ExitInfo SyncPal::isRootFolderValid() {
    const SyncPath root = localPath();
    FileStat fileStat;
    IoError ioError = IoError::Success;
    const bool statOk = IoHelper::getFileStat(root, &fileStat, ioError);
    if (!statOk || ioError != IoError::Success || fileStat.nodeType != NodeType::Directory) {
        SYNCPAL_LOG(LOG_WARN, "Error in IoHelper::getNodeId for root folder: " << formatSyncPath(root));
        return ExitInfo(ExitCode::SystemError, Utility::exitCauseFromInaccessibleSyncDirectory(root));
    }
    const NodeId nodeId = std::to_string(fileStat.inode);

    std::unique_lock lock(_identityMutex);
    if (_syncIdentity.localNodeId.empty()) {
        lock.unlock();
        if (const ExitInfo stored = setLocalNodeId(nodeId);
            stored.code() != ExitCode::Ok && stored.code() != ExitCode::TokenRefreshed) {
            SYNCPAL_LOG(LOG_WARN, "Error in SyncPal::setLocalNodeId: " << stored.code());
            return stored;
        }
        lock.lock();
        _rootIdentity = takeRootIdentity(root, fileStat);
        return ExitInfo(ExitCode::Ok);
    }
    if (_syncIdentity.localNodeId != nodeId) return ExitInfo(ExitCode::DataError, ExitCause::SyncDirChanged);
    if (!_rootIdentity) {
        // First check since the server started: the stored node id is all there is to go by.
        _rootIdentity = takeRootIdentity(root, fileStat);
        return ExitInfo(ExitCode::Ok);
    }
    if (!isSameRoot(root, fileStat)) return ExitInfo(ExitCode::DataError, ExitCause::SyncDirChanged);
    return ExitInfo(ExitCode::Ok);
}

// The folder as it is now, marked where the file system keeps no birth time. Called under _identityMutex.
SyncPal::RootIdentity SyncPal::takeRootIdentity(const SyncPath &root, const FileStat &fileStat) {
    RootIdentity identity{fileStat.device, fileStat.creationTime, fileStat.hasBirthTime, {}};
    if (fileStat.hasBirthTime) return identity;

    int error = 0;
    std::string marker;
    if (readMarker(root, marker, error) && !marker.empty() && marker.size() < markerMaxLength) {
        identity.marker = marker;
        return identity;
    }
    marker = CommonUtility::createUuidString();
    if (setxattr(root.c_str(), syncFolderMarkerAttribute, marker.data(), marker.size(), 0) != 0) {
        error = errno;
        // Without birth times and attributes, a folder that reuses the inode number cannot be told apart.
        SYNCPAL_LOG(LOG_WARN, "The sync folder cannot be marked, a folder replacing it may go unnoticed: "
                                      << formatSyncPath(root) << " " << strerror(error));
        return identity;
    }
    identity.marker = marker;
    return identity;
}

// Called under _identityMutex, with _rootIdentity set.
bool SyncPal::isSameRoot(const SyncPath &root, const FileStat &fileStat) const {
    if (fileStat.device != _rootIdentity->device) return false;
    if (fileStat.hasBirthTime && _rootIdentity->hasBirthTime) return fileStat.creationTime == _rootIdentity->birthTime;
    if (_rootIdentity->marker.empty()) return true;
    int error = 0;
    std::string marker;
    if (!readMarker(root, marker, error)) {
        SYNCPAL_LOG(LOG_WARN, "The sync folder's marker cannot be read: " << formatSyncPath(root) << " " << strerror(error));
        return true; // unknown is not "another folder": the node id and the device matched
    }
    return marker == _rootIdentity->marker;
}

} // namespace ZYN
