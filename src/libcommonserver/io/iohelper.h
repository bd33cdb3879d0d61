#pragma once

#include "libcommon/utility/types.h"

#include <log4cplus/logger.h>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <system_error>
#include <vector>

namespace ZYN {

// What getItemType found. A FIFO, socket or device exists but is no item we sync: nodeType stays Unknown
// with a Success ioError.
struct ItemType {
        NodeType nodeType = NodeType::Unknown;
        LinkType linkType = LinkType::None;
        NodeType targetType = NodeType::Unknown;
        SyncPath targetPath;
        IoError ioError = IoError::Success;
};

// One item's own entry (a link is described as itself). Times are whole seconds since 1970-01-01 UTC;
// creationTime is the birth time where the file system keeps one, else the modification time.
// nodeType is Unknown for items that are neither files, directories nor links (FIFOs, sockets, devices).
struct FileStat {
        int64_t creationTime = 0;
        int64_t modtime = 0;
        int64_t size = 0;
        uint64_t inode = 0;
        bool isHidden = false;
        NodeType nodeType = NodeType::Unknown;
        bool isLink = false; // the item is a symbolic link (nodeType is then its target's)
        // The device that holds the item: items on another device than the sync root's are not managed.
        uint64_t device = 0;
        // creationTime is the file system's birth time (an inode number reused later gets another one).
        bool hasBirthTime = false;
};

// An entry handed out by IoHelper::DirectoryIterator. It answers the usual directory-entry queries from
// what the listing already read, so a walk costs no extra status call per entry.
class DirectoryEntry {
    public:
        DirectoryEntry() = default;
        DirectoryEntry(SyncPath path, std::filesystem::file_type ownType, std::filesystem::file_type targetType,
                       IoError statusError = IoError::Success) :
            _path(std::move(path)), _ownType(ownType), _targetType(targetType), _statusError(statusError) {}

        const SyncPath &path() const { return _path; }
        operator const SyncPath &() const { return _path; }

        // Why the status of the item, or of a link's target, could not be read (a link loop, a target behind a
        // closed folder); Success when it was. Such an item exists all the same: its unread type is `unknown`,
        // and a caller reports it as inaccessible, never takes it for gone.
        IoError statusError() const { return _statusError; }

        // The type of the item itself (a link is a symlink) and of what it designates (links followed).
        std::filesystem::file_type ownType() const { return _ownType; }
        std::filesystem::file_type targetType() const { return _targetType; }

        bool exists() const {
            return _ownType != std::filesystem::file_type::none && _ownType != std::filesystem::file_type::not_found;
        }
        bool is_symlink() const { return _ownType == std::filesystem::file_type::symlink; }
        bool is_directory() const { return _targetType == std::filesystem::file_type::directory; }
        bool is_regular_file() const { return _targetType == std::filesystem::file_type::regular; }
        // FIFOs, sockets and devices (or a link to one).
        bool is_other() const;

        std::filesystem::file_status status() const { return std::filesystem::file_status(_targetType); }
        std::filesystem::file_status symlink_status() const { return std::filesystem::file_status(_ownType); }

    private:
        SyncPath _path;
        std::filesystem::file_type _ownType = std::filesystem::file_type::none;
        std::filesystem::file_type _targetType = std::filesystem::file_type::none;
        IoError _statusError = IoError::Success;
};

// The one way in which the server touches local files. Every operation reports by its result: a bool that
// says whether the query could be carried out, and an IoError that says what was found. NoSuchFileOrDirectory
// and AccessDenied are outcomes, not failures: they come back with a true result.
class IoHelper {
    public:
        IoHelper() = delete;

        enum class PathCheckOption : int32_t { ExactName = 0, StatusOnly = 1 };

        // ---- Errors and the logger ------------------------------------------------------------------------
        static IoError stdError2ioError(const std::error_code &ec);
        static IoError stdError2ioError(int error); // an errno value, an unknown one logged
        static IoError posixError2ioError(int error) noexcept;
        static bool isExpectedError(IoError ioError) noexcept;
        // The server log's logger once it exists, a logger of our own before.
        static log4cplus::Logger logger();
        static std::string lastErrorMessage();

