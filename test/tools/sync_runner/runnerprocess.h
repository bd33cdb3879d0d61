#pragma once

#include "libsyncengine/support/emulator.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ZYN::test {

// The arguments that run the runner on the account's drive with data and local folders; mode follows them
// (e.g. "--until-idle" or "--watch"). The refresh token is read from standard input.
std::vector<std::string> runnerArgs(const std::filesystem::path &data, const std::filesystem::path &local,
                                    const EmulatorAccount &account, const std::vector<std::string> &mode);

// What one run of the runner program left.
struct RunnerRun {
        int exitCode = -1; // -1: killed or not started
        std::string out;
        std::string err;
};

// The runner program as a child process, its output in files of a folder of the test.
class RunnerProcess {
    public:
        explicit RunnerProcess(std::filesystem::path workDir) : _workDir(std::move(workDir)) {}

        // Environment changes for the child: a value, or nothing to remove the variable.
        void setEnv(const std::string &name, std::optional<std::string> value) { _env[name] = std::move(value); }

        // Runs the runner with args and stdin as its input; a run that outlives the limit is killed (exit -1).
        RunnerRun run(const std::vector<std::string> &args, const std::string &stdinText = {}, int limitSeconds = 300) const;
        // The same inside a private D-Bus session with an unlocked keyring, as a desktop session would have.
        RunnerRun runWithSecretService(const std::vector<std::string> &args, const std::string &stdinText = {},
                                       int limitSeconds = 300) const;
        // Whether runWithSecretService can work on this machine.
        static bool secretServiceAvailable();

    private:
        RunnerRun runProgram(const std::vector<std::string> &argv, const std::string &stdinText, int limitSeconds) const;

        std::filesystem::path _workDir;
        std::map<std::string, std::optional<std::string>> _env;
};

} // namespace ZYN::test
