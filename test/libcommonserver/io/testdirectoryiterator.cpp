/*
 * Tests IoHelper::DirectoryIterator by walking a small tree in a temporary folder: flat,
 * recursive, and with chosen directories skipped. The fixture's SetUp lays out a/aa/deep, a/inA,
 * an empty folder b and a file top. walk() collects relative paths and calls
 * disableRecursionPending right after a skipped directory is handed out, then checks that a
 * finished iterator keeps reporting the end. Other tests cover links, empty and unusable
 * iterators, unreadable folders, folders changed mid-walk, moved iterators, the interruption
 * check, and entries built from one path. Walks loop on next() until it returns false or sets end.
 */
#include "iotestutils.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "support/tempdir.h"
#include "support/withoutaccessoverride.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

namespace ZYN {

namespace fs = std::filesystem;

namespace {

// Steps `it` to its end or to a failed step, showing each entry to `onEntry`; true when the end was reached.
bool stepToTheEnd(IoHelper::DirectoryIterator &it, IoError &ioError,
                  const std::function<void(const DirectoryEntry &)> &onEntry = {}) {
    DirectoryEntry entry;
    bool end = false;
    // next() returns false on a failed step; a true return with end set means the walk finished,
    // so the end step itself is never shown to onEntry.
    while (it.next(entry, end, ioError)) {
        if (end) return true;
        // onEntry defaults to an empty function, so it is tested before it is called.
        if (onEntry) onEntry(entry);
    }
    return false;
}

// SetUp gives the walks six items: a, a/aa, a/aa/deep, a/inA, b and top.
class DirectoryIteratorTest : public ::testing::Test {
    protected:
        void SetUp() override {
            // create_directories makes a and a/aa in one call, so the writeFile calls below find
            // their parent folders.
            fs::create_directories(dir.path() / "a" / "aa");
            test::writeFile(dir.path() / "a" / "aa" / "deep");
            test::writeFile(dir.path() / "a" / "inA");
            fs::create_directories(dir.path() / "b");
            test::writeFile(dir.path() / "top");
        }

        // Relative paths of everything the walk hands out; `skip` names directories whose content is skipped.
        std::set<std::string> walk(bool recursive, const std::set<std::string> &skip = {}) {
            // A default iterator cannot step (see UnusableIterators); getDirectoryIterator fills
            // this one.
            IoHelper::DirectoryIterator it;
            IoError ioError = IoError::Unknown;
            // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in
            // functions returning void, and walk returns a set.
            EXPECT_TRUE(IoHelper::getDirectoryIterator(dir.path(), recursive, ioError, it));
            std::set<std::string> seen;
            DirectoryEntry entry;
            bool end = false;
            // The end check comes after next(), so the end step adds nothing to seen.
            while (it.next(entry, end, ioError) && !end) {
                // For dir/a/aa this yields "a/aa", the form used in the expected sets.
                const std::string relative = entry.path().lexically_relative(dir.path()).native();
                seen.insert(relative);
                // This has to happen before the next step, while the directory just handed out is
                // still the one that step would enter.
                if (skip.contains(relative)) it.disableRecursionPending();
            }
            // Checking both end and Success tells a finished walk apart from a failed step.
            EXPECT_TRUE(end);
            EXPECT_EQ(ioError, IoError::Success);
            // The end stays the end.
            EXPECT_TRUE(it.next(entry, end, ioError));
            EXPECT_TRUE(end);
            return seen;
        }

