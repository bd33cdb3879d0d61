/*
 * Checks how IoHelper operations answer for paths that cannot name an existing item. A table of
 * bad paths is crossed with a table of operations. Each operation is wrapped in a lambda that
 * turns its call into an Outcome of a boolean and an IoError, so the main test can judge every
 * pair by the same two rules. For a missing item every operation must return true with
 * NoSuchFileOrDirectory. For the too-long name each operation gives its own expected result and
 * error. Separate tests cover the existence check, deletion and directory creation.
 */
#include "iotestutils.h"
#include "libcommonserver/io/iohelper.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <functional>

// How every operation answers for paths that cannot name an existing item.

namespace ZYN {

namespace {

// The common answer of one wrapped call: the boolean the helper returned, or for some operations
// whether its error counts as expected, plus the IoError it reported.
struct Outcome {
        bool result;
        IoError ioError;
};

// One kind of unusable path, built under the test's temporary folder. Its expectedError also
// chooses which branch of the main test's checks applies.
struct BadPath {
        const char *name;
        std::function<SyncPath(const SyncPath &root)> make;
        IoError expectedError;
};

// "not a directory" only runs through a regular file because each test writes root/"file" before
// using these paths. The 300-character single component is the one case expected to give
// FileNameTooLong.
const BadPath badPaths[] = {
        {"missing item", [](const SyncPath &root) { return root / "missing"; }, IoError::NoSuchFileOrDirectory},
        {"missing parent", [](const SyncPath &root) { return root / "missing" / "item"; }, IoError::NoSuchFileOrDirectory},
        {"not a directory", [](const SyncPath &root) { return root / "file" / "item"; }, IoError::NoSuchFileOrDirectory},
        {"name too long", [](const SyncPath &root) { return root / std::string(300, 'n'); }, IoError::FileNameTooLong},
};

// Gets a second path, the temporary root, so that move and copy can be given a destination beside
// the bad path.
struct Operation {
        const char *name;
        std::function<Outcome(const SyncPath &path, const SyncPath &root)> run;
        // What a name that is too long gives; a missing item always gives true with NoSuchFileOrDirectory.
        bool tooLongResult;
        // Only setFileDates overrides this default.
        IoError tooLongError = IoError::FileNameTooLong;
};

// Several lambdas seed their output arguments with non-default values and then check them, so a
// helper that leaves outputs untouched on failure is caught as well.
const Operation operations[] = {
        {"getFileStat",
         [](const SyncPath &path, const SyncPath &) {
             FileStat stat;
             // Starting at Unknown means any other value was written by the helper.
             IoError e = IoError::Unknown;
             const bool r = IoHelper::getFileStat(path, &stat, e);
             return Outcome{r, e};
         },
         true},
        {"getItemType",
         [](const SyncPath &path, const SyncPath &) {
             ItemType type;
             const bool r = IoHelper::getItemType(path, type);
             // A failed lookup must leave the node type Unknown, and the error is taken from
             // type.ioError rather than from a separate argument.
             EXPECT_EQ(type.nodeType, NodeType::Unknown);
             return Outcome{r, type.ioError};
         },
         false},
        {"getFileSize",
         [](const SyncPath &path, const SyncPath &) {
             // The size starts at 1, so the check for 0 proves the helper cleared it.
             uint64_t size = 1;
             IoError e = IoError::Unknown;
             const bool r = IoHelper::getFileSize(path, size, e);
             EXPECT_EQ(size, 0u);
             return Outcome{r, e};
         },
         false},
        {"getRights",
         [](const SyncPath &path, const SyncPath &) {
             // All three flags start true, so each must have been set to false.
             bool read = true, write = true, exec = true;
             IoError e = IoError::Unknown;
             const bool r = IoHelper::getRights(path, read, write, exec, e);
             EXPECT_FALSE(read || write || exec);
             return Outcome{r, e};
         },
         false},
        {"checkIfFileChanged",
         [](const SyncPath &path, const SyncPath &) {
             bool changed = true;
             IoError e = IoError::Unknown;
             // A missing file must not be reported as changed.
             const bool r = IoHelper::checkIfFileChanged(path, 0, 0, 0, changed, e);
             EXPECT_FALSE(changed);
             return Outcome{r, e};
         },
         false},
        {"directoryIterator",
         [](const SyncPath &path, const SyncPath &) {
             IoHelper::DirectoryIterator it;
             IoError e = IoError::Unknown;
             const bool r = IoHelper::getDirectoryIterator(path, true, e, it);
             // A failed opening is reported by the result here, whatever the error.
             return Outcome{r || IoHelper::isExpectedError(e), e};
         },
         false},
        {"openFile",
         [](const SyncPath &path, const SyncPath &) {
             std::ifstream file;
             IoError e = IoError::Unknown;
             const bool r = IoHelper::openFile(path, file, e);
             // The stream must not be left open when the path names nothing.
             EXPECT_FALSE(file.is_open());
             return Outcome{r, e};
         },
         false},
        {"moveItem (as source)",
         [](const SyncPath &path, const SyncPath &root) {
             // The destination under root does not exist either. The failure comes from the
             // missing source, and it is folded into the result as for the directory iterator.
             IoError e = IoError::Unknown;
             const bool r = IoHelper::moveItem(path, root / "destination", e);
             return Outcome{r || IoHelper::isExpectedError(e), e};
         },
         false},
        {"copyFileOrDirectory (as source)",
         [](const SyncPath &path, const SyncPath &root) {
             IoError e = IoError::Unknown;
             const bool r = IoHelper::copyFileOrDirectory(path, root / "destination", e);
             return Outcome{r || IoHelper::isExpectedError(e), e};
         },
         false},
        {"setFileDates",
         [](const SyncPath &path, const SyncPath &) {
             // setFileDates returns only an IoError, so the Outcome's result is whether
             // isExpectedError accepts that error. For the too-long name this gives false with
             // Unknown, which is what the row's last two fields expect.
             const IoError e = IoHelper::setFileDates(path, 0, 1000, false);
             return Outcome{IoHelper::isExpectedError(e), e};
         },
         false, IoError::Unknown}, // its results are only AccessDenied, NoSuchFileOrDirectory and Unknown
};

} // namespace

// Every bad path is tried with every operation, and SCOPED_TRACE names the pair in any failure
// message.
TEST(MissingPathsTest, EveryOperationReportsMissingItemsAsAnOutcome) {
    const test::TempDir dir;
    test::writeFile(dir.path() / "file");
    for (const auto &bad : badPaths) {
        const SyncPath path = bad.make(dir.path());
        for (const auto &operation : operations) {
            SCOPED_TRACE(std::string(operation.name) + " / " + bad.name);
            const Outcome outcome = operation.run(path, dir.path());
            // For a missing item, every operation must report absence as a normal result. For the
            // too-long name the row decides: for example, getFileStat expects true with
            // FileNameTooLong, and getItemType expects false with FileNameTooLong.
            if (bad.expectedError == IoError::NoSuchFileOrDirectory) {
                EXPECT_TRUE(outcome.result);
                EXPECT_EQ(outcome.ioError, IoError::NoSuchFileOrDirectory);
            } else {
                EXPECT_EQ(outcome.result, operation.tooLongResult);
                EXPECT_EQ(outcome.ioError, operation.tooLongError);
            }
        }
    }
}

// Both check options must return true and set exists to false, which starts true. The error stays
// Success for a plain absence, but the too-long name keeps FileNameTooLong.
TEST(MissingPathsTest, ExistenceCheck) {
    const test::TempDir dir;
    test::writeFile(dir.path() / "file");
    for (const auto &bad : badPaths) {
        for (const auto option : {IoHelper::PathCheckOption::ExactName, IoHelper::PathCheckOption::StatusOnly}) {
            SCOPED_TRACE(bad.name);
            bool exists = true;
            IoError ioError = IoError::Unknown;
            EXPECT_TRUE(IoHelper::checkIfPathExists(bad.make(dir.path()), exists, ioError, option));
            EXPECT_FALSE(exists);
            EXPECT_EQ(ioError, bad.expectedError == IoError::FileNameTooLong ? IoError::FileNameTooLong : IoError::Success);
        }
    }
}

TEST(MissingPathsTest, DeletingWhatIsNotThereSucceeds) {
    const test::TempDir dir;
    test::writeFile(dir.path() / "file");
    for (const auto &bad : badPaths) {
        // Only the missing-item cases are tried; the too-long name is skipped.
        if (bad.expectedError != IoError::NoSuchFileOrDirectory) continue;
        SCOPED_TRACE(bad.name);
        IoError ioError = IoError::Unknown;
        EXPECT_TRUE(IoHelper::deleteItem(bad.make(dir.path()), ioError));
        EXPECT_EQ(ioError, IoError::Success);
    }
}

// The cases run in order and depend on it: the fourth expects DirectoryExists only because the
// recursive second case has already made "missing". A non-recursive call under a missing parent
// fails with NoSuchFileOrDirectory, and an existing file gives FileExists.
TEST(MissingPathsTest, CreatingUnderAMissingParent) {
    const test::TempDir dir;
    test::writeFile(dir.path() / "file");
    const struct {
            SyncPath path;
            bool recursive;
            bool result;
            IoError ioError;
    } cases[] = {
            {dir.path() / "missing" / "item", false, false, IoError::NoSuchFileOrDirectory},
            {dir.path() / "missing" / "item", true, true, IoError::Success},
            {dir.path() / std::string(300, 'n'), false, false, IoError::FileNameTooLong},
            {dir.path() / "missing", false, false, IoError::DirectoryExists}, // made by the recursive case
            {dir.path() / "file", false, false, IoError::FileExists},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.native());
        IoError ioError = IoError::Unknown;
        EXPECT_EQ(IoHelper::createDirectory(c.path, c.recursive, ioError), c.result);
        EXPECT_EQ(ioError, c.ioError);
    }
}

} // namespace ZYN
