/*
 * Builds a tree of small files under the temporary folder and deletes it again when the object
 * goes. A separate function times a `find` run over that tree.
 */
#include "findtree.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

extern char **environ;

namespace ZYN::bench {

namespace fs = std::filesystem;

FindTree::FindTree(const char *name) {
    const char *tmp = std::getenv("TMPDIR");
    // The root is $TMPDIR when it is set and not empty, otherwise /tmp, with the process id added
    // to the name.
    _root = fs::path(tmp && *tmp ? tmp : "/tmp") / (std::string(name) + "-" + std::to_string(getpid()));
    for (int d = 0; d < folderCount; ++d) {
        // Folder d lands in folder(d/100)/sub(d): for example, d = 250 gives folder2/sub250.
        const fs::path folder = _root / ("folder" + std::to_string(d / 100)) / ("sub" + std::to_string(d));
        fs::create_directories(folder);
        for (int f = 0; f < filesPerFolder; ++f) {
            // Files that cannot be created are skipped. Odd-numbered files get one byte "x" and
            // even-numbered ones stay empty.
            const int fd = open((folder / ("file" + std::to_string(f) + ".txt")).c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                (void)!write(fd, "x", static_cast<size_t>(f % 2));
                close(fd);
            }
        }
    }
}

FindTree::~FindTree() {
    std::error_code ec;
    // The error_code overload is used so the destructor does not throw.
    fs::remove_all(_root, ec);
}

double runFind(const fs::path &root) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // `find`'s standard output is sent to /dev/null, so the time covers the walk and not writing
    // the output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string rootText = root.native();
    char *const argv[] = {const_cast<char *>("find"), const_cast<char *>(rootText.c_str()), const_cast<char *>("-printf"),
                          const_cast<char *>("%i %s %T@\n"), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawnp looks up "find" on PATH.
    if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    int status = 0;
    // The time covers process start through exit; the exit status is not examined.
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    return seconds;
}

} // namespace ZYN::bench
