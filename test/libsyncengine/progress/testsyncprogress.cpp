/*
 * Checks that SyncProgress::toDynamicStruct writes exactly five entries, each under its field name
 * and typed as Poco::Int64. The sizes use values past 32 bits, such as 5<<32 and (9<<32)+1, so any
 * narrowing on the way would change them.
 */
#include "libsyncengine/progress/syncprogress.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ZYN::test {
namespace {

// The client reads each field under its name, as a 64-bit integer: sizes past 4 GiB arrive whole.
TEST(SyncProgressTest, EachFieldTravelsUnderItsNameAsA64BitInteger) {
    // Constructor arguments in order: currentFile, totalFiles, completedSize, totalSize,
    // estimatedRemainingTime.
    const SyncProgress progress{3, 7, int64_t{5} << 32, (int64_t{9} << 32) + 1, 90'000};
    Poco::DynamicStruct dstruct;
    progress.toDynamicStruct(dstruct);

    const std::vector<std::pair<std::string, int64_t>> expected = {{"currentFile", 3},
                                                                   {"totalFiles", 7},
                                                                   {"completedSize", int64_t{5} << 32},
                                                                   {"totalSize", (int64_t{9} << 32) + 1},
                                                                   {"estimatedRemainingTime", 90'000}};
    // Equal sizes plus the per-key checks rule out any extra entry.
    EXPECT_EQ(dstruct.size(), expected.size());
    for (const auto &[key, value] : expected) {
        ASSERT_TRUE(dstruct.contains(key)) << key;
        EXPECT_TRUE(dstruct[key].type() == typeid(Poco::Int64)) << key;
        EXPECT_EQ(dstruct[key].extract<Poco::Int64>(), value) << key;
    }
}

} // namespace
} // namespace ZYN::test
