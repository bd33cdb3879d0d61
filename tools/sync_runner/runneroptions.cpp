/*
 * Checks the runner's command line as a whole and reads the refresh token it points to. parse
 * collects each option into a map, refusing unknown or repeated ones. It then checks the required
 * options, the token source and the mode before turning paths absolute and numbers into positive
 * ints. parse leaves only the "-" marker or a file path, and readRefreshToken later replaces
 * refreshToken with the first line of standard input or of the file. readTokenFile opens the file
 * once and checks its type, owner and mode on that descriptor before reading a bounded amount.
 */
#include "runneroptions.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ZYN {

namespace {

// A token is far smaller; more than this is not a token file.
constexpr size_t maxTokenFileSize = 64 * 1024;

// Keeps the permission, setuid, setgid and sticky bits and drops the file type, so a regular
// file's st_mode 0100644 prints as "0644".
std::string octalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A whole decimal number in [minimum, INT_MAX]; nothing for anything else ("12x", "", "-3").
std::optional<int> readNumber(const std::string &text, int minimum) {
    int value = 0;
    const char *end = text.data() + text.size();
    // from_chars takes an optional minus sign but no plus or blanks, so "+5" fails. A value beyond
    // int sets ec, "-3" parses but fails the minimum, and for "12x" parsing stops at x, so ptr !=
    // end.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < minimum) return std::nullopt;
    return value;
}

// Turns a relative path into an absolute one; the runner may be started from anywhere.
SyncPath absolute(const std::string &text) {
    std::error_code ec;
    SyncPath path = std::filesystem::absolute(text, ec);
    // When the current folder cannot be found, the text is kept as given. Otherwise
    // lexically_normal drops . and .. parts: /h/./a/../b becomes /h/b.
    return ec ? SyncPath(text) : path.lexically_normal();
}

// Exactly one way to give the token, and never the token itself: a command line is readable by every local user.
[[nodiscard]] bool readTokenSource(std::map<std::string, std::string> &values, std::string &error) {
    const bool fromInput = values.count("--refresh-token") != 0;
    const bool fromFile = values.count("--refresh-token-file") != 0;
    // Equal flags mean both sources were given or neither; each case is refused.
    if (fromInput == fromFile) {
        error = "give one of --refresh-token - (standard input) and --refresh-token-file F";
        return false;
    }
    if (fromInput && values["--refresh-token"] != "-") {
        error = "--refresh-token takes no token on the command line, where other users can read it: use - for standard "
                "input or --refresh-token-file F";
        return false;
    }
    if (fromFile && values["--refresh-token-file"].empty()) {
        error = "--refresh-token-file needs a value";
        return false;
    }
    return true;
}

// The first line without its line end and trailing blanks.
std::string firstLine(std::istream &input) {
    std::string line;
    std::getline(input, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

} // namespace

bool RunnerOptions::asksForHelp(const std::vector<std::string> &args) {
    for (const auto &arg : args) {
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

std::optional<RunnerOptions> RunnerOptions::parse(const std::vector<std::string> &args, std::string &error) {
    // Options that take the next argument as their value; each may appear once.
    static const std::vector<std::string> withValue{
            "--data",   "--local", "--drive-id", "--user-id", "--refresh-token", "--refresh-token-file", "--remote-folder-id",
            "--timeout"};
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
            // emplace fails on a second occurrence, so "--data a --data b" is refused. The next
            // argument is taken even if it starts with --: "--data --watch" stores --watch as the
            // folder.
            if (!values.emplace(arg, args[++i]).second) {
                error = arg + " is given twice";
                return std::nullopt;
            }
        } else {
            error = "unknown argument '" + arg + "'";
            return std::nullopt;
        }
    }

    // A present but empty value counts as missing. count runs first, so operator[] never adds an
    // entry here.
    for (const char *required : {"--data", "--local", "--drive-id", "--user-id"}) {
        if (!values.count(required) || values[required].empty()) {
            error = std::string(required) + " is required";
            return std::nullopt;
        }
    }
    if (!readTokenSource(values, error)) return std::nullopt;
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
    if (values.count("--refresh-token-file")) {
        options.refreshTokenFile = absolute(values["--refresh-token-file"]);
    } else {
        // The marker tells readRefreshToken to read standard input.
        options.refreshToken = "-";
    }
    options.mode = watch ? Mode::Watch : Mode::UntilIdle;
    // Both ids are parsed before either is reported, and the drive id is named first when both are
    // bad. "0" fails because the minimum is 1.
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
        // An empty id means the drive's root, so an explicit empty value is refused rather than
        // taken as the root.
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

bool RunnerOptions::readRefreshToken(std::istream &input, std::string &error) {
    // A token file wins. Otherwise any value but the marker means the token was already read, so a
    // second call consumes no further input.
    if (!refreshTokenFile.empty()) return readTokenFile(refreshTokenFile, refreshToken, error);
    if (refreshToken != "-") return true;
    // Only the first line counts; an empty first line, or an input at its end, fails.
    refreshToken = firstLine(input);
    if (refreshToken.empty()) {
        error = "--refresh-token -: standard input gave no token";
        return false;
    }
    return true;
}

bool RunnerOptions::readTokenFile(const SyncPath &path, std::string &token, std::string &error) {
    const std::string name = "the token file " + path.string();
    // Checked on the open descriptor, so that the file read is the file checked; a link is not followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // O_NONBLOCK lets a FIFO open without waiting for a writer, so it reaches the regular-file
    // check and is refused. A symbolic link already fails here because of O_NOFOLLOW.
    if (fd < 0) {
        error = "cannot open " + name + ": " + std::strerror(errno);
        return false;
    }
    struct stat status {};
    const bool statted = ::fstat(fd, &status) == 0;
    if (!statted || !S_ISREG(status.st_mode)) {
        ::close(fd);
        error = name + " is not a regular file";
        return false;
    }
    if (status.st_uid != ::geteuid()) {
        ::close(fd);
        error = name + " belongs to another user; keep the token in a file of your own";
        return false;
    }
    // Any group or other bit fails, even execute alone: mode 0640 gives "open to group or others
    // (mode 0640)".
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        error = name + " is open to group or others (mode " + octalMode(status.st_mode) + "); make it private: chmod 600 " +
                path.string();
        return false;
    }
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while (text.size() < maxTokenFileSize && (got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
    ::close(fd);
    // Reading stops at end of file, on a read error, or once at least maxTokenFileSize bytes are
    // held. Only a negative last read is an error, so a larger file is cut, not refused.
    if (got < 0) {
        error = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    std::istringstream lines(text);
    // Trimmed like standard input; a file whose first line is empty gives no token.
    token = firstLine(lines);
    if (token.empty()) {
        error = name + " gave no token";
        return false;
    }
    return true;
}

} // namespace ZYN
