/*
 * Tests ExitInfo (success rule, integer form, text forms and recorded source location), the
 * fallback texts that enum printing uses for values with no name, and the fixed integers of
 * ExitCause. Each test compares results with literals, mostly through tables of cases.
 */
#include "libcommon/utility/types.h"

#include <gtest/gtest.h>

namespace ZYN {

// In these cases, only Ok and TokenRefreshed convert to true. The integer form is a distinct fixed
// number for each code and cause pair. A default-constructed ExitInfo is false.
TEST(ExitInfoTest, SuccessRuleAndNumericForm) {
    struct Case {
            ExitCode code;
            ExitCause cause;
            bool success;
            int number;
    };
    const Case cases[] = {
            {ExitCode::Ok, ExitCause::Unknown, true, 0},
            {ExitCode::TokenRefreshed, ExitCause::Unknown, true, 1000},
            {ExitCode::SystemError, ExitCause::FileAccessError, false, 717},
            {ExitCode::DbError, ExitCause::DbEntryNotFound, false, 503},
            {ExitCode::UpdateFailed, ExitCause::MissingReplyData, false, 1753},
    };
    for (const auto &c : cases) {
        const ExitInfo info(c.code, c.cause);
        EXPECT_EQ(static_cast<bool>(info), c.success) << toString(c.code);
        EXPECT_EQ(static_cast<int>(info), c.number) << toString(c.code);
    }
    EXPECT_FALSE(ExitInfo());
}

TEST(ExitInfoTest, TextForms) {
    // A default ExitInfo carries no location, printed as "(:0)". toStringWithCode prints no
    // location and appends the integer instead.
    EXPECT_EQ(toString(ExitInfo()), "ExitInfo{Unknown-Unknown from (:0)}");
    EXPECT_EQ(toStringWithCode(ExitInfo(ExitCode::Ok)), "ExitInfo{Ok-Unknown}(0)");

    const ExitInfo refreshed(ExitCode::TokenRefreshed);
    // Built here with no explicit location, the info records this file as its origin.
    EXPECT_TRUE(toString(refreshed).starts_with("ExitInfo{TokenRefreshed-Unknown from (testtypes.cpp:"));

    const ExitInfo weird(static_cast<ExitCode>(99));
    // An out-of-range code prints the shared fallback text in place of its name.
    EXPECT_TRUE(toString(weird).starts_with("ExitInfo{No conversion to string available-Unknown from ("));

    const ExitInfo located(ExitCode::SystemError, ExitCause::FileAccessError,
                           SourceLocation(123, "C:\\src\\dir/sub\\iohelper.cpp",
                                          "bool ZYN::IoHelper::getItemType(const std::filesystem::path&, ZYN::ItemType&)"));
    // Only the part after the last '/' or '\\' of the file path is kept, and the full signature is
    // reduced to the bare method name in brackets.
    EXPECT_EQ(toString(located), "ExitInfo{SystemError-FileAccessError from (iohelper.cpp:123[getItemType])}");
}

TEST(ExitInfoTest, LocationIsTheCallSite) {
    // The constructor call inside the lambda is the recorded site. If fileName held no '/', rfind
    // would give npos and npos + 1 = 0, so the whole name would be compared.
    const auto make = []() { return ExitInfo(ExitCode::DataError); };
    const auto info = make();
    EXPECT_EQ(std::string(info.srcLoc().fileName()).substr(std::string(info.srcLoc().fileName()).rfind('/') + 1),
              "testtypes.cpp");
    EXPECT_GT(info.srcLoc().line(), 0u);
}

TEST(EnumTextTest, FallbacksAndSpecialTexts) {
    EXPECT_EQ(toString(OperationType::MoveEdit), "MoveEdit");
    // Values with no enumerator, and some enumerators such as WhiteList, print noConversionText.
    EXPECT_EQ(toString(static_cast<OperationType>(3)), noConversionText);
    EXPECT_EQ(toString(static_cast<OperationType>(12)), noConversionText);
    EXPECT_EQ(toString(static_cast<InconsistencyType>(64)), noConversionText);
    EXPECT_EQ(toString(static_cast<InconsistencyType>(3)), noConversionText);
    EXPECT_EQ(toString(SignalType::Segv), "SIGSEGV");
    EXPECT_EQ(toString(static_cast<SignalType>(1)), noConversionText);
    EXPECT_EQ(toString(SyncNodeType::WhiteList), noConversionText);
    EXPECT_EQ(toString(SyncNodeType::TmpLocalBlacklist), "TmpLocalBlacklist");
    // toStringWithCode appends the integer in parentheses, even for fallback and negative values.
    EXPECT_EQ(toStringWithCode(SyncNodeType::WhiteList), "No conversion to string available(2)");
    EXPECT_EQ(toStringWithCode(static_cast<ReplicaSide>(-1)), "No conversion to string available(-1)");
    EXPECT_EQ(toStringWithCode(ReplicaSide::Remote), "Remote(2)");
    EXPECT_EQ(toString(SyncStep::Propagation2), "Propagation2 (Executor)");
    EXPECT_EQ(toString(SyncStep::Done), "Done");
    EXPECT_EQ(toString(ExitCause::MissingReplyData), "MissingReplyData");
    // The integers are fixed.
    EXPECT_EQ(toInt(ExitCause::NotFound), 39);
    EXPECT_EQ(toInt(ExitCause::OperationCanceled), 42);
    // Stored in error records: the causes added later keep their numbers and have their names.
    const struct {
            ExitCause cause;
            int number;
            const char *text;
    } added[] = {{ExitCause::RemoteSyncDirNotFound, 54, "RemoteSyncDirNotFound"},
                 {ExitCause::LinkNotPlaceable, 55, "LinkNotPlaceable"},
                 {ExitCause::ReadOnlyFileSystem, 56, "ReadOnlyFileSystem"},
                 {ExitCause::FolderNotWritable, 57, "FolderNotWritable"},
                 {ExitCause::FileRescued, 58, "FileRescued"},
                 {ExitCause::NameClash, 59, "NameClash"},
                 {ExitCause::ExcludedByTemplate, 60, "ExcludedByTemplate"},
                 {ExitCause::PathTooLong, 61, "PathTooLong"}};
    for (const auto &c : added) {
        EXPECT_EQ(toInt(c.cause), c.number) << c.text;
        EXPECT_EQ(toString(c.cause), c.text);
    }
}

} // namespace ZYN
