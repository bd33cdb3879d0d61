/*
 * Moves local items into a folder named by rescueFolderName under the sync root, and reports each
 * move to the host as an error whose cause is FileRescued, with the old path and the new one.
 * executeRescueMoveJob rescues the origin path of one operation. rescueUnknownItems first walks a
 * folder to list the topmost items it must keep, then rescues them one by one. Every rescue
 * creates the folder first, then tries numbered names until a move ends with a cause other than
 * FileExists.
 */
#include "filerescuer.h"

#include "libcommon/utility/commonutility.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libparms/db/error.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/jobs/local/localcreatedirjob.h"
#include "libsyncengine/jobs/local/localmovejob.h"
#include "libsyncengine/update_detection/update_detector/node.h"

#include <cstdlib>
#include <string>

namespace ZYN {

FileRescuer::FileRescuer(std::shared_ptr<ExecutorHost> host, const SyncPath &syncRoot) :
    _host(std::move(host)), _syncRoot(syncRoot) {}

ExitInfo FileRescuer::executeRescueMoveJob(const SyncOpPtr &op) {
    const auto localNode = op->conflict().localNode();
    // The report is keyed by the local node's id, so an operation without one fails with DataError
    // before anything is moved.
    if (!localNode || !localNode->id()) return ExitInfo(ExitCode::DataError, ExitCause::Unknown);
    SyncPath destination;
    // On failure nothing is reported, and destination may hold the last name that was tried.
    if (const ExitInfo moved = rescue(op->originPath(), destination); !moved) return moved;
    _host->addError(Error(_host->syncDbId(), *localNode->id(), NodeId(), localNode->type(), op->originPath(), ConflictType::None,
                          InconsistencyType::None, CancelType::FileRescued, destination, ExitCode::DataError, ExitCause::FileRescued));
    return ExitInfo(ExitCode::Ok);
}

ExitInfo FileRescuer::rescue(const SyncPath &relativeOriginPath, SyncPath &destinationPath) const {
    if (const ExitInfo created = createRescueFolderIfNeeded(); !created) return created;
    return moveToRescueFolder(relativeOriginPath, destinationPath);
}

ExitInfo FileRescuer::rescueUnknownItems(const SyncPath &relativeFolder, SyncDb &syncDb) const {
    std::vector<SyncPath> unknown;
    // All items are listed before the first is moved. A failed move stops the loop: earlier items
    // stay moved and reported, later ones stay in place.
    if (const ExitInfo found = findUnknownItems(relativeFolder, syncDb, unknown); !found) return found;
    for (const SyncPath &item : unknown) {
        SyncPath destination;
        if (const ExitInfo moved = rescue(item, destination); !moved) return moved;
        NodeId id;
        (void)IoHelper::getNodeId(destination, id); // only for the report
        _host->addError(Error(_host->syncDbId(), id, NodeId(), NodeType::Unknown, item, ConflictType::None,
                              InconsistencyType::None, CancelType::FileRescued, destination, ExitCode::DataError,
                              ExitCause::FileRescued));
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo FileRescuer::findUnknownItems(const SyncPath &relativeFolder, SyncDb &syncDb, std::vector<SyncPath> &unknown) const {
    IoError ioError = IoError::Success;
    IoHelper::DirectoryIterator walk(_syncRoot / relativeFolder, true, ioError, false);
    if (ioError == IoError::NoSuchFileOrDirectory) return ExitInfo(ExitCode::Ok); // gone already: nothing to keep
    if (ioError != IoError::Success) return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    // An item whose row points to a remote item that is out of the sync is listed even when its
    // row still matches the disk.
    const NodeSet remoteOutOfSync = _host ? _host->idsOutOfSync(ReplicaSide::Remote) : NodeSet();
    // With a tolerance of 1, a file recorded at time 1000 and found at 1001 counts as unchanged on
    // FAT but as changed elsewhere.
    const int64_t mtimeTolerance = CommonUtility::isFAT(_syncRoot) ? 1 : 0; // FAT keeps times to two seconds
    DirectoryEntry entry;
    bool end = false;
    // The loop ends at the end of the walk or when next fails; a failure is checked after the
    // loop.
    while (walk.next(entry, end, ioError) && !end) {
        NodeId id;
        DbNode row;
        bool known = false;
        // An item that cannot be identified is kept, as an unknown one: the caller then keeps the folder.
        if (!IoHelper::getNodeId(entry.path(), id) || !syncDb.node(ReplicaSide::Local, id, row, known)) {
            return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
        }
        // Only a known row whose remote item is still in the sync is compared with the disk;
        // anything else is listed without a comparison.
        if (known && !(row.nodeIdRemote() && remoteOutOfSync.contains(*row.nodeIdRemote()))) {
            bool changed = true;
            if (const ExitInfo compared = differsFromRow(entry.path(), row, mtimeTolerance, changed); !compared) return compared;
            if (!changed) continue;
        }
        // The path is made relative to the sync root, not to the walked folder, because rescue
        // joins it back onto _syncRoot.
        unknown.push_back(entry.path().lexically_relative(_syncRoot));
        walk.disableRecursionPending(); // it goes whole
    }
    // A failed iteration discards the whole list, even the part already gathered.
    if (ioError != IoError::Success) return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    return ExitInfo(ExitCode::Ok);
}

ExitInfo FileRescuer::differsFromRow(const SyncPath &path, const DbNode &row, int64_t mtimeTolerance, bool &differs) {
    // Starting at true makes each error return mean that the item is kept.
    differs = true;
    FileStat stat;
    IoError ioError = IoError::Success;
    if (!IoHelper::getFileStat(path, &stat, ioError, IoHelper::PathCheckOption::StatusOnly)) {
        return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    }
    // getFileStat can succeed while reporting a missing item, so the error is checked separately.
    if (ioError == IoError::NoSuchFileOrDirectory) {
        differs = false; // gone since the walk met it: nothing left to keep
        return ExitInfo(ExitCode::Ok);
    }
    if (ioError != IoError::Success) return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    // An inode number freed by a delete is soon given to a new item: the row then names another item, whose
    // creation the sync holds back until that delete went through.
    if (!stat.isLink && stat.nodeType != row.type()) return ExitInfo(ExitCode::Ok);
    // Birth times are compared only when the file system gives one and the row holds one.
    if (stat.hasBirthTime && row.created() && stat.creationTime != *row.created()) return ExitInfo(ExitCode::Ok);
    differs = false;
    // Once the item is known to be the same one, a directory or a link never differs by content.
    if (row.type() != NodeType::File || stat.isLink) return ExitInfo(ExitCode::Ok);
    if (stat.size == row.size() && std::llabs(stat.modtime - row.lastModifiedLocal().value_or(0)) <= mtimeTolerance) {
        return ExitInfo(ExitCode::Ok);
    }
    // An edit made since the snapshot was never looked at; a placeholder without its content holds none.
    bool dehydrated = false;
    // Size or time differ here, but a dehydrated placeholder holds no local content that could be
    // lost.
    if (!IoHelper::checkIfFileIsDehydrated(path, dehydrated, ioError) || ioError != IoError::Success) {
        return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    }
    differs = !dehydrated;
    return ExitInfo(ExitCode::Ok);
}

SyncPath FileRescuer::getDestinationPath(const SyncPath &relativeOriginPath, uint16_t attempt) const {
    const SyncName name = relativeOriginPath.filename().native();
    // The first attempt keeps the name unchanged.
    if (attempt == 0) return rescueFolder() / name;
    // A leading dot, "." and ".." start no extension.
    const auto dot = name.rfind('.');
    // rfind takes the last dot: "a.tar.gz" gives "a.tar (1).gz", and ".bashrc" (dot at 0) gives
    // ".bashrc (1)". The check on ".." is needed because its last dot is at 1.
    const bool hasExtension = dot != SyncName::npos && dot != 0 && name != "..";
    const SyncName stem = hasExtension ? name.substr(0, dot) : name;
    const SyncName extension = hasExtension ? name.substr(dot) : SyncName();
    return rescueFolder() / (stem + " (" + std::to_string(attempt) + ")" + extension);
}

ExitInfo FileRescuer::createRescueFolderIfNeeded() const {
    bool exists = false;
    IoError ioError = IoError::Success;
    // A failed check, or one that reports an error, creates nothing.
    if (!IoHelper::checkIfPathExists(rescueFolder(), exists, ioError, IoHelper::PathCheckOption::StatusOnly) ||
        ioError != IoError::Success) {
        LOG_WARN(Log::mainLogger(),
                 "Failed to check rescue directory existence. Error: " << static_cast<int>(ioError));
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    if (exists) return ExitInfo(ExitCode::Ok);
    LocalCreateDirJob job(rescueFolder(), false);
    return job.runSynchronously();
}

ExitInfo FileRescuer::moveToRescueFolder(const SyncPath &relativeOriginPath, SyncPath &destinationPath) const {
    // Only a name clash moves on to the next name; success or any other failure returns at once.
    // When "report.txt" and "report (1).txt" are taken, the third attempt moves the item to
    // "report (2).txt".
    ExitInfo moved(ExitCode::DataError, ExitCause::FileExists);
    for (uint16_t attempt = 0; attempt < maxAttempts; ++attempt) {
        destinationPath = getDestinationPath(relativeOriginPath, attempt);
        LocalMoveJob job(_syncRoot / relativeOriginPath, destinationPath);
        moved = job.runSynchronously();
        if (moved.cause() != ExitCause::FileExists) return moved;
    }
    // Every name taken: the item stays where it is, untouched.
    return moved;
}

} // namespace ZYN
