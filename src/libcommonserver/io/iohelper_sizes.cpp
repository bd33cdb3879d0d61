// IoHelper: sizes of files and folders, and change detection by size and dates.
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include <sys/stat.h>

#include <cerrno>

namespace ZYN {

// Returns false only for an error that isExpectedError rejects, a directory, or an item that is
// neither file nor link; an expected error returns true with size 0 and ioError set, so callers
// must check ioError as well as the result.
bool IoHelper::getFileSize(const SyncPath &path, uint64_t &size, IoError &ioError) {
    size = 0;
    ioError = IoError::Unknown;
    ItemType itemType;
    // The item type picks how the size is measured: text length of a symlink target, 0 for a
    // junction, or the file size through _fileSizeFunction.
    const bool result = getItemType(path, itemType);
    ioError = itemType.ioError;
    if (!result) {
        LOG_WARN(logger(), "Error in IoHelper::getItemType for " << formatSyncPath(path));
        return false;
    }
    if (ioError != IoError::Success) {
        LOG_DEBUG(logger(), "Failed to get item type for " << formatSyncPath(path));
        return isExpectedError(ioError);
    }
    if (itemType.nodeType == NodeType::Directory) {
        LOG_WARN(logger(), "Logic error for " << formatSyncPath(path));
        ioError = IoError::IsADirectory;
        return false;
    }
    if (itemType.linkType == LinkType::Symlink) {
        // Worked example: a link whose target is "../a.txt" gets size 8, whatever the size of the
        // file it points to.
        size = itemType.targetPath.native().size(); // the link's content is its target text
        return true;
    }
    if (itemType.linkType == LinkType::Junction) {
        size = 0;
        return true;
    }
    if (itemType.nodeType == NodeType::File) {
        std::error_code ec;
        // The size comes through the _fileSizeFunction member, and its error_code is mapped to an
        // IoError just after.
        size = _fileSizeFunction(path, ec);
        ioError = stdError2ioError(ec);
        if (ioError != IoError::Success) {
            LOG_DEBUG(logger(), "Failed to get file size for " << formatIoError(path, ioError));
            return isExpectedError(ioError);
        }
        return true;
    }
    // Reached for an item typed neither directory nor file, such as the Unknown type that
    // getItemType gives a FIFO, socket or device.
    LOG_WARN(logger(), "Logic error for " << formatSyncPath(path));
    return false;
}

// maxDepth counts folder levels below path. With maxDepth 1, the files of path and of its
// subfolders are summed, but a folder inside a subfolder meets maxDepth 0 there and the whole call
// fails with MaxDepthExceeded.
bool IoHelper::getDirectorySize(const SyncPath &path, uint64_t &size, IoError &ioError, unsigned int maxDepth) {
    size = 0;
    ioError = IoError::Success;
    ItemType itemType;
    if (!getItemType(path, itemType)) {
        LOG_WARN(logger(), "Error in IoHelper::getItemType for " << formatSyncPath(path));
        return false;
    }
    ioError = itemType.ioError;
    if (ioError != IoError::Success) {
        LOG_DEBUG(logger(), "Failed to get item type for " << formatSyncPath(path));
        return isExpectedError(ioError);
    }
    if (itemType.nodeType != NodeType::Directory) {
        LOG_WARN(logger(), "Logic error for " << formatSyncPath(path));
        ioError = IoError::IsAFile;
        return false;
    }

    // Each level is walked flat; deeper levels are reached through the nested calls, which keeps the depth limit.
    // A folder that may not be read is AccessDenied, never an empty folder: a size of 0 would be a false answer.
    // The caller of a nested level passes over that expected error.
    DirectoryIterator iterator;
    (void)getDirectoryIterator(path, false, ioError, iterator, false); // ioError carries the outcome
    if (ioError != IoError::Success) {
        LOG_WARN(logger(), "Error in DirectoryIterator for " << formatIoError(path, ioError));
        return isExpectedError(ioError);
    }
    DirectoryEntry entry;
    bool endOfDirectory = false;
    while (true) {
        // When next fails with an expected error, the call returns true and keeps the partial sum
        // gathered so far.
        if (!iterator.next(entry, endOfDirectory, ioError)) {
            LOG_WARN(logger(), "Error in DirectoryIterator for " << formatIoError(path, ioError));
            return isExpectedError(ioError);
        }
        // The end of the listing is the only way this loop succeeds, with size holding the sum of
        // every counted entry.
        if (endOfDirectory) return true;
        if (entry.is_symlink() || entry.is_other()) continue; // neither counted nor followed

        if (entry.is_directory()) {
            // The depth limit fails the whole call rather than skipping one folder; the false
            // climbs back through every nested call at the check just below.
            if (maxDepth == 0) {
                LOG_WARN(logger(),
                         "Max depth reached in getDirectorySize, skipping deeper directories for " << formatSyncPath(path));
                ioError = IoError::MaxDepthExceeded;
                return false;
            }
            uint64_t subSize = 0;
            // A nested call that meets an expected error returns true with ioError set, so the
            // branches below decide whether that folder counts.
            if (!getDirectorySize(entry.path(), subSize, ioError, maxDepth - 1)) {
                LOG_WARN(logger(), "Error in IoHelper::getDirectorySize for " << formatSyncPath(entry.path()));
                return false;
            }
            if (ioError == IoError::Success) {
                size += subSize;
            } else if (isExpectedError(ioError)) {
                LOG_DEBUG(logger(), "Failed to get directory size, ignoring " << formatSyncPath(entry.path()));
            } else {
                LOG_WARN(logger(), "Failed to get directory size for " << formatSyncPath(entry.path()));
                return false;
            }
            continue;
        }

        // The listing already typed the entry as a file: only its size is asked.
        std::error_code ec;
        // A file whose size query fails with an expected error is left out of the sum, like a
        // subfolder above; any other error ends the call with false.
        const uint64_t fileSize = _fileSizeFunction(entry.path(), ec);
        ioError = stdError2ioError(ec);
        if (ioError == IoError::Success) {
            size += fileSize;
        } else if (isExpectedError(ioError)) {
            LOG_DEBUG(logger(), "Failed to get file size, ignoring " << formatSyncPath(entry.path()));
        } else {
            LOG_WARN(logger(), "Failed to get file size for " << formatSyncPath(entry.path()));
            return false;
        }
    }
}

// changed is true if any of the three stored values differs. For example, a file with the same
// size and modification time but a new creation time counts as changed. An expected error returns
// true with changed false, so callers must read ioError.
bool IoHelper::checkIfFileChanged(const SyncPath &path, int64_t previousSize, int64_t previousModificationTime,
                                  int64_t previousCreationTime, bool &changed, IoError &ioError) {
    changed = false;
    FileStat fileStat;
    if (!getFileStat(path, &fileStat, ioError, PathCheckOption::StatusOnly)) {
        LOG_WARN(logger(), "Error in IoHelper::getFileStat: " << formatIoError(path, ioError));
        return false;
    }
    if (ioError != IoError::Success) return isExpectedError(ioError);
    changed = fileStat.size != previousSize || fileStat.modtime != previousModificationTime ||
              fileStat.creationTime != previousCreationTime;
    return true;
}

} // namespace ZYN