        // ---- Application directories ----------------------------------------------------------------
        [[nodiscard]] static bool tempDirectoryPath(SyncPath &path, IoError &ioError);
        [[nodiscard]] static bool appTmpDirectoryPath(SyncPath &path, IoError &ioError);
        [[nodiscard]] static bool cacheDirectoryPath(SyncPath &path);
        // The cache folder "Zyndro-cache" is placed inside `directory`; an empty one restores the default place.
        static void setCacheDirectoryPath(const SyncPath &directory);
        static void resetCacheDirectoryPath();
        [[nodiscard]] static bool logDirectoryPath(SyncPath &path, IoError &ioError);
        [[nodiscard]] static bool logArchiverDirectoryPath(SyncPath &path, IoError &ioError);

        // ---- Sizes and change detection -------------------------------------------------------------------
        [[nodiscard]] static bool getFileSize(const SyncPath &path, uint64_t &size, IoError &ioError);
        [[nodiscard]] static bool getDirectorySize(const SyncPath &path, uint64_t &size, IoError &ioError,
                                                   unsigned int maxDepth = 50);
        [[nodiscard]] static bool checkIfFileChanged(const SyncPath &path, int64_t previousSize, int64_t previousModificationTime,
                                                     int64_t previousCreationTime, bool &changed, IoError &ioError);

        // ---- Opening --------------------------------------------------------------------------------------
        // Opens a regular file for reading. No mandatory locks here: a refused open is AccessDenied at once.
        [[nodiscard]] static bool openFile(const SyncPath &path, std::ifstream &file, IoError &ioError, int timeOut = 10);
        static ExitInfo openFile(const SyncPath &path, std::ifstream &file, int timeOut = 10);
        [[nodiscard]] static bool checkIfFileCanBeOpened(const SyncPath &path, IoError &ioError);

        // ---- Directory iteration -----------------------------------------------------------------------
        // A walk hands out every entry that the listing holds. An entry whose status cannot be read comes with
        // its statusError while the walk goes on; only an entry gone since it was listed is not_found.
        class DirectoryIterator {
            public:
                DirectoryIterator();
                DirectoryIterator(const SyncPath &directoryPath, bool recursive, IoError &ioError,
                                  bool skipPermissionDenied = true);
                ~DirectoryIterator();
                DirectoryIterator(DirectoryIterator &&other) noexcept;
                DirectoryIterator &operator=(DirectoryIterator &&other) noexcept;
                DirectoryIterator(const DirectoryIterator &) = delete;
                DirectoryIterator &operator=(const DirectoryIterator &) = delete;

                [[nodiscard]] bool next(DirectoryEntry &entry, bool &endOfDirectory, IoError &ioError);
                // The walk will not descend into the directory handed out last.
                void disableRecursionPending() { _recursionPending = false; }

            private:
                struct Level; // one open directory of the walk (directoryiterator.cpp)

                // 0, or the errno of the failed opening.
                int pushLevel(int parentFd, const char *name, const std::string &path);
                void popLevel();
                void closeAll();

                bool _recursive = false;
                bool _skipPermissionDenied = true;
                bool _invalid = false;
                bool _recursionPending = false;
                SyncPath _directoryPath;
                std::string _pendingName;
                std::vector<Level> _levels;
        };

        [[nodiscard]] static bool getDirectoryIterator(const SyncPath &path, bool recursive, IoError &ioError,
                                                       DirectoryIterator &iterator, bool skipPermissionDenied = true);
        [[nodiscard]] static bool getRecursiveDirectoryIterator(const SyncPath &path, IoError &ioError,
                                                                DirectoryIterator &iterator, bool skipPermissionDenied = true);
        [[nodiscard]] static bool recursiveDirectoryIterator(const SyncPath &path, DirectoryIterator &iterator);
        static ExitInfo checkDirectoryIteratorInterruption(bool endOfDirectory, IoError ioError, const DirectoryEntry &entry,
                                                           bool errorCaught);
        [[nodiscard]] static bool getDirectoryEntry(const SyncPath &path, IoError &ioError, DirectoryEntry &entry);

