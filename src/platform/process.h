#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ZYN {

// Programs are always started from an argument vector, never through a shell.
class Process {
    public:
        // The program found in PATH (a name with a '/' is taken as it is); empty when there is none.
        static std::filesystem::path findInPath(const std::string &name);
        // Runs argv[0] (searched in PATH) and waits for it; its exit status, or -1 when it could not be
        // started or did not exit normally.
        static int run(const std::vector<std::string> &argv, std::string &error);
        // Starts `program` with `argv` (argv[0] is the name it sees) and returns at once. `keepFd`, when
        // not negative, stays open in the child at the same number.
        static bool spawn(const std::filesystem::path &program, const std::vector<std::string> &argv, int keepFd, pid_t &pid,
                          std::string &error);
};

} // namespace ZYN
