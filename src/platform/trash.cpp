#include "platform/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace ZYN::platform {

namespace fs = std::filesystem;

namespace {

constexpr int maxNameAttempts = 100000;

bool fail(TrashOutcome &outcome, const char *step, int error) {
    outcome.failedStep = step;
    outcome.error = std::error_code(error, std::generic_category());
    return false;
}

// Creates a private folder, or accepts an existing one that is a real folder of ours.
int ensurePrivateDirectory(const fs::path &path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return EPERM;
    return 0;
}

int ensureTrashFolders(const fs::path &trash) {
    for (const fs::path &path : {trash, trash / "files", trash / "info"}) {
        if (const int error = ensurePrivateDirectory(path)) return error;
    }
    return 0;
}

// An administrator's "$top/.Trash" serves only when it is a real folder, not a link, with the sticky bit.
bool isSharedTrashUsable(const fs::path &sharedTrash) {
    struct stat st {};
    return lstat(sharedTrash.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

// The top folder of the device that holds `path` (its mount point).
fs::path topDirectory(const fs::path &path, dev_t device) {
    fs::path top = path;
    for (fs::path parent = path.parent_path(); parent != top; parent = parent.parent_path()) {
        struct stat st {};
        if (lstat(parent.c_str(), &st) != 0 || st.st_dev != device) break;
        top = parent;
    }
    return top;
}

// Percent-escapes a path for the "Path=" key; '/' and the unreserved characters stay as they are.
std::string escapePath(const std::string &path) {
    static const char *hex = "0123456789ABCDEF";
    std::string escaped;
    for (const unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
                           c == '_' || c == '.' || c == '~';
        if (plain) {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 0xF];
        }
    }
    return escaped;
}

std::string trashInfoContent(const std::string &pathValue) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[32] = {};
    std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local);
    return "[Trash Info]\nPath=" + escapePath(pathValue) + "\nDeletionDate=" + date + "\n";
}

// "name", then "name.2", "name.3"... with the number before the extension of a file name.
std::string candidateName(const fs::path &name, int attempt) {
    if (attempt == 1) return name.native();
    return name.stem().native() + "." + std::to_string(attempt) + name.extension().native();
}

bool writeAll(int fd, const std::string &text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

fs::path topDirectoryTrash(const fs::path &top, std::error_code &error) {
    error.clear();
    const std::string uid = std::to_string(geteuid());
    if (const fs::path sharedTrash = top / ".Trash"; isSharedTrashUsable(sharedTrash)) {
        if (ensureTrashFolders(sharedTrash / uid) == 0) return sharedTrash / uid;
    }
    const fs::path ownTrash = top / (".Trash-" + uid);
    if (const int code = ensureTrashFolders(ownTrash)) {
        error = std::error_code(code, std::generic_category());
        return {};
    }
    return ownTrash;
}

fs::path homeTrashDirectory() {
    const char *dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == '/') return fs::path(dataHome) / "Trash";
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home) / ".local/share/Trash";
    return {};
}

bool moveToTrash(const fs::path &path, TrashOutcome &outcome) {
    return moveToTrash(path, homeTrashDirectory(), outcome);
}

bool moveToTrash(const fs::path &path, const fs::path &homeTrash, TrashOutcome &outcome) {
    outcome = TrashOutcome();
    std::error_code ec;
    fs::path item = fs::absolute(path, ec).lexically_normal();
    if (ec) return fail(outcome, "absolute path", ec.value());
    if (!item.has_filename()) item = item.parent_path();
    if (!item.has_filename() || item == item.root_path()) return fail(outcome, "item name", EINVAL);

    struct stat itemStat {};
    if (lstat(item.c_str(), &itemStat) != 0) return fail(outcome, "item status", errno);

    // The home trash when the item lives on its device, else the trash at the top of the item's device.
    fs::path trash;
    std::string pathValue = item.native();
    struct stat homeStat {};
    if (!homeTrash.empty()) fs::create_directories(homeTrash.parent_path(), ec); // the data folder may be new
    if (!homeTrash.empty() && ensureTrashFolders(homeTrash) == 0 && lstat(homeTrash.c_str(), &homeStat) == 0 &&
        homeStat.st_dev == itemStat.st_dev) {
        trash = homeTrash;
    } else {
        const fs::path top = topDirectory(item, itemStat.st_dev);
        if (top == item) return fail(outcome, "trash folder", EBUSY); // the item is the top of its device
        trash = topDirectoryTrash(top, ec);
        if (ec) return fail(outcome, "trash folder", ec.value());
        pathValue = item.lexically_relative(top).native();
    }

    // Reserve a name by creating its info file; the item moves only once its info is written.
    const std::string content = trashInfoContent(pathValue);
    for (int attempt = 1; attempt <= maxNameAttempts; ++attempt) {
        const std::string name = candidateName(item.filename(), attempt);
        const fs::path infoPath = trash / "info" / (name + ".trashinfo");
        const fs::path filesPath = trash / "files" / name;
        const int fd = open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(outcome, "info file", errno);
        }
        const bool written = writeAll(fd, content);
        const int writeError = errno;
        if (close(fd) != 0 || !written) {
            unlink(infoPath.c_str());
            return fail(outcome, "info file", written ? EIO : writeError);
        }
        // Never over an item already in the trash; never a copy across devices.
        int result = renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, filesPath.c_str(), RENAME_NOREPLACE);
        if (result != 0 && errno == EINVAL) { // a file system without the flag
            struct stat existing {};
            result = lstat(filesPath.c_str(), &existing) == 0 ? (errno = EEXIST, -1) : rename(item.c_str(), filesPath.c_str());
        }
        if (result != 0) {
            const int error = errno;
            unlink(infoPath.c_str());
            if (error == EEXIST) continue;
            return fail(outcome, "rename", error);
        }
        outcome.trashedPath = filesPath;
        outcome.infoPath = infoPath;
        return true;
    }
    return fail(outcome, "name", EEXIST);
}

} // namespace ZYN::platform