        test::TempDir dir;
};

} // namespace

// The flat walk gives only the three top-level names, and the full recursive walk gives all six.
TEST_F(DirectoryIteratorTest, FlatRecursiveAndSkipped) {
    EXPECT_EQ(walk(false), (std::set<std::string>{"a", "b", "top"}));
    EXPECT_EQ(walk(true), (std::set<std::string>{"a", "a/aa", "a/aa/deep", "a/inA", "b", "top"}));
    // Skipping a drops a/aa, a/aa/deep and a/inA, even though a itself is still listed.
    EXPECT_EQ(walk(true, {"a"}), (std::set<std::string>{"a", "b", "top"}));
    // Skipping a/aa drops only a/aa/deep.
    EXPECT_EQ(walk(true, {"a/aa"}), (std::set<std::string>{"a", "a/aa", "a/inA", "b", "top"}));
}

// A recursive walk lists both links under b, but it does not follow the directory link, so a's
// content does not show up again below b/linkToA.
TEST_F(DirectoryIteratorTest, LinksAreHandedOutButNeverEntered) {
    fs::create_directory_symlink(dir.path() / "a", dir.path() / "b" / "linkToA");
    // dir/nowhere is never created, so this link dangles.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "b" / "dangling");
    const auto seen = walk(true);
    EXPECT_TRUE(seen.contains("b/linkToA"));
    EXPECT_TRUE(seen.contains("b/dangling"));
    EXPECT_FALSE(seen.contains("b/linkToA/inA"));
}

// The constructor reports through ioError. For an empty folder it reports Success, and the very
// first next() already sets end.
TEST_F(DirectoryIteratorTest, EmptyDirectory) {
    // A separate TempDir, so the fixture's tree is not part of this walk.
    const test::TempDir empty;
    IoError ioError = IoError::Unknown;
    IoHelper::DirectoryIterator it(empty.path(), true, ioError);
    EXPECT_EQ(ioError, IoError::Success);
    DirectoryEntry entry;
    bool end = false;
    EXPECT_TRUE(it.next(entry, end, ioError));
    EXPECT_TRUE(end);
}

TEST_F(DirectoryIteratorTest, UnusableIterators) {
    DirectoryEntry entry;
    // end starts true, so the test proves that a failed next() resets it to false.
    bool end = true;
    IoError ioError = IoError::Unknown;
    IoHelper::DirectoryIterator defaultIterator;
    EXPECT_FALSE(defaultIterator.next(entry, end, ioError));
    EXPECT_FALSE(end);
    EXPECT_EQ(ioError, IoError::InvalidArgument);

    // top is a regular file, which the constructor reports as NoSuchFileOrDirectory.
    IoHelper::DirectoryIterator onFile(dir.path() / "top", true, ioError);
    EXPECT_EQ(ioError, IoError::NoSuchFileOrDirectory);
    // For a missing path, recursiveDirectoryIterator is expected to return false.
    EXPECT_FALSE(IoHelper::recursiveDirectoryIterator(dir.path() / "missing", onFile));
}

TEST_F(DirectoryIteratorTest, UnreadableSubdirectory) {
    // perms::none clears every permission bit on a, so its content cannot be listed.
    fs::permissions(dir.path() / "a", fs::perms::none);
    ASSERT_TRUE(test::runWithoutAccessOverride([this] {
        {
            // Leaving out the fourth argument passes over the unreadable folder: a is handed out,
            // but nothing below it is.
            const std::set<std::string> seen = walk(true); // skips by default
            EXPECT_TRUE(seen.contains("a"));
            EXPECT_FALSE(seen.contains("a/inA"));
        }
        IoError ioError = IoError::Unknown;
        // The fourth argument false turns off skipping of permission-denied folders, so the walk
        // must fail instead.
        IoHelper::DirectoryIterator it(dir.path(), true, ioError, false);
        ASSERT_FALSE(stepToTheEnd(it, ioError));
        EXPECT_EQ(ioError, IoError::AccessDenied);
        DirectoryEntry entry;
        bool end = false;
        // After a failed step the iterator does not resume; later calls fail with
        // InvalidDirectoryIterator.
        EXPECT_FALSE(it.next(entry, end, ioError));
        EXPECT_EQ(ioError, IoError::InvalidDirectoryIterator);
    }));
    // Restores the owner's rights so a's content can be read and removed again.
    fs::permissions(dir.path() / "a", fs::perms::owner_all);
}

// A folder changed between the step that hands it out and the step that would enter it.
TEST_F(DirectoryIteratorTest, AFolderIsPassedOverOnlyWhenItIsGone) {
    // Each change runs in the onEntry callback right after a is handed out, before the step that
    // would enter it. Only outright removal lets the walk end; a file or a link now in a's place
    // must make the walk fail.
    const struct {
            const char *name;
            std::function<void(const SyncPath &folder)> change;
            bool walkEnds; // false: the walk fails
    } cases[] = {
            {"removed", [](const SyncPath &folder) { fs::remove_all(folder); }, true},
            {"replaced by a file",
             [](const SyncPath &folder) {
                 fs::remove_all(folder);
                 test::writeFile(folder);
             },
             false},
            {"replaced by a link to a folder",
             [this](const SyncPath &folder) {
                 fs::remove_all(folder);
                 fs::create_directory_symlink(dir.path() / "b", folder);
             },
             false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Later cases rebuild the tree. remove_all clears whatever stands at a now (folder, file
        // or link, where it removes only the link), and SetUp recreates a and its content.
        if (&c != &cases[0]) {
            fs::remove_all(dir.path() / "a");
            SetUp();
        }
        IoError ioError = IoError::Unknown;
        IoHelper::DirectoryIterator it(dir.path(), true, ioError);
        std::set<std::string> seen;
        const bool ended = stepToTheEnd(it, ioError, [&](const DirectoryEntry &entry) {
            seen.insert(entry.path().lexically_relative(dir.path()).native());
            // Comparing with dir/a makes the change run once, on a itself and not on its children.
            if (entry.path() == dir.path() / "a") c.change(entry.path());
        });
        // Streams the IoError text into the failure message.
        EXPECT_EQ(ended, c.walkEnds) << ioError2StdString(ioError);
        if (c.walkEnds) {
            // a is still listed because it was handed out before it was removed, but nothing from
            // inside it appears.
            EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "top"}));
        }
    }
}

