/*
 * Starts a child with posix_spawn, sending its stdout and stderr to one log file and optionally
 * putting it in its own process group.
 */
#include "support/spawn.h"

#include <fcntl.h>
#include <spawn.h>

#include <stdexcept>

extern char **environ;

namespace ZYN::test {

int spawnWithLog(const std::vector<std::string> &args, const std::filesystem::path &log, bool ownGroup) {
    std::vector<char *> argv;
    // The pointers borrow from `args`, which outlives the spawn call; the array ends with a null
    // pointer as execve requires.
    for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_APPEND lets several runs share one log without overwriting each other.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Duplicating fd 1 onto fd 2 makes stderr write to the same open log file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // A process group of 0 means the child's own pid becomes the group id.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = 0;
    // posix_spawn does not search PATH, so args[0] must be a path to the program.
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

} // namespace ZYN::test
