/*
 * Turns the engine's results and error records into sentences for a person, without enumeration
 * names. describe of a result picks its words from the exit code, and for a few codes also from
 * the cause. describe of a record first tries the per-item table for node-level records, then
 * falls back to the result's words. watchLine puts the item's path in front of those words.
 * stopCause scans a sync's records for one that ends it for good. Everything is a lookup over
 * constant tables and switches, with no state.
 */
#include "runnermessages.h"

namespace ZYN::RunnerMessages {

namespace {

// The causes of a service's error that have words of their own; any other gets the generic words.
struct CauseText {
        ExitCause cause;
        const char *text;
};
// A cause missing here, such as a BackError with NetworkTimeout, gets the generic words of
// describeBackError. The two unreadable-answer causes share their words with ExitCode::DataError.
constexpr CauseText backErrorTexts[] = {
        {ExitCause::HttpErrForbidden, "the service refused access (forbidden)"},
        {ExitCause::DriveAccessError, "the user no longer has access to the drive"},
        {ExitCause::DriveMaintenance, "the drive is under maintenance at the service"},
        {ExitCause::DriveNotRenew, "the drive's subscription has ended"},
        {ExitCause::DriveAsleep, "the drive is asleep at the service; try again in a moment"},
        {ExitCause::DriveWakingUp, "the drive is asleep at the service; try again in a moment"},
        {ExitCause::NotFound, "the service does not know the item asked for"},
        {ExitCause::QuotaExceeded, "the drive is full"},
        {ExitCause::Http5xx, "the service failed to answer (server error)"},
        {ExitCause::RedirectionError, "the service redirected the request where it may not go"},
        {ExitCause::FullListParsingError, "the service's answer could not be read"},
        {ExitCause::MissingReplyData, "the service's answer could not be read"},
};

// What happened to one item, whatever the result class: these causes tell it on their own.
constexpr CauseText itemTexts[] = {
        {ExitCause::FileRescued, "changed here while it was deleted at the service: kept in the rescue folder"},
        {ExitCause::NameClash, "another item in the folder has the same name: kept out of the sync for a while"},
        {ExitCause::FileExists, "an item of that name already exists on the other side: kept out of the sync for a while"},
        {ExitCause::DirExists, "a folder of that name already exists on the other side: kept out of the sync for a while"},
        {ExitCause::FileAccessError, "the item cannot be read or written here: kept out of the sync for a while"},
        {ExitCause::ExcludedByTemplate, "the item matches an exclusion template: not synced"},
        {ExitCause::PathTooLong, "the item's path is too long for this system: not synced"},
        {ExitCause::InvalidName, "the item's name is not allowed here: kept out of the sync for a while"},
        {ExitCause::InvalidDestination, "the item cannot be created in that folder: not synced"},
        {ExitCause::LinkNotPlaceable, "the link has no form on this system (a junction, or a hard link out of the sync)"},
        {ExitCause::FileTooBig, "the file is too large for the service: kept out of the sync for a while"},
        {ExitCause::FileLocked, "the item is locked at the service: tried again later"},
};

// Linear scan: QuotaExceeded gives "the drive is full", and a cause not in the table gives the
// generic sentence below.
std::string describeBackError(ExitCause cause) {
    for (const auto &entry : backErrorTexts) {
        if (entry.cause == cause) return entry.text;
    }
    return "the service answered with an error";
}

} // namespace

// Only NetworkError and SystemError look at the cause. BackError hands it wholly to the cause
// table, and every other code has one sentence whatever its cause.
std::string describe(const ExitInfo &result) {
    switch (result.code()) {
        case ExitCode::Ok:
        case ExitCode::TokenRefreshed:
            return "no error";
        case ExitCode::NetworkError:
            if (result.cause() == ExitCause::NetworkTimeout) return "the service could not be reached (no answer in time)";
            return "the service could not be reached; check the network, the proxy and the service address";
        case ExitCode::InvalidToken:
            return "the service refused the refresh token (revoked or expired); sign in again and give the new token";
        case ExitCode::BackError:
            return describeBackError(result.cause());
        case ExitCode::RateLimited:
            return "the service asked to slow down (too many requests)";
        case ExitCode::DataError:
            return "the service's answer could not be read";
        case ExitCode::DbError:
            return "the settings or sync database could not be read or written";
        case ExitCode::SystemError:
            if (result.cause() == ExitCause::NotEnoughDiskSpace)
                return "the local disk is nearly full (the sync keeps some space free); free some space and start it again";
            if (result.cause() == ExitCause::SyncDirDoesntExist) return "the local folder no longer exists";
            if (result.cause() == ExitCause::SyncDirAccessError) return "the local folder cannot be read or written";
            return "the system refused an operation; see the log";
        case ExitCode::InvalidSync:
            return "the sync's settings do not describe a valid sync";
        case ExitCode::UpdateRequired:
            return "the service requires a newer version of the program";
        case ExitCode::OperationCanceled:
            return "the operation was cancelled";
        case ExitCode::Unknown:
        case ExitCode::FatalError:
        case ExitCode::LogicError:
        case ExitCode::InvalidOperation:
        case ExitCode::LogUploadFailed:
        case ExitCode::UpdateFailed:
            return "an unexpected internal error; see the log";
    }
    // Reached only by a code value that matches none of the cases, such as one cast from an
    // integer outside the enumeration.
    return "an unexpected internal error; see the log";
}

std::string describe(const Error &record) {
    // A worker's or the server's record is about the whole sync: its words are those of the result.
    for (const auto &entry : itemTexts) {
        // A record that is not at node level skips every row, so even an item cause such as
        // NameClash on a sync-level record gets the words of its code and cause.
        if (record.level() != ErrorLevel::Node || entry.cause != record.exitCause()) continue;
        std::string text = entry.text;
        // Only a rescue adds where the item went, and only when a destination was recorded:
        // /d/rescue/a.txt gives "...kept in the rescue folder as /d/rescue/a.txt".
        if (record.exitCause() == ExitCause::FileRescued && !record.destinationPath().empty())
            text += " as " + record.destinationPath().string();
        return text;
    }
    return describe(ExitInfo(record.exitCode(), record.exitCause()));
}

std::string watchLine(const Error &record) {
    // With no path the line reads "error: <words>". With path docs/a.txt and a node-level
    // NameClash it reads "error docs/a.txt: another item in the folder has the same name: ...".
    const std::string path = record.path().empty() ? std::string() : " " + record.path().string();
    return "error" + path + ": " + describe(record);
}

std::optional<std::string> stopCause(const std::vector<Error> &errors) {
    // A refused token explains everything after it: it wins over what the other workers recorded.
    for (const Error &error : errors) {
        if (error.exitCode() == ExitCode::InvalidToken) return describe(ExitInfo(error.exitCode(), error.exitCause()));
    }
    // Second pass: the first record, in vector order, whose code, or code and cause, is listed.
    // SystemError and BackError count only with the cause shown, so a SystemError for a missing
    // sync folder is no stop cause here.
    for (const Error &error : errors) {
        if (error.exitCode() == ExitCode::DbError || error.exitCode() == ExitCode::InvalidSync ||
            (error.exitCode() == ExitCode::SystemError && error.exitCause() == ExitCause::NotEnoughDiskSpace) ||
            error.exitCode() == ExitCode::UpdateRequired ||
            (error.exitCode() == ExitCode::BackError && error.exitCause() == ExitCause::DriveAccessError))
            return describe(ExitInfo(error.exitCode(), error.exitCause()));
    }
    // Neither pass matched, for instance on an empty vector or on records with codes such as
    // NetworkError or RateLimited.
    return std::nullopt;
}

} // namespace ZYN::RunnerMessages
