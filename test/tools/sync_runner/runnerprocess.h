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

        // Runs this program instead of the runner (its test build, say).
        void useProgram(std::filesystem::path program) { _program = std::move(program); }

        // The same as runWithSecretService, started without waiting: finish() waits for its end. One started run at
        // a time per object.
        void startWithSecretService(const std::vector<std::string> &args, const std::string &stdinText = {});
        // What the started run wrote to standard error so far.
        std::string errSoFar() const;
        // Waits until the text appears in standard error, the run ends, or the limit passes; whether it appeared.
        bool waitForErr(const std::string &text, int limitSeconds = 60) const;
        // Sends a signal to the started run's first process.
        void signal(int number) const;
        RunnerRun finish(int limitSeconds = 300);

    private:
        RunnerRun runProgram(const std::vector<std::string> &argv, const std::string &stdinText, int limitSeconds) const;
        int spawn(const std::vector<std::string> &argv, const std::string &stdinText) const;
        RunnerRun wait(int pid, int limitSeconds) const;
        std::vector<std::string> secretServiceArgv(const std::vector<std::string> &args) const;

        std::filesystem::path _program = ZYN_SYNC_RUNNER_BINARY;
        int _started = 0;

        std::filesystem::path _workDir;
        std::map<std::string, std::optional<std::string>> _env;
};

} // namespace ZYN::test
