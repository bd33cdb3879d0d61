#include "syncfolderguard.h"

#include "libcommon/utility/commonutility.h"
#include "libcommonserver/io/iohelper.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ZYN {

namespace {

// Links resolved for the part that exists; the rest is taken as written.
SyncPath resolved(const SyncPath &path) {
    std::error_code ec;
    SyncPath real = std::filesystem::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : real;
}

// Whether inner is outer or lies below it, element by element (so that /a/bc is not inside /a/b).
bool isWithin(const SyncPath &inner, const SyncPath &outer) {
    auto in = inner.begin();
    for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
        if (out->empty()) continue; // the empty element after a trailing separator
        if (in == inner.end() || *in != *out) return false;
    }
    return true;
}

// What another process left in a lock file it holds: its id and its other folder.
std::string holderText(int fd) {
    char buffer[4096];
    const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (got <= 0) return "another process";
    std::string text(buffer, static_cast<size_t>(got));
    const auto end = text.find('\n');
    const std::string pid = text.substr(0, end);
    const std::string other = end == std::string::npos ? std::string() : text.substr(end + 1);
    std::string holder = "process " + pid;
    if (const auto otherEnd = other.find('\n'); otherEnd != std::string::npos && otherEnd > 0)
        holder += " (" + other.substr(0, otherEnd) + ")";
    return holder;
}

[[nodiscard]] bool writeAll(int fd, const std::string &text) {
    if (::ftruncate(fd, 0) != 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

} // namespace

std::vector<SyncFolderGuard::OwnFolder> SyncFolderGuard::ownFolders(const SyncPath &dataDir) {
    std::vector<OwnFolder> folders{{dataDir, "the data folder", true}};
    if (const SyncPath dataHome = CommonUtility::xdgDir("XDG_DATA_HOME", ".local/share"); !dataHome.empty())
        folders.push_back({dataHome / "keyrings", "the keyring", false});
    if (const SyncPath cache = CommonUtility::getAppCacheDir(); !cache.empty())
        folders.push_back({cache, "the cache folder", false});
    if (SyncPath cache; IoHelper::cacheDirectoryPath(cache) && !cache.empty())
        folders.push_back({cache, "the download cache folder", false});
    if (const SyncPath tmp = CommonUtility::getTmpRootDir(); !tmp.empty())
        folders.push_back({tmp, "the temporary folder", false});
    return folders;
}

std::optional<std::string> SyncFolderGuard::nestingProblem(const SyncPath &syncFolder, const std::vector<OwnFolder> &folders) {
    const SyncPath sync = resolved(syncFolder);
    for (const auto &folder : folders) {
        const SyncPath own = resolved(folder.path);
        if (isWithin(own, sync))
            return "the sync folder " + syncFolder.string() + " holds " + folder.what + " " + folder.path.string() +
                   ", which the sync must not copy or change";
        if (folder.noSyncInside && isWithin(sync, own))
            return "the sync folder " + syncFolder.string() + " lies inside " + folder.what + " " + folder.path.string();
    }
    return std::nullopt;
}

SyncFolderGuard::~SyncFolderGuard() {
    // Closing releases the locks; the files stay, so that a waiting process never locks a file already unlinked.
    for (const int fd : {_syncLock, _dataLock}) {
        if (fd >= 0) (void)::close(fd); // nothing to do about a failed close of a lock file
    }
}

bool SyncFolderGuard::claimDataFolder(const SyncPath &dataDir, const SyncPath &syncFolder, std::string &error) {
    return claim(dataDir, dataLockName, "the data folder", "syncing " + syncFolder.string(), _dataLock, error);
}

bool SyncFolderGuard::claimSyncFolder(const SyncPath &syncFolder, const SyncPath &dataDir, std::string &error) {
    return claim(syncFolder, syncLockName, "the sync folder", "data folder " + dataDir.string(), _syncLock, error);
}

bool SyncFolderGuard::claim(const SyncPath &dir, const char *name, const std::string &what, const std::string &other, int &fd,
                            std::string &error) {
    if (fd >= 0) return true;
    const SyncPath path = dir / name;
    // No link is followed: the lock file must be the one in this folder.
    const int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened < 0) {
        error = "cannot open the lock file " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    int locked = 0;
    do {
        locked = ::flock(opened, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int lockError = errno;
        error = lockError == EWOULDBLOCK ? what + " " + dir.string() + " is in use by " + holderText(opened)
                                         : "cannot lock " + path.string() + ": " + std::strerror(lockError);
        (void)::close(opened); // the refusal is the result
        return false;
    }
    if (!writeAll(opened, std::to_string(::getpid()) + "\n" + other + "\n")) {
        // The lock holds all the same; only the refusal of another process names us less well.
        (void)::ftruncate(opened, 0);
    }
    fd = opened;
    return true;
}

} // namespace ZYN
