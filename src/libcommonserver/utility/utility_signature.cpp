// Starting a downloaded installer, only once its signature has been checked.
#include "digitalsignaturechecker.h"
#include "utility.h"

#include "libcommonserver/log/log.h"
#include "platform/process.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ZYN {

namespace {

// The installer must be ours alone: a file another user could rewrite between the check and the
// start would defeat the check.
bool isPrivateRegularFile(int fd, std::string &error) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        error = "not a regular file";
        return false;
    }
    if (status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = "the file may be changed by another user";
        return false;
    }
    return true;
}

} // namespace

bool Utility::startVerifiedInstaller(const SyncPath &installerPath, const SyncPath &signaturePath,
                                     const std::string &publicKeyPem, const std::vector<std::string> &arguments,
                                     int64_t &processId) {
    processId = -1;
    std::string error;
    std::string signature;
    if (!DigitalSignatureChecker::readSignature(signaturePath, signature, error)) {
        LOG_WARN(Log::mainLogger(), "Installer refused: " << installerPath << ": " << error);
        return false;
    }

    const int fd = open(installerPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        LOG_WARN(Log::mainLogger(), "Installer refused: " << installerPath << ": " << std::strerror(errno));
        return false;
    }
    bool started = false;
    if (!isPrivateRegularFile(fd, error) || !DigitalSignatureChecker::verifyDescriptor(fd, signature, publicKeyPem, error)) {
        LOG_WARN(Log::mainLogger(), "Installer refused: " << installerPath << ": " << error);
    } else {
        // Started through the descriptor that was checked, not through the path, which could now
        // name another file.
        std::vector<std::string> argv{installerPath.native()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        pid_t pid = -1;
        started = Process::spawn("/proc/self/fd/" + std::to_string(fd), argv, fd, pid, error);
        if (started) {
            processId = pid;
            LOG_INFO(Log::mainLogger(), "Installer started: " << installerPath << " pid=" << pid);
        } else {
            LOG_WARN(Log::mainLogger(), "Failed to start the installer " << installerPath << ": " << error);
        }
    }
    close(fd);
    return started;
}

} // namespace ZYN
