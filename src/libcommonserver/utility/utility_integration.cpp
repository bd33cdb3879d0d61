// System integration of the server on a Linux desktop: user name, launch at log-on, URL scheme and
// the file manager's side pane, each through the freedesktop facility that plays the part.
#include "utility.h"

#include "libcommon/utility/commonutility.h"
#include "libcommonserver/log/log.h"
#include "platform/atomicfile.h"
#include "platform/bookmarks.h"
#include "platform/desktopentry.h"
#include "platform/process.h"

#include <cerrno>
#include <cstdlib>
#include <map>

#include <pwd.h>
#include <unistd.h>

namespace ZYN {

namespace {

// The server binary's file name, looked for beside the running executable when the URL scheme
// entry is written.
constexpr const char *serverProgramName = "Zyndro";
// This name is both the file written under applications and the argument given to xdg-mime, so the
// two always agree.
constexpr const char *urlSchemeDesktopFileName = "zyndro-url.desktop";
constexpr const char *urlSchemeMimeType = "x-scheme-handler/zyndro";

// Splits XDG_CONFIG_DIRS on ':' and keeps only absolute entries, in their order. For example,
// "/etc/xdg:rel:/usr/etc" gives /etc/xdg and /usr/etc. An unset or empty variable, or one with no
// absolute entry, gives /etc/xdg alone.
std::vector<SyncPath> xdgConfigDirs() {
    std::vector<SyncPath> dirs;
    if (const char *value = std::getenv("XDG_CONFIG_DIRS"); value && *value) {
        for (const auto &dir : CommonUtility::splitStr(std::string(value), std::string(":"))) {
            if (SyncPath(dir).is_absolute()) dirs.emplace_back(dir);
        }
    }
    if (dirs.empty()) dirs.emplace_back("/etc/xdg");
    return dirs;
}

// The application name becomes a file name: nothing that could leave the folder.
bool isPlainFileName(const std::string &name) {
    // Rejects the empty name, "." and "..", and any name with a '/' or an embedded NUL. So
    // "Zyndro" passes, while "../Zyndro" and "a/b" are refused.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// An autostart entry counts unless it is marked Hidden (the way a user turns a system entry off).
bool autostartEntryCounts(const SyncPath &path) {
    std::error_code ec;
    // A missing path, a directory or an unreadable status all mean "not enabled", and nothing is
    // read or logged for them.
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    std::map<std::string, std::string> keys;
    std::string error;
    if (!DesktopEntry::readMainGroup(path, keys, error)) {
        LOG_WARN(Log::mainLogger(), "Failed to read the autostart entry: " << path << ", error: " << error);
        return false;
    }
    const auto hidden = keys.find("Hidden");
    // Only the exact value "true" hides the entry; "True" or "1" leave it counting.
    return hidden == keys.end() || hidden->second != "true";
}

SyncPath programDir() {
    // The working directory path takes precedence; the executable's own folder is used only when
    // that path is empty.
    SyncPath dir = CommonUtility::workingDirPath();
    if (dir.empty()) dir = CommonUtility::applicationFilePath().parent_path();
    return dir;
}

GtkBookmarks navigationPaneBookmarks() {
    // A fresh object is built on each call. It pairs the GTK bookmarks file with the index file
    // that maps class ids to bookmark lines.
    return GtkBookmarks(GtkBookmarks::defaultBookmarksFile(), Utility::navigationPaneIndexFilePath());
}

} // namespace

std::string Utility::userName() {
    // sysconf may return -1 when there is no fixed limit, so 16384 bytes is used instead.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd *result = nullptr;
    int rc = 0;
    // On ERANGE the buffer doubles until a lookup fits or the buffer reaches 1 MiB. Any other
    // failure, a missing entry or an empty name gives the effective user id in decimal.
    while ((rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result)) == ERANGE && buffer.size() < 1024 * 1024) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc == 0 && result && result->pw_name && *result->pw_name) return result->pw_name;
    return std::to_string(geteuid());
}

SyncPath Utility::launchOnStartupFilePath(const std::string &appName) {
    // For example, "Zyndro" gives <config dir from xdgDir>/autostart/Zyndro.desktop.
    return CommonUtility::xdgDir("XDG_CONFIG_HOME", ".config") / "autostart" / (appName + ".desktop");
}

bool Utility::hasLaunchOnStartup(const std::string &appName) {
    // An unusable name is reported as "not enabled" rather than as an error.
    if (!isPlainFileName(appName)) return false;
    return autostartEntryCounts(launchOnStartupFilePath(appName));
}

bool Utility::hasSystemLaunchOnStartup(const std::string &appName) {
    if (!isPlainFileName(appName)) return false;
    // Only the system directories are read here. True as soon as one of them has a counting entry.
    for (const auto &dir : xdgConfigDirs()) {
        if (autostartEntryCounts(dir / "autostart" / (appName + ".desktop"))) return true;
    }
    return false;
}

