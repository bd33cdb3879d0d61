#pragma once

#include "libcommon/utility/types.h"
#include "support/files.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace ZYN::test {

inline bool makeFifo(const SyncPath &path) {
    return mkfifo(path.c_str(), 0600) == 0;
}

// A socket file `name` bound in `directory`; the descriptor is closed, the file stays.
inline bool makeSocketFile(const SyncPath &directory, const std::string &name) {
    // Bound by a short relative name: socket addresses are limited to about a hundred bytes.
    char previous[4096] = {};
    if (!getcwd(previous, sizeof(previous)) || chdir(directory.c_str()) != 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, name.c_str(), sizeof(address.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    if (fd >= 0) close(fd);
    return chdir(previous) == 0 && bound;
}

inline dev_t deviceOf(const SyncPath &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// A writable folder on another device than `path`, or empty.
inline SyncPath otherDeviceThan(const SyncPath &path) {
    const SyncPath otherDevice = "/dev/shm";
    std::error_code ec;
    if (!std::filesystem::is_directory(otherDevice, ec) || access(otherDevice.c_str(), W_OK) != 0 ||
        deviceOf(otherDevice) == deviceOf(path)) {
        return {};
    }
    return otherDevice;
}

} // namespace ZYN::test