        // ---- Writes: creation, copy, move, deletion, dates ------------------------------------------------
        [[nodiscard]] static bool createDirectory(const SyncPath &path, bool recursive, IoError &ioError);
        [[nodiscard]] static bool createSymlink(const SyncPath &targetPath, const SyncPath &path, bool isFolder,
                                                IoError &ioError);
        // Links inside a copied tree are copied as links, never followed out of the tree.
        [[nodiscard]] static bool copyFileOrDirectory(const SyncPath &sourcePath, const SyncPath &destinationPath,
                                                      IoError &ioError);
        // Replaces an existing destination file, never an existing directory; across devices, copies then deletes,
        // and moves nothing when the tree holds an item that cannot be copied (a FIFO, socket or device).
        [[nodiscard]] static bool moveItem(const SyncPath &sourcePath, const SyncPath &destinationPath, IoError &ioError);
        [[nodiscard]] static bool renameItem(const SyncPath &sourcePath, const SyncPath &destinationPath, IoError &ioError);
        // Gives the item a name that must be free: an item standing there, or appearing there meanwhile, is never
        // replaced (FileExists). Within one file system only (CrossDeviceLink otherwise); links are moved, never followed.
        [[nodiscard]] static bool renameNoReplace(const SyncPath &sourcePath, const SyncPath &destinationPath, IoError &ioError);
        // Removes the item and, for a directory, its content; links inside are removed, never followed.
        [[nodiscard]] static bool deleteItem(const SyncPath &path, IoError &ioError);
        [[nodiscard]] static bool deleteItem(const SyncPath &path);
        // Sets the modification date (seconds since 1970); the creation date cannot be set on this platform.
        [[nodiscard]] static IoError setFileDates(const SyncPath &path, int64_t creationDate, int64_t modificationDate,
                                                  bool isSymlink);

        // ---- Status: existence, item types, identifiers, names --------------------------------------------
        // Whether the volume holding the directory matches names regardless of case (false when unknown).
        static bool isCaseInsensitiveVolume(const SyncPath &directory);
        [[nodiscard]] static bool checkIfPathExists(const SyncPath &path, bool &exists, IoError &ioError,
                                                    PathCheckOption option = PathCheckOption::ExactName);
        // exists: an item is at the path and has that id; otherNodeId: the id of the item there, if any. An item that
        // cannot be looked at (AccessDenied, say) is an error, false, never an absent item.
        [[nodiscard]] static bool checkIfPathExistsWithSameNodeId(const SyncPath &path, const NodeId &nodeId, bool &exists,
                                                                  NodeId &otherNodeId, IoError &ioError,
                                                                  PathCheckOption option = PathCheckOption::StatusOnly);
        [[nodiscard]] static bool getFileStat(const SyncPath &path, FileStat *fileStat, IoError &ioError,
                                              PathCheckOption option = PathCheckOption::StatusOnly);
        // Raising form: throws std::runtime_error when the status cannot be read.
        [[nodiscard]] static bool getFileStat(const SyncPath &path, FileStat *fileStat, bool &exists,
                                              PathCheckOption option = PathCheckOption::StatusOnly);
        [[nodiscard]] static bool getItemType(const SyncPath &path, ItemType &itemType);
        [[nodiscard]] static bool _setTargetType(ItemType &itemType);
        [[nodiscard]] static bool checkIfIsDirectory(const SyncPath &path, bool &isDirectory, IoError &ioError);
        // With checkAncestors, the ancestors are checked too, up to but excluding `stopAt` (the sync root)
        // when the path lies below it.
        [[nodiscard]] static bool checkIfIsHiddenFile(const SyncPath &path, bool checkAncestors, bool &isHidden, IoError &ioError,
                                                      const SyncPath &stopAt = SyncPath());
        [[nodiscard]] static bool checkIfIsHiddenFile(const SyncPath &path, bool &isHidden, IoError &ioError,
                                                      const SyncPath &stopAt = SyncPath());
        [[nodiscard]] static bool _getFileStatFn(const SyncPath &path, FileStat *fileStat, IoError &ioError);
        [[nodiscard]] static bool getNodeId(const SyncPath &path, NodeId &nodeId);
        [[nodiscard]] static bool checkIfFileIsDehydrated(const SyncPath &path, bool &isDehydrated, IoError &ioError);
        [[nodiscard]] static bool _checkIfIsHiddenFile(const SyncPath &path, bool &isHidden, IoError &ioError);
        [[nodiscard]] static bool _checkIfPathExistsFn(const SyncPath &path, const std::filesystem::file_status &status,
                                                       bool &exists, IoError &ioError);
        [[nodiscard]] static bool getLongPathName(const SyncPath &path, SyncPath &longPathName, IoError &ioError);
        [[nodiscard]] static bool getShortPathName(const SyncPath &path, SyncPath &shortPathName, IoError &ioError);
        static bool isDiskMounted(const SyncPath &path, bool &isMounted, IoError &ioError);
        // Hidden means a name starting with '.'; there is nothing to set.
        static void setFileHidden(const SyncPath &path, bool hidden);

