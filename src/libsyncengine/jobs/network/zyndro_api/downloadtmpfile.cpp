#include "downloadtmpfile.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

namespace ZYN {

namespace {

constexpr const char *downloadFilePrefix = "zyndro-dl-";
constexpr int randomPartLength = 10;

// The process id in a name "<prefix><pid>-<random>"; 0 when the rest of the name has another form.
pid_t ownerPid(const std::string &name, const std::string &prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return 0;
    const char *begin = name.data() + prefix.size();
    const char *end = name.data() + name.size();
    pid_t pid = 0;
    const auto [next, error] = std::from_chars(begin, end, pid);
    if (error != std::errc() || next == begin || next == end || *next != '-' || pid <= 0) return 0;
    if (end - (next + 1) != randomPartLength) return 0;
    return pid;
}

// Whether a process other than this one may still run under the id (a reused id keeps the file, which is safe).
bool otherProcessMayRun(pid_t pid) {
    if (pid == getpid()) return false;
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// Whether no open file holds the lock of the file; false as well when it cannot be told.
bool lockIsFree(const SyncPath &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    (void)::close(fd); // the lock taken for the check goes with the descriptor
    return free;
}

} // namespace

DownloadTmpFile::~DownloadTmpFile() {
    release();
}

std::string DownloadTmpFile::namePrefix(const SyncPath &syncRoot) {
    return std::string(downloadFilePrefix) + Utility::computeXxHash(syncRoot.native()) + "-";
}

bool DownloadTmpFile::create(const SyncPath &folder, const SyncPath &syncRoot, IoError &ioError) {
    release();
    const std::string prefix = namePrefix(syncRoot) + std::to_string(getpid()) + "-";
    for (int attempt = 0; attempt < 5; ++attempt) {
        const SyncPath candidate = folder / (prefix + CommonUtility::generateRandomStringAlphaNum(randomPartLength));
        // The mode the file keeps once renamed into place: the umask decides, as for any new file (the folder is private).
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            ioError = IoHelper::posixError2ioError(errno);
            return false;
        }
        // Locked before anyone else can tell it from a leftover: the process id in the name covers the moment between.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ioError = IoHelper::posixError2ioError(errno);
            (void)::close(fd);
            (void)::unlink(candidate.c_str());
            return false;
        }
        _path = candidate;
        _lockFd = fd;
        ioError = IoError::Success;
        return true;
    }
    ioError = IoError::FileExists;
    return false;
}

void DownloadTmpFile::release() {
    if (_lockFd >= 0) (void)::close(_lockFd);
    _lockFd = -1;
    _path.clear();
}

int DownloadTmpFile::removeLeftovers(const SyncPath &folder, const SyncPath &syncRoot) {
    const std::string prefix = namePrefix(syncRoot);
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return 0; // no cache folder yet: nothing was left
    int removed = 0;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const SyncPath path = it->path();
        const pid_t pid = ownerPid(path.filename().native(), prefix);
        // Another sync's file, or not one of ours at all.
        if (pid == 0) continue;
        if (otherProcessMayRun(pid) || !lockIsFree(path)) continue;
        std::error_code removeError;
        if (std::filesystem::remove(path, removeError)) {
            ++removed;
            LOGW_INFO(Log::mainLogger(), "Removed a download left by an earlier run: " << formatSyncPath(path));
        } else if (removeError) {
            LOGW_WARN(Log::mainLogger(), "Failed to remove a download left by an earlier run: " << formatSyncPath(path) << " "
                                                                                                << removeError.value());
        }
    }
    return removed;
}

} // namespace ZYN
