#pragma once

#include "libcommon/utility/types.h"

#include <chrono>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace ZYN {

// The command line of the sync runner, checked as a whole. A plain value.
struct RunnerOptions {
        enum class Mode { UntilIdle, Watch };

        SyncPath dataDir;
        SyncPath localPath;
        int driveId = 0;
        int userId = 0;
        // "-" (read from standard input) until readRefreshToken replaces it; never taken from the command line,
        // where every local user could read it in /proc/<pid>/cmdline.
        std::string refreshToken;
        // Where the token is read from instead of standard input; empty for standard input.
        SyncPath refreshTokenFile;
        // Empty: the drive's root folder.
        NodeId remoteFolderId;
        Mode mode = Mode::UntilIdle;
        // Until-idle only; nothing means no limit.
        std::optional<std::chrono::seconds> timeout;

        static constexpr const char *usage =
                "usage: zyndro_sync_runner --data DIR --local PATH --drive-id N --user-id N (--refresh-token - | "
                "--refresh-token-file F)\n"
                "           [--remote-folder-id ID] (--until-idle [--timeout S] | --watch)\n"
                "  --data DIR            settings and sync databases, and the log; prepared on the first run, reused after\n"
                "  --local PATH          the local folder to sync (created when missing); it may neither hold DIR, the\n"
                "                        keyring, the cache or temporary folders, nor lie inside DIR; one runner per folder\n"
                "  --drive-id N          the service's number of the drive to sync\n"
                "  --user-id N           the service's id of the user whose refresh token is given; the user must be a\n"
                "                        member of the drive\n"
                "  --refresh-token -     reads the user's refresh token from standard input (a literal token is refused)\n"
                "  --refresh-token-file F reads it from F, a file of yours that group and others may not access (chmod 600)\n"
                "  --remote-folder-id ID the remote folder to sync (default: the drive's root folder)\n"
                "  --until-idle          sync until a whole cycle finds nothing to do, print one JSON line and exit:\n"
                "                        0 idle without errors, 3 idle with error records, 1 failure or time-out\n"
                "  --timeout S           with --until-idle: give up after S seconds if the sync is not idle by then\n"
                "                        (exit 1, result \"timeout\"); default: wait as long as it takes\n"
                "  --watch               sync until SIGINT or SIGTERM (exit 0), one line per completed item on standard\n"
                "                        output (the side it changed, what, the path, how it ended); a sync that stops\n"
                "                        by itself (a revoked token, a nearly full disk) prints its cause and exits 1;\n"
                "                        a service out of reach is told when it goes and when it comes back\n"
                "environment: ZYNDRO_API_URL, ZYNDRO_DRIVE_API_URL, ZYNDRO_NOTIFY_API_URL, ZYNDRO_LOGIN_URL, ZYNDRO_CA_FILE\n";

        // The options of args (the program name excluded); nothing, with the reason in error, when they do not
        // make one valid run. The token itself is not read here: readRefreshToken does it.
        [[nodiscard]] static std::optional<RunnerOptions> parse(const std::vector<std::string> &args, std::string &error);
        // True for --help or -h anywhere.
        static bool asksForHelp(const std::vector<std::string> &args);
        // Reads the token from the file, or else from the first line of input; false, with the reason, when the
        // file is open to other users or no token is found.
        [[nodiscard]] bool readRefreshToken(std::istream &input, std::string &error);
        // The first line of a private token file: a regular file of this user, with no group or other permission
        // bits for reading or writing; false, with the reason naming the file, otherwise.
        [[nodiscard]] static bool readTokenFile(const SyncPath &path, std::string &token, std::string &error);
};

} // namespace ZYN
