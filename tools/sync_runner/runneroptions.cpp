#include "runneroptions.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <map>

namespace ZYN {

namespace {

// A whole decimal number in [minimum, INT_MAX]; nothing for anything else ("12x", "", "-3").
std::optional<int> readNumber(const std::string &text, int minimum) {
    int value = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < minimum) return std::nullopt;
    return value;
}

// Turns a relative path into an absolute one; the runner may be started from anywhere.
SyncPath absolute(const std::string &text) {
    std::error_code ec;
    SyncPath path = std::filesystem::absolute(text, ec);
    return ec ? SyncPath(text) : path.lexically_normal();
}

} // namespace

bool RunnerOptions::asksForHelp(const std::vector<std::string> &args) {
    for (const auto &arg : args) {
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

std::optional<RunnerOptions> RunnerOptions::parse(const std::vector<std::string> &args, std::string &error) {
    static const std::vector<std::string> withValue{
            "--data", "--local", "--drive-id", "--user-id", "--refresh-token", "--remote-folder-id", "--timeout"};
    std::map<std::string, std::string> values;
    bool untilIdle = false;
    bool watch = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--until-idle") {
            untilIdle = true;
        } else if (arg == "--watch") {
            watch = true;
        } else if (std::find(withValue.begin(), withValue.end(), arg) != withValue.end()) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return std::nullopt;
            }
            if (!values.emplace(arg, args[++i]).second) {
                error = arg + " is given twice";
                return std::nullopt;
            }
        } else {
            error = "unknown argument '" + arg + "'";
            return std::nullopt;
        }
    }

    for (const char *required : {"--data", "--local", "--drive-id", "--user-id", "--refresh-token"}) {
        if (!values.count(required) || values[required].empty()) {
            error = std::string(required) + " is required";
            return std::nullopt;
        }
    }
    if (untilIdle == watch) {
        error = "give exactly one of --until-idle and --watch";
        return std::nullopt;
    }
    if (watch && values.count("--timeout")) {
        error = "--timeout goes with --until-idle only";
        return std::nullopt;
    }

    RunnerOptions options;
    options.dataDir = absolute(values["--data"]);
    options.localPath = absolute(values["--local"]);
    options.refreshToken = values["--refresh-token"];
    options.mode = watch ? Mode::Watch : Mode::UntilIdle;
    const auto driveId = readNumber(values["--drive-id"], 1);
    const auto userId = readNumber(values["--user-id"], 1);
    if (!driveId || !userId) {
        error = std::string(!driveId ? "--drive-id" : "--user-id") + " must be a positive whole number";
        return std::nullopt;
    }
    options.driveId = *driveId;
    options.userId = *userId;
    if (values.count("--remote-folder-id")) {
        options.remoteFolderId = values["--remote-folder-id"];
        if (options.remoteFolderId.empty()) {
            error = "--remote-folder-id needs a value";
            return std::nullopt;
        }
    }
    if (values.count("--timeout")) {
        const auto seconds = readNumber(values["--timeout"], 1);
        if (!seconds) {
            error = "--timeout must be a positive whole number of seconds";
            return std::nullopt;
        }
        options.timeout = std::chrono::seconds(*seconds);
    }
    return options;
}

bool RunnerOptions::readRefreshTokenFromStdin(std::string &error) {
    if (refreshToken != "-") return true;
    std::string line;
    std::getline(std::cin, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) {
        error = "--refresh-token -: standard input gave no token";
        return false;
    }
    refreshToken = line;
    return true;
}

} // namespace ZYN