        // ---- Junctions: none on this platform ----------------------------------------------------------------
        [[nodiscard]] static bool checkIfIsJunction(const SyncPath &path, bool &isJunction, IoError &ioError);
        [[nodiscard]] static bool readJunction(const SyncPath &path, std::string &data, SyncPath &targetPath, IoError &ioError);
        [[nodiscard]] static bool createJunction(const std::string &data, const SyncPath &path, IoError &ioError);
        [[nodiscard]] static bool createJunctionFromPath(const SyncPath &targetPath, const SyncPath &path, IoError &ioError);

        // ---- Rights (owner mode bits) ------------------------------------------------------------------------
        [[nodiscard]] static bool getRights(const SyncPath &path, bool &read, bool &write, bool &exec, IoError &ioError);
        [[nodiscard]] static IoError _getRights(const SyncPath &path, bool &read, bool &write, bool &exec);
        [[nodiscard]] static bool setRights(const SyncPath &path, bool read, bool write, bool exec, IoError &ioError);
        [[nodiscard]] static IoError _setRights(const SyncPath &path, bool read, bool write, bool exec);
        [[nodiscard]] static IoError setReadOnly(const SyncPath &path);
        // Why nothing can be written in a folder that refused a write: ReadOnlyFileSystem, FolderNotWritable, or
        // FileAccessError when neither tells it (the folder cannot be searched, or the refusal was another one).
        static ExitCause writeRefusalCause(const SyncPath &folder);
        [[nodiscard]] static IoError setFullAccess(const SyncPath &path);
        [[nodiscard]] static IoError checkIfFileIsLocked(const SyncPath &path, bool &locked);

        // ---- Trash ----------------------------------------------------------------------------------------
        [[nodiscard]] static bool moveItemToTrash(const SyncPath &path);

        // ---- Exchangeable operations (tests inject failures through them) ------------------------------------------
        static std::function<bool(const SyncPath &path, std::error_code &ec)> _isDirectoryFunction;
        static std::function<bool(const SyncPath &path, std::error_code &ec)> _isSymlinkFunction;
        static std::function<SyncPath(const SyncPath &path, std::error_code &ec)> _readSymlinkFunction;
        static std::function<uint64_t(const SyncPath &path, std::error_code &ec)> _fileSizeFunction;
        static std::function<void(const SyncPath &source, const SyncPath &destination, std::error_code &ec)> _renameFunction;
        static std::function<SyncPath(std::error_code &ec)> _tempDirectoryPathFunction;
        static std::function<bool(const SyncPath &path, FileStat *fileStat, IoError &ioError)> _getFileStatFunction;
        static std::function<bool(const SyncPath &path, const std::filesystem::file_status &status, bool &exists,
                                  IoError &ioError)>
                _checkIfPathExistsFunction;
        // Puts every exchangeable operation back to its default.
        static void resetFunctions();

        // The default rename: see moveItem.
        static void defaultRename(const SyncPath &source, const SyncPath &destination, std::error_code &ec);
        // The default temporary directory: the per-user temporary root.
        static SyncPath defaultTempDirectoryPath(std::error_code &ec);

        // Extended attribute that marks a placeholder's state, and its dehydrated value.
        static constexpr const char *placeholderStateAttribute = "user.zyndro.state";
        static constexpr const char *dehydratedStateValue = "dehydrated";
};

} // namespace ZYN
