/*
 * Starts external programs from argument vectors with posix_spawn: run finds the program through
 * PATH, waits for it and turns its status into an exit code, while spawn starts an exact path and
 * returns without waiting. findInPath does the PATH search on its own, using the PATH variable or
 * a fixed default. argvPointers builds the null-terminated pointer array that both starting
 * methods hand to the child.
 */
#include "process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace ZYN {

namespace {

// The pointers point into the strings of argv, so they are valid only while argv lives unchanged;
// the last slot holds the nullptr that ends the array.
std::vector<char *> argvPointers(const std::vector<std::string> &argv) {
    std::vector<char *> pointers;
    pointers.reserve(argv.size() + 1);
    for (const auto &arg : argv) pointers.push_back(const_cast<char *>(arg.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

std::filesystem::path Process::findInPath(const std::string &name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? std::filesystem::path(name) : "";
    const char *path = std::getenv("PATH");
    // With PATH unset, a fixed list of three system folders is searched instead.
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // Using <= lets the part after the last ':' be handled: for "a:b" (size 3) the loop takes "a"
    // (end 1), then "b" (end 3), then stops at start 4.
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        // An empty entry, as in "a::b" or a trailing ':', is skipped.
        if (!dir.empty()) {
            const std::filesystem::path candidate = std::filesystem::path(dir) / name;
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

int Process::run(const std::vector<std::string> &argv, std::string &error) {
    if (argv.empty()) {
        error = "no program";
        return -1;
    }
    std::vector<char *> args = argvPointers(argv);
    pid_t pid = 0;
    // posix_spawnp returns its error number rather than setting errno, so rc goes to strerror.
    if (const int rc = posix_spawnp(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ); rc != 0) {
        error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return -1;
    }
    int status = 0;
    // A wait cut short by a signal is retried; any other failure leaves the child unwaited.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = "cannot wait for " + argv[0] + ": " + std::strerror(errno);
            return -1;
        }
    }
    // A child ended by a signal has no exit status, so this case also reports -1.
    if (!WIFEXITED(status)) {
        error = argv[0] + " did not exit normally";
        return -1;
    }
    return WEXITSTATUS(status);
}

bool Process::spawn(const std::filesystem::path &program, const std::vector<std::string> &argv, int keepFd, pid_t &pid,
                    std::string &error) {
    std::vector<char *> args = argvPointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Duplicating a descriptor onto itself clears its close-on-exec flag in the child only.
    if (keepFd >= 0) posix_spawn_file_actions_adddup2(&actions, keepFd, keepFd);
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = "cannot start " + program.string() + ": " + std::strerror(rc);
        return false;
    }
    return true;
}

} // namespace ZYN