bool Utility::setLaunchOnStartup(const std::string &appName, const std::string &, bool enable) {
    if (!isPlainFileName(appName)) {
        LOG_WARN(Log::mainLogger(), "Invalid application name for the autostart entry: " << appName);
        return false;
    }
    const SyncPath path = launchOnStartupFilePath(appName);
    if (enable) {
        // Exec names a file called appName in the program folder, so the application name must
        // also be the executable's file name.
        const SyncPath program = programDir() / appName;
        const std::string content = "[Desktop Entry]\n"
                                    "Type=Application\n"
                                    "Name=" +
                                    DesktopEntry::escapeValue(appName) +
                                    "\n"
                                    "Exec=" +
                                    DesktopEntry::quoteExecArgument(program.native()) +
                                    "\n"
                                    "Terminal=false\n"
                                    "X-GNOME-Autostart-enabled=true\n";
        std::string error;
        // The whole entry is rewritten, so any earlier content of the user's file, including a
        // Hidden key, is replaced.
        if (!writeFileAtomically(path, content, error)) {
            LOG_WARN(Log::mainLogger(), "Failed to set autostart entry for: " << path << ", error: " << error);
            return false;
        }
        return true;
    }

    std::error_code ec;
    // remove returns false both on error and when there was nothing to remove. In the second case
    // ec is clear, so a fixed text is logged and disabling an absent entry returns false.
    if (!std::filesystem::remove(path, ec)) {
        const std::string error = ec ? ec.message() : std::string("No such file or directory");
        LOG_WARN(Log::mainLogger(), "Failed to remove autostart entry for: " << path << ", error: " << error);
        return false;
    }
    return true;
}

SyncPath Utility::urlSchemeDesktopFilePath() {
    return CommonUtility::xdgDir("XDG_DATA_HOME", ".local/share") / "applications" / urlSchemeDesktopFileName;
}

bool Utility::registerUrlScheme() {
    // Points at the server binary in the running executable's folder, not at the running
    // executable itself.
    const SyncPath program = CommonUtility::applicationFilePath().parent_path() / serverProgramName;
    const SyncPath path = urlSchemeDesktopFilePath();
    // "%u" passes the clicked link as one argument. NoDisplay keeps the entry out of application
    // menus.
    const std::string content = std::string("[Desktop Entry]\n"
                                            "Type=Application\n"
                                            "Name=Zyndro\n"
                                            "Comment=Sign-in links of Zyndro\n"
                                            "Exec=") +
                                DesktopEntry::quoteExecArgument(program.native()) + " %u\n" + "MimeType=" + urlSchemeMimeType +
                                ";\n" +
                                "NoDisplay=true\n"
                                "Terminal=false\n";
    std::string error;
    if (!writeFileAtomically(path, content, error)) {
        LOG_WARN(Log::mainLogger(), "Failed to write the URL scheme handler: " << path << ", error: " << error);
        return false;
    }

    const SyncPath xdgMime = Process::findInPath("xdg-mime");
    // Without xdg-mime the written entry is still reported as success; only the default
    // association is skipped.
    if (xdgMime.empty()) {
        LOG_INFO(Log::mainLogger(), "xdg-mime not found, the URL scheme handler is written but not made the default");
        return true;
    }
    const int status = Process::run({xdgMime.native(), "default", urlSchemeDesktopFileName, urlSchemeMimeType}, error);
    // A non-zero exit returns false, although the desktop file stays written.
    if (status != 0) {
        LOG_WARN(Log::mainLogger(), "Failed to make " << urlSchemeDesktopFileName << " the default handler of "
                                                      << urlSchemeMimeType << ": status=" << status << " " << error);
        return false;
    }
    return true;
}

SyncPath Utility::navigationPaneIndexFilePath() {
    const SyncPath appDir = CommonUtility::getAppSupportDir();
    // An empty application folder gives an empty path, which each navigation pane function takes
    // as "do nothing". Only add logs it, as a warning.
    return appDir.empty() ? SyncPath() : appDir / "navigation-pane.json";
}

void Utility::addNavigationPaneEntry(const std::string &clsid, const SyncPath &folderPath, bool pinned) {
    std::string error;
    // The class id is the key of the bookmark entry, so an empty one is refused like a missing
    // folder.
    if (clsid.empty() || navigationPaneIndexFilePath().empty()) {
        error = "no class id or no application folder";
    } else if (navigationPaneBookmarks().add(clsid, folderPath, pinned, error)) {
        return;
    }
    LOG_WARN(Log::mainLogger(), "Failed to add the navigation pane entry " << clsid << " for " << folderPath << ": " << error);
}

void Utility::setNavigationPaneEntryPinned(const std::string &clsid, bool pinned) {
    if (navigationPaneIndexFilePath().empty()) return;
    if (std::string error; !navigationPaneBookmarks().setPinned(clsid, pinned, error)) {
        LOG_WARN(Log::mainLogger(), "Failed to pin the navigation pane entry " << clsid << ": " << error);
    }
}

void Utility::removeNavigationPaneEntry(const std::string &clsid) {
    if (navigationPaneIndexFilePath().empty()) return;
    if (std::string error; !navigationPaneBookmarks().remove(clsid, error)) {
        LOG_WARN(Log::mainLogger(), "Failed to remove the navigation pane entry " << clsid << ": " << error);
    }
}

std::vector<std::string> Utility::navigationPaneEntryIds() {
    std::vector<std::string> ids;
    if (navigationPaneIndexFilePath().empty()) return ids;
    std::vector<GtkBookmarks::Entry> entries;
    if (std::string error; !navigationPaneBookmarks().entries(entries, error)) {
        LOG_WARN(Log::mainLogger(), "Failed to read the navigation pane entries: " << error);
        return ids;
    }
    // Only the ids are kept, in the order the bookmarks reader gives them.
    for (const auto &entry : entries) ids.push_back(entry.id);
    return ids;
}

} // namespace ZYN
