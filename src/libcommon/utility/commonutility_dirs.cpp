// CommonUtility: the application's folders (support, temporary, cache, runtime, working) and its program path.
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/commonutility_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPalette>
#include <QPointer>
#include <QTranslator>
#include <QtGlobal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ZYN {

namespace {

const char *const appName = "Zyndro";

std::mutex workingDirMutex;
SyncPath workingDir;

SyncPath homeDir() {
    const std::string home = CommonUtility::readEnvironmentVariable("HOME");
    if (!home.empty()) return home;
    struct passwd pwd {};
    struct passwd *result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &pwd, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir) return result->pw_dir;
    return {};
}

// Makes `path` a directory private to the user: created 0700 when missing (parents too), never through a link.
// With `checkOwner`, an existing folder must belong to the user; group and other rights are removed.
bool ensurePrivateDir(const SyncPath &path, bool checkOwner) {
    if (path.empty()) return false;
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;

    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (!checkOwner) return true;
    if (st.st_uid != geteuid()) return false;
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

// The temporary root holds the logs and the crash markers: it is created 0700 and an existing one must be a
// real folder of the user that nobody else can write to (another user could plant links or read the logs).
// Read rights given to others are taken back. Returns why the folder is refused; empty when it is usable.
std::string privateTmpRootRefusal(const SyncPath &path) {
    const std::string quoted = "temporary folder '" + path.string() + "'";
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return "cannot create the " + quoted + ": " + std::strerror(errno);

    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "cannot read the status of the " + quoted + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "the " + quoted + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "the " + quoted + " is not a folder";
    if (st.st_uid != geteuid()) {
        return "the " + quoted + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " + std::to_string(geteuid());
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "the " + quoted + " can be written by other users (mode " + mode + ")";
    }
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
        return "cannot make the " + quoted + " private: " + std::strerror(errno);
    }
    return {};
}

} // namespace

SyncPath CommonUtility::xdgDir(const char *variable, const char *homeFallback) {
    const SyncPath value = readEnvironmentVariable(variable);
    if (value.is_absolute()) return value;
    const SyncPath home = homeDir();
    if (home.empty()) return {};
    return home / homeFallback;
}

SyncPath CommonUtility::getGenericAppSupportDir() {
    SyncPath dir = xdgDir("XDG_DATA_HOME", ".local/share");
    if (dir.empty()) {
        utility_p::reportWarning("CommonUtility::getGenericAppSupportDir", "Fail to get the user's data folder: no home folder");
    }
    return dir;
}

SyncPath CommonUtility::getAppSupportDir() {
    const SyncPath generic = getGenericAppSupportDir();
    if (generic.empty()) return {};
    const SyncPath dir = generic / appName;
    return ensurePrivateDir(dir, true) ? dir : SyncPath();
}

SyncPath CommonUtility::getTmpRootDir() {
    std::string refusal;
    return getTmpRootDir(refusal);
}

SyncPath CommonUtility::getTmpRootDir(std::string &refusal) {
    refusal.clear();
    const std::string chosen = readEnvironmentVariable("ZYNDRO_TMP_PATH");
    SyncPath dir;
    if (!chosen.empty()) {
        dir = chosen;
    } else {
        std::string base = readEnvironmentVariable("TMPDIR");
        if (base.empty()) base = "/tmp";
        dir = SyncPath(base) / ("zyndro-" + std::to_string(geteuid()));
    }
    refusal = privateTmpRootRefusal(dir);
    return refusal.empty() ? dir : SyncPath();
}

SyncPath CommonUtility::getAppCacheDir() {
    bool isSet = false;
    const std::string chosen = readEnvironmentVariable("ZYNDRO_CACHE_PATH", isSet);
    SyncPath dir;
    if (isSet && !chosen.empty()) {
        dir = chosen;
    } else {
        const SyncPath cacheHome = xdgDir("XDG_CACHE_HOME", ".cache");
        if (cacheHome.empty()) return {};
        dir = cacheHome / (std::string(appName) + "-cache");
    }
    return ensurePrivateDir(dir, false) ? dir : SyncPath();
}

SyncPath CommonUtility::getRuntimeDir() {
    const SyncPath runtime = readEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.is_absolute()) {
        const SyncPath dir = runtime / appName;
        if (ensurePrivateDir(dir, true)) return dir;
    }
    return getTmpRootDir();
}

SyncPath CommonUtility::workingDirPath() {
    std::scoped_lock lock(workingDirMutex);
    return workingDir;
}

void CommonUtility::setWorkingDirPath(const SyncPath &path) {
    std::scoped_lock lock(workingDirMutex);
    workingDir = path;
}

SyncPath CommonUtility::applicationFilePath() {
    std::error_code ec;
    SyncPath path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? SyncPath() : path;
}

} // namespace ZYN
