#pragma once

#include "libcommon/utility/types.h"

#include <chrono>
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
        // Read from standard input when given as "-", so that it need not appear in the process list.
        std::string refreshToken;
        // Empty: the drive's root folder.
        NodeId remoteFolderId;
        Mode mode = Mode::UntilIdle;
        // Until-idle only; nothing means no limit.
        std::optional<std::chrono::seconds> timeout;

        static constexpr const char *usage =
                "usage: zyndro_sync_runner --data DIR --local PATH --drive-id N --user-id N --refresh-token T\n"
                "           [--remote-folder-id ID] (--until-idle [--timeout S] | --watch)\n"
                "  --data DIR            settings and sync databases, and the log; prepared on the first run, reused after\n"
                "  --local PATH          the local folder to sync (created when missing)\n"
                "  --refresh-token T     the user's refresh token; \"-\" reads it from standard input\n"
                "  --remote-folder-id ID the remote folder to sync (default: the drive's root folder)\n"
                "  --until-idle          sync until a whole cycle finds nothing to do, print one JSON line and exit:\n"
                "                        0 idle without errors, 3 idle with error records, 1 failure or time-out\n"
                "  --watch               sync until SIGINT or SIGTERM, one line per completed item\n"
                "environment: ZYNDRO_API_URL, ZYNDRO_DRIVE_API_URL, ZYNDRO_NOTIFY_API_URL, ZYNDRO_LOGIN_URL, ZYNDRO_CA_FILE\n";

        // The options of args (the program name excluded); nothing, with the reason in error, when they do not
        // make one valid run. A refresh token of "-" is kept as it stands: readRefreshTokenFromStdin replaces it.
        [[nodiscard]] static std::optional<RunnerOptions> parse(const std::vector<std::string> &args, std::string &error);
        // True for --help or -h anywhere.
        static bool asksForHelp(const std::vector<std::string> &args);
        // Replaces a "-" token by the first line of standard input; false, with the reason, when it is empty.
        [[nodiscard]] bool readRefreshTokenFromStdin(std::string &error);
};

} // namespace ZYN
