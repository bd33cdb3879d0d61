/*
 * Checks mergeExitInfoByPriority, which may replace a destination ExitInfo with a candidate
 * according to an ordered list of exit codes. Each case states whether the destination must end up
 * equal to the candidate, in code, cause and source location, or stay as it was.
 */
#include "libcommonserver/db/resultpriority.h"

#include <gtest/gtest.h>

namespace ZYN::test {

namespace {

// Two distinct source locations, so the checks can tell which ExitInfo survived from its line,
// file and function name.
constexpr SourceLocation firstLoc(10, "first.cpp", "first");
constexpr SourceLocation secondLoc(20, "second.cpp", "second");

struct MergeCase {
        const char *name;
        std::vector<ExitCode> priorityList;
        ExitInfo destination;
        ExitInfo candidate;
        bool replaced;
};

} // namespace

class MergeExitInfoTest : public testing::TestWithParam<MergeCase> {};

// The expected value is the candidate when replaced is set and the untouched destination
// otherwise. All five fields must match it.
TEST_P(MergeExitInfoTest, KeepsTheHighestPriorityFirstFailure) {
    const MergeCase &param = GetParam();
    ExitInfo destination = param.destination;
    mergeExitInfoByPriority(destination, param.candidate, param.priorityList);

    const ExitInfo &expected = param.replaced ? param.candidate : param.destination;
    EXPECT_EQ(destination.code(), expected.code());
    EXPECT_EQ(destination.cause(), expected.cause());
    EXPECT_EQ(destination.srcLoc().line(), expected.srcLoc().line());
    EXPECT_STREQ(destination.srcLoc().fileName(), expected.srcLoc().fileName());
    EXPECT_STREQ(destination.srcLoc().rawFunctionName(), expected.srcLoc().rawFunctionName());
}

// Taken together, the cases show the rules. A code earlier in the list wins, and a code absent
// from the list never replaces. With equal codes the first is kept, Ok gives way to any listed
// code, and an empty list replaces nothing. For a repeated code only its first position counts: in
// the last case DataError sits at index 0 and beats SystemError at index 1.
INSTANTIATE_TEST_SUITE_P(
        Cases, MergeExitInfoTest,
        testing::Values(
                MergeCase{"OkReplacedByListedFailure",
                          {ExitCode::SystemError},
                          ExitInfo(ExitCode::Ok, firstLoc),
                          ExitInfo(ExitCode::SystemError, ExitCause::SyncDirAccessError, secondLoc),
                          true},
                MergeCase{"UnlistedFailureIgnored",
                          {ExitCode::SystemError},
                          ExitInfo(ExitCode::Ok, firstLoc),
                          ExitInfo(ExitCode::DbError, ExitCause::Unknown, secondLoc),
                          false},
                MergeCase{"FirstOfEqualCodesKept",
                          {ExitCode::SystemError},
                          ExitInfo(ExitCode::SystemError, ExitCause::SyncDirAccessError, firstLoc),
                          ExitInfo(ExitCode::SystemError, ExitCause::NotEnoughDiskSpace, secondLoc),
                          false},
                MergeCase{"HigherPriorityReplaces",
                          {ExitCode::SystemError, ExitCode::DataError},
                          ExitInfo(ExitCode::DataError, ExitCause::Unknown, firstLoc),
                          ExitInfo(ExitCode::SystemError, ExitCause::Unknown, secondLoc),
                          true},
                MergeCase{"LowerPriorityIgnored",
                          {ExitCode::SystemError, ExitCode::DataError},
                          ExitInfo(ExitCode::SystemError, ExitCause::Unknown, firstLoc),
                          ExitInfo(ExitCode::DataError, ExitCause::Unknown, secondLoc),
                          false},
                MergeCase{"SecondListedReplacesOk",
                          {ExitCode::SystemError, ExitCode::DataError},
                          ExitInfo(ExitCode::Ok, firstLoc),
                          ExitInfo(ExitCode::DataError, ExitCause::Unknown, secondLoc),
                          true},
                MergeCase{"NeitherListed",
                          {ExitCode::SystemError},
                          ExitInfo(ExitCode::NetworkError, ExitCause::Unknown, firstLoc),
                          ExitInfo(ExitCode::DbError, ExitCause::Unknown, secondLoc),
                          false},
                MergeCase{"EmptyList", {}, ExitInfo(ExitCode::Ok, firstLoc), ExitInfo(ExitCode::SystemError, secondLoc), false},
                MergeCase{"FirstPositionOfRepeatedCodeCounts",
                          {ExitCode::DataError, ExitCode::SystemError, ExitCode::DataError},
                          ExitInfo(ExitCode::SystemError, ExitCause::Unknown, firstLoc),
                          ExitInfo(ExitCode::DataError, ExitCause::Unknown, secondLoc),
                          true}),
        [](const auto &info) { return std::string(info.param.name); });

} // namespace ZYN::test