// A link whose target cannot be read is still an item: handed out with its error, and the walk goes on.
TEST(DirectoryIteratorUnreadableTest, LinksThatCannotBeFollowedAreHandedOutWithTheirError) {
    // closed holds a file but loses all its permission bits, so the target of the second case
    // cannot be reached.
    const test::TempDir closed;
    test::writeFile(closed.path() / "target");
    fs::permissions(closed.path(), fs::perms::none);
    const struct {
            const char *name;
            SyncPath target;
            IoError statusError;
    } cases[] = {
            {"loop", "loop", IoError::Unknown}, // ELOOP has no closer IoError
            {"behindAClosedFolder", closed.path() / "target", IoError::AccessDenied},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir;
        // Each link is named after its case. For "loop" the target "loop" is relative, so dir/loop
        // points to itself.
        fs::create_symlink(c.target, dir.path() / c.name);
        const SyncPath link = dir.path() / c.name;
        // The unreadable part is the link's target and not a walked folder, so both settings must
        // give the same single entry and a clean end.
        for (const bool skipPermissionDenied : {true, false}) {
            std::vector<DirectoryEntry> seen;
            IoError ioError = IoError::Unknown;
            bool ended = false;
            ASSERT_TRUE(test::runWithoutAccessOverride([&] {
                IoHelper::DirectoryIterator it(dir.path(), true, ioError, skipPermissionDenied);
                ended = stepToTheEnd(it, ioError, [&](const DirectoryEntry &entry) { seen.push_back(entry); });
            }));
            EXPECT_TRUE(ended);
            EXPECT_EQ(ioError, IoError::Success);
            ASSERT_EQ(seen.size(), 1u) << "a folder holding only the link is not empty";
            EXPECT_EQ(seen[0].path(), link);
            // exists and is_symlink come from the link's own status. targetType stays unknown
            // because the target could not be read, and statusError carries the reason.
            EXPECT_TRUE(seen[0].exists());
            EXPECT_TRUE(seen[0].is_symlink());
            EXPECT_EQ(seen[0].targetType(), fs::file_type::unknown);
            EXPECT_EQ(seen[0].statusError(), c.statusError);
        }
        DirectoryEntry entry;
        IoError ioError = IoError::Unknown;
        // Building the entry from the link's path alone must give the same exists and statusError
        // as the walk did.
        ASSERT_TRUE(test::runWithoutAccessOverride([&] { EXPECT_TRUE(IoHelper::getDirectoryEntry(link, ioError, entry)); }));
        EXPECT_TRUE(entry.exists());
        EXPECT_EQ(entry.statusError(), c.statusError);
    }
    // Gives closed back its owner's rights so its file can be removed.
    fs::permissions(closed.path(), fs::perms::owner_all);
}

TEST_F(DirectoryIteratorTest, MovedIteratorGoesOn) {
    IoError ioError = IoError::Unknown;
    IoHelper::DirectoryIterator first(dir.path(), false, ioError);
    DirectoryEntry entry;
    bool end = false;
    // The first step hands out one of the three top-level entries: a, b or top.
    ASSERT_TRUE(first.next(entry, end, ioError));
    IoHelper::DirectoryIterator second;
    // Move-assignment into a default iterator carries the walk's position with it.
    second = std::move(first);
    int rest = 0;
    while (second.next(entry, end, ioError) && !end) ++rest;
    EXPECT_TRUE(end);
    // 3 entries minus the 1 taken before the move leaves 2.
    EXPECT_EQ(rest, 2);
}

// Only end reached, Success and no caught error give Ok. A caught error, a walk that did not end,
// or any IoError other than Success each give SystemError.
TEST(DirectoryIteratorInterruptionTest, Outcomes) {
    // A default entry is passed in, so only the three flags decide each outcome here.
    const DirectoryEntry entry;
    const struct {
            bool end;
            IoError ioError;
            bool errorCaught;
            ExitInfo expected;
    } cases[] = {
            {true, IoError::Success, false, ExitInfo(ExitCode::Ok)},
            {true, IoError::Success, true, ExitInfo(ExitCode::SystemError)},
            {false, IoError::Success, false, ExitInfo(ExitCode::SystemError)},
            {true, IoError::AccessDenied, false, ExitInfo(ExitCode::SystemError)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(IoHelper::checkDirectoryIteratorInterruption(c.end, c.ioError, entry, c.errorCaught), c.expected);
    }
}

// For a link to a folder, is_symlink reads the link itself, while is_directory follows it to the
// folder, so both are true.
TEST(DirectoryEntryTest, BuiltFromAPath) {
    const test::TempDir dir;
    fs::create_directory_symlink(dir.path(), dir.path() / "link");
    DirectoryEntry entry;
    IoError ioError = IoError::Unknown;
    EXPECT_TRUE(IoHelper::getDirectoryEntry(dir.path() / "link", ioError, entry));
    EXPECT_EQ(ioError, IoError::Success);
    EXPECT_TRUE(entry.is_symlink());
    EXPECT_TRUE(entry.is_directory());
    // For a missing path the call still returns true: exists is false and statusError stays
    // Success.
    EXPECT_TRUE(IoHelper::getDirectoryEntry(dir.path() / "missing", ioError, entry));
    EXPECT_FALSE(entry.exists());
    EXPECT_EQ(entry.statusError(), IoError::Success) << "missing is an answer, not an error";
}

} // namespace ZYN
