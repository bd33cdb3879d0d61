/*
 * Checks that RunnerMessages turns exit codes, causes and error records into sentences for a
 * person. describe handles both a bare ExitInfo and a record. watchLine puts "error" and an item's
 * path before that text. stopCause picks, from a list of records, the one that ends a sync, if
 * there is one. Each case compares the exact text and also checks that no enumeration name leaks
 * into it.
 */
#include "runnermessages.h"

#include <gtest/gtest.h>

namespace ZYN {
namespace {

// The same code can give different text by cause, as the two network errors show; the RateLimited
// case has no cause at all.
TEST(RunnerMessagesTest, AFailureReadsAsWords) {
    const struct {
            ExitInfo fault;
            std::string text;
    } cases[] = {
            {ExitInfo(ExitCode::NetworkError, ExitCause::NetworkTimeout), "the service could not be reached (no answer in time)"},
            {ExitInfo(ExitCode::NetworkError, ExitCause::SocketsDefuncted),
             "the service could not be reached; check the network, the proxy and the service address"},
            {ExitInfo(ExitCode::InvalidToken, ExitCause::LoginError),
             "the service refused the refresh token (revoked or expired); sign in again and give the new token"},
            {ExitInfo(ExitCode::BackError, ExitCause::HttpErrForbidden), "the service refused access (forbidden)"},
            {ExitInfo(ExitCode::BackError, ExitCause::DriveAccessError), "the user no longer has access to the drive"},
            {ExitInfo(ExitCode::BackError, ExitCause::Http5xx), "the service failed to answer (server error)"},
            {ExitInfo(ExitCode::BackError, ExitCause::ApiErr), "the service answered with an error"},
            {ExitInfo(ExitCode::RateLimited), "the service asked to slow down (too many requests)"},
            {ExitInfo(ExitCode::DataError, ExitCause::MissingReplyData), "the service's answer could not be read"},
            {ExitInfo(ExitCode::DbError, ExitCause::DbAccessError), "the settings or sync database could not be read or written"},
            {ExitInfo(ExitCode::SystemError, ExitCause::NotEnoughDiskSpace),
             "the local disk is nearly full (the sync keeps some space free); free some space and start it again"},
            {ExitInfo(ExitCode::LogicError, ExitCause::Unknown), "an unexpected internal error; see the log"},
    };
    for (const auto &c : cases) {
        const std::string text = RunnerMessages::describe(c.fault);
        // toString of the fault names the failing case in the test output.
        EXPECT_EQ(text, c.text) << toString(c.fault);
        // Neither the raw result nor the enumeration names reach a person.
        EXPECT_EQ(text.find("ExitInfo"), std::string::npos) << text;
        // Only the code's name is checked here; the item test below checks the cause's name.
        EXPECT_EQ(text.find(toString(c.fault.code())), std::string::npos) << text;
    }
}

// A record of one item says in words what happened to it; a rescue says where the item went.
TEST(RunnerMessagesTest, AnItemRecordSaysWhatHappenedInWords) {
    // Every record is a file at dir/a.txt, and only code, cause, cancel type and rescue
    // destination vary, so watchLine's prefix is the same in each case.
    const auto record = [](ExitCode code, ExitCause cause, CancelType cancel = CancelType::None,
                           const SyncPath &destination = {}) {
        return Error(1, "l1", "", NodeType::File, "dir/a.txt", ConflictType::None, InconsistencyType::None, cancel, destination,
                     code, cause);
    };
    const struct {
            Error record;
            std::string text;
    } cases[] = {
            {record(ExitCode::DataError, ExitCause::FileRescued, CancelType::FileRescued, "Zyndro Rescue Folder/a.txt"),
             "changed here while it was deleted at the service: kept in the rescue folder as Zyndro Rescue Folder/a.txt"},
            {record(ExitCode::DataError, ExitCause::NameClash, CancelType::TmpBlacklisted),
             "another item in the folder has the same name: kept out of the sync for a while"},
            {record(ExitCode::DataError, ExitCause::FileExists),
             "an item of that name already exists on the other side: kept out of the sync for a while"},
            {record(ExitCode::SystemError, ExitCause::FileAccessError),
             "the item cannot be read or written here: kept out of the sync for a while"},
            {record(ExitCode::DataError, ExitCause::ExcludedByTemplate, CancelType::ExcludedByTemplate),
             "the item matches an exclusion template: not synced"},
            {record(ExitCode::DataError, ExitCause::PathTooLong), "the item's path is too long for this system: not synced"},
            {record(ExitCode::BackError, ExitCause::HttpErrForbidden), "the service refused access (forbidden)"},
    };
    for (const auto &c : cases) {
        const std::string text = RunnerMessages::describe(c.record);
        EXPECT_EQ(text, c.text) << toString(c.record.exitCause());
        EXPECT_EQ(text.find(toString(c.record.exitCause())), std::string::npos) << text;
        // The watch line is "error", the item's path, a colon, and the same text describe gives.
        EXPECT_EQ(RunnerMessages::watchLine(c.record), "error dir/a.txt: " + c.text);
    }
    // The same cause in a worker's record is about the sync, not an item.
    EXPECT_EQ(RunnerMessages::describe(Error(1, "executor", ExitCode::SystemError, ExitCause::FileAccessError)),
              "the system refused an operation; see the log");
}

TEST(RunnerMessagesTest, TheStopCauseIsTheRecordThatEndsTheSync) {
    // This is an item record, built with a path. The other three use the shorter constructor of a
    // worker name, a code and a cause, which makes them records about the sync.
    const Error fileError(1, "", "", NodeType::File, "a.txt", ConflictType::None, InconsistencyType::None, CancelType::None, "",
                          ExitCode::SystemError, ExitCause::FileAccessError);
    // In the last check this record comes after the database error, yet its text is the one
    // chosen.
    const Error tokenError(1, "remote observer", ExitCode::InvalidToken, ExitCause::Unknown);
    const Error dbError(1, "sync", ExitCode::DbError, ExitCause::DbAccessError);
    const Error diskError(1, "Executor", ExitCode::SystemError, ExitCause::NotEnoughDiskSpace);

    // An empty list has no stop cause.
    EXPECT_FALSE(RunnerMessages::stopCause({}));
    EXPECT_FALSE(RunnerMessages::stopCause({fileError})) << "an item's error does not stop a sync";
    // The database error gives the cause even though it comes after the item error.
    EXPECT_EQ(RunnerMessages::stopCause({fileError, dbError}), "the settings or sync database could not be read or written");
    EXPECT_EQ(RunnerMessages::stopCause({fileError, diskError}),
              "the local disk is nearly full (the sync keeps some space free); free some space and start it again");
    // A refused token explains the errors the other workers recorded after it.
    EXPECT_EQ(RunnerMessages::stopCause({dbError, tokenError}),
              "the service refused the refresh token (revoked or expired); sign in again and give the new token");
}

} // namespace
} // namespace ZYN
