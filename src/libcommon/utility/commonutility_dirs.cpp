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

// The mutex serializes workingDirPath and setWorkingDirPath, which may run on different threads.
std::mutex workingDirMutex;
SyncPath workingDir;

// A non-empty HOME wins. Otherwise the passwd entry of the real uid is read into a 16384-byte
// buffer. An empty result means no home folder, and callers treat that as failure.
SyncPath homeDir() {
    const std::string home = CommonUtility::readEnvironmentVariable("HOME");
    if (!home.empty()) return home;
    struct passwd pwd {};
    struct passwd *result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &pwd, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir) return result->pw_dir;
    return {};
}

} // namespace

// Another user who owns the folder, can write to it or can list it could plant links in it or read what we keep
// there (logs, downloads in progress), so such a folder is refused rather than repaired.
std::string CommonUtility::privateDirRefusal(const SyncPath &path, const std::string &what) {
    // An empty result means the folder exists and is private. Otherwise the result is a readable
    // reason naming what and the path.
    const std::string quoted = what + " '" + path.string() + "'";
    if (path.empty()) return "no path for the " + what;
    std::error_code ec;
    // Parents get default permissions and their errors are ignored. The mkdir below reports the
    // failure that matters.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    // EEXIST lets an existing entry through to the checks below. The 0700 mode is still reduced by
    // the umask.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return "cannot create the " + quoted + ": " + std::strerror(errno);

    struct stat st {};
    // lstat rather than stat, so a symbolic link is seen as a link rather than as the folder it
    // points to.
    if (lstat(path.c_str(), &st) != 0) return "cannot read the status of the " + quoted + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "the " + quoted + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "the " + quoted + " is not a folder";
    if (st.st_uid != geteuid()) {
        return "the " + quoted + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " + std::to_string(geteuid());
    }
    // Any group or other permission bit refuses the folder. For example, 0755 gives "can be read
    // ... (mode 0755)" and 0770 gives "can be written".
    if ((st.st_mode & 077) != 0) {
        // "%04o" of a value up to 07777 takes four digits plus the NUL.
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        return "the " + quoted + (writable ? " can be written" : " can be read") + " by other users (mode " + mode +
               "); it must be 0700";
    }
    return {};
}

SyncPath CommonUtility::xdgDir(const char *variable, const char *homeFallback) {
    const SyncPath value = readEnvironmentVariable(variable);
    // Unset or relative values are ignored. XDG_DATA_HOME="data" therefore falls back to
    // $HOME/.local/share.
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
    // Only a folder that passed every privacy check is returned. Any refusal is logged and gives
    // an empty path.
    if (const std::string refusal = privateDirRefusal(dir, "application folder"); !refusal.empty()) {
        utility_p::reportWarning("CommonUtility::getAppSupportDir", refusal);
        return {};
    }
    return dir;
}

SyncPath CommonUtility::getTmpRootDir() {
    std::string refusal;
    return getTmpRootDir(refusal);
}

SyncPath CommonUtility::getTmpRootDir(std::string &refusal) {
    refusal.clear();
    // ZYNDRO_TMP_PATH is used as given. Otherwise the folder is per user under $TMPDIR or /tmp,
    // e.g. /tmp/zyndro-1000 for uid 1000.
    const std::string chosen = readEnvironmentVariable("ZYNDRO_TMP_PATH");
    SyncPath dir;
    if (!chosen.empty()) {
        dir = chosen;
    } else {
        std::string base = readEnvironmentVariable("TMPDIR");
        if (base.empty()) base = "/tmp";
        dir = SyncPath(base) / ("zyndro-" + std::to_string(geteuid()));
    }
    // Nothing is logged here. The caller receives the reason in refusal and an empty path.
    refusal = privateDirRefusal(dir, "temporary folder");
    return refusal.empty() ? dir : SyncPath();
}

SyncPath CommonUtility::getAppCacheDir() {
    bool isSet = false;
    const std::string chosen = readEnvironmentVariable("ZYNDRO_CACHE_PATH", isSet);
    SyncPath dir;
    // A ZYNDRO_CACHE_PATH that is set but empty falls back to the XDG cache folder.
    if (isSet && !chosen.empty()) {
        dir = chosen;
    } else {
        const SyncPath cacheHome = xdgDir("XDG_CACHE_HOME", ".cache");
        if (cacheHome.empty()) return {};
        dir = cacheHome / (std::string(appName) + "-cache");
    }
    if (const std::string refusal = privateDirRefusal(dir, "cache folder"); !refusal.empty()) {
        utility_p::reportWarning("CommonUtility::getAppCacheDir", refusal);
        return {};
    }
    return dir;
}

SyncPath CommonUtility::getRuntimeDir() {
    const SyncPath runtime = readEnvironmentVariable("XDG_RUNTIME_DIR");
    // A relative or unset XDG_RUNTIME_DIR, or a refused runtime folder, falls back to the
    // temporary root.
    if (runtime.is_absolute()) {
        const SyncPath dir = runtime / appName;
        const std::string refusal = privateDirRefusal(dir, "runtime folder");
        if (refusal.empty()) return dir;
        utility_p::reportWarning("CommonUtility::getRuntimeDir", refusal);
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
    // On Linux /proc/self/exe links to the running program. Any read error gives an empty path.
    SyncPath path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? SyncPath() : path;
}

} // namespace ZYN
