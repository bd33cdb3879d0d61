// IoHelper: the exchangeable operations that tests replace, and their defaults.
#include "libcommonserver/io/iohelper.h"

namespace ZYN {

namespace fs = std::filesystem;

namespace {

// The defaults use the non-throwing std::filesystem overloads, so a failure goes into ec instead
// of throwing.
bool defaultIsDirectory(const SyncPath &path, std::error_code &ec) {
    return fs::is_directory(path, ec);
}

bool defaultIsSymlink(const SyncPath &path, std::error_code &ec) {
    return fs::is_symlink(path, ec);
}

SyncPath defaultReadSymlink(const SyncPath &path, std::error_code &ec) {
    return fs::read_symlink(path, ec);
}

// On failure std::filesystem::file_size returns the all-ones value, so callers must check ec
// before using the size.
uint64_t defaultFileSize(const SyncPath &path, std::error_code &ec) {
    return fs::file_size(path, ec);
}

} // namespace

// Callers go through these static hooks rather than std::filesystem, so a test can swap in its own
// behaviour; tempDirectoryPath uses _tempDirectoryPathFunction when ZYNDRO_TMP_PATH is unset.
std::function<bool(const SyncPath &, std::error_code &)> IoHelper::_isDirectoryFunction = defaultIsDirectory;
std::function<bool(const SyncPath &, std::error_code &)> IoHelper::_isSymlinkFunction = defaultIsSymlink;
std::function<SyncPath(const SyncPath &, std::error_code &)> IoHelper::_readSymlinkFunction = defaultReadSymlink;
std::function<uint64_t(const SyncPath &, std::error_code &)> IoHelper::_fileSizeFunction = defaultFileSize;
std::function<void(const SyncPath &, const SyncPath &, std::error_code &)> IoHelper::_renameFunction = IoHelper::defaultRename;
std::function<SyncPath(std::error_code &)> IoHelper::_tempDirectoryPathFunction = IoHelper::defaultTempDirectoryPath;
std::function<bool(const SyncPath &, FileStat *, IoError &)> IoHelper::_getFileStatFunction = IoHelper::_getFileStatFn;
std::function<bool(const SyncPath &, const std::filesystem::file_status &, bool &, IoError &)>
        IoHelper::_checkIfPathExistsFunction = IoHelper::_checkIfPathExistsFn;

// Assigns each hook the same default as its initializer above, undoing any replacement a test
// made.
void IoHelper::resetFunctions() {
    _isDirectoryFunction = defaultIsDirectory;
    _isSymlinkFunction = defaultIsSymlink;
    _readSymlinkFunction = defaultReadSymlink;
    _fileSizeFunction = defaultFileSize;
    _renameFunction = defaultRename;
    _tempDirectoryPathFunction = defaultTempDirectoryPath;
    _getFileStatFunction = _getFileStatFn;
    _checkIfPathExistsFunction = _checkIfPathExistsFn;
}

} // namespace ZYN
