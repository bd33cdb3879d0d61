/*
 * Tests how navigation pane entries, each keyed by a class id, are kept as lines in the GTK
 * bookmarks file inside the redirected XDG configuration folder. The tests check that the user's
 * own lines survive every operation and that our lines follow them. They check that adding again
 * or moving a folder updates the single line, and that unpinning hides the line but keeps the
 * entry. For a folder the user has already bookmarked, an entry neither adds a line nor later
 * removes the user's line.
 */
#include "libcommonserver/utility/utility.h"
#include "platform/bookmarks.h"
#include "support/files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ZYN {
namespace {

// The user's own bookmarks, which no operation of ours may change.
const std::string userLines = "file:///home/me/Music\n"
                              "file:///home/me/Projects Work stuff\n"
                              "sftp://server/share\n";

class NavigationPaneTest : public testing::Test {
    protected:
        void SetUp() override {
            setenv("XDG_CONFIG_HOME", (_root.path() / "config").c_str(), 1);
            setenv("XDG_DATA_HOME", (_root.path() / "data").c_str(), 1); // where the entries are recorded
            // The GTK 3 bookmarks file inside the redirected configuration folder.
            _bookmarks = _root.path() / "config" / "gtk-3.0" / "bookmarks";
        }

        SyncPath folder(const std::string &name) {
            const SyncPath path = _root.path() / name;
            std::filesystem::create_directories(path);
            return path;
        }

        test::TempDir _root;
        SyncPath _bookmarks;
};

TEST_F(NavigationPaneTest, EntriesAreAddedAfterTheUsersLinesAndCleanedUpWithoutTouchingThem) {
    test::writeFile(_bookmarks, userLines);
    const SyncPath photos = folder("Photos");
    // The name holds spaces and non-ASCII bytes, which folderUri percent-encodes, as checked
    // below.
    const SyncPath docs = folder("My Docs \xC3\xA9t\xC3\xA9");

    Utility::addNavigationPaneEntry("{11111111-AAAA}", photos, true);
    Utility::addNavigationPaneEntry("{22222222-BBBB}", docs, true);
    // Our lines are appended after the user's lines in the order they were added, each ending with
    // a newline.
    EXPECT_EQ(test::readFile(_bookmarks),
              userLines + GtkBookmarks::folderUri(photos) + "\n" + GtkBookmarks::folderUri(docs) + "\n");
    EXPECT_TRUE(GtkBookmarks::folderUri(docs).ends_with("/My%20Docs%20%C3%A9t%C3%A9"));
    // The ids come back in the order they were added.
    EXPECT_EQ(Utility::navigationPaneEntryIds(), (std::vector<std::string>{"{11111111-AAAA}", "{22222222-BBBB}"}));

    // Removing one entry takes away only its own line.
    Utility::removeNavigationPaneEntry("{11111111-AAAA}");
    EXPECT_EQ(test::readFile(_bookmarks), userLines + GtkBookmarks::folderUri(docs) + "\n");
    Utility::removeNavigationPaneEntry("{22222222-BBBB}");
    EXPECT_EQ(test::readFile(_bookmarks), userLines);
    EXPECT_TRUE(Utility::navigationPaneEntryIds().empty());
}

TEST_F(NavigationPaneTest, AFolderTheUserBookmarkedStaysTheUsersLine) {
    const SyncPath music = folder("Music");
    // The user's line for the same folder, escaped differently and with a label of theirs.
    const std::string usersLine = "file://" + music.native() + " Tunes";
    test::writeFile(_bookmarks, usersLine + "\n");

    // The folder is already on the user's line, so adding leaves the file unchanged and removing
    // does not take the user's line.
    Utility::addNavigationPaneEntry("{33333333-CCCC}", music, true);
    EXPECT_EQ(test::readFile(_bookmarks), usersLine + "\n");
    Utility::removeNavigationPaneEntry("{33333333-CCCC}");
    EXPECT_EQ(test::readFile(_bookmarks), usersLine + "\n");
}

TEST_F(NavigationPaneTest, ALabelTheUserGaveOurLineDoesNotKeepItFromBeingRemoved) {
    const SyncPath photos = folder("Photos");
    Utility::addNavigationPaneEntry("{44444444-DDDD}", photos, true);
    // The file is rewritten so that our line carries a label, and removal still matches it by the
    // URI alone.
    test::writeFile(_bookmarks, userLines + GtkBookmarks::folderUri(photos) + " Renamed by me\n");

    Utility::removeNavigationPaneEntry("{44444444-DDDD}");
    EXPECT_EQ(test::readFile(_bookmarks), userLines);
}

TEST_F(NavigationPaneTest, AddingAgainKeepsOneLineAndFollowsAMovedFolder) {
    test::writeFile(_bookmarks, userLines);
    const SyncPath first = folder("First");
    const SyncPath second = folder("Second");

    Utility::addNavigationPaneEntry("{55555555-EEEE}", first, true);
    // Adding the same id a second time still leaves one line.
    Utility::addNavigationPaneEntry("{55555555-EEEE}", first, true);
    EXPECT_EQ(test::readFile(_bookmarks), userLines + GtkBookmarks::folderUri(first) + "\n");

    // Adding the id with another folder replaces its line instead of adding a second one.
    Utility::addNavigationPaneEntry("{55555555-EEEE}", second, true);
    EXPECT_EQ(test::readFile(_bookmarks), userLines + GtkBookmarks::folderUri(second) + "\n");
}

TEST_F(NavigationPaneTest, UnpinningHidesTheLineAndKeepsTheEntry) {
    test::writeFile(_bookmarks, userLines);
    const SyncPath photos = folder("Photos");
    Utility::addNavigationPaneEntry("{66666666-FFFF}", photos, true);

    // Unpinning removes the line but keeps the id listed, and pinning again puts the line back at
    // the end.
    Utility::setNavigationPaneEntryPinned("{66666666-FFFF}", false);
    EXPECT_EQ(test::readFile(_bookmarks), userLines);
    EXPECT_EQ(Utility::navigationPaneEntryIds(), std::vector<std::string>{"{66666666-FFFF}"});

    Utility::setNavigationPaneEntryPinned("{66666666-FFFF}", true);
    EXPECT_EQ(test::readFile(_bookmarks), userLines + GtkBookmarks::folderUri(photos) + "\n");
}

TEST_F(NavigationPaneTest, AnUnknownClassIdChangesNothing) {
    // With an unknown id no bookmarks file is created, and below, an existing file is left
    // unchanged.
    Utility::setNavigationPaneEntryPinned("{77777777-0000}", true);
    Utility::removeNavigationPaneEntry("{77777777-0000}");
    EXPECT_FALSE(std::filesystem::exists(_bookmarks));

    test::writeFile(_bookmarks, userLines);
    Utility::removeNavigationPaneEntry("{77777777-0000}");
    EXPECT_EQ(test::readFile(_bookmarks), userLines);
}

TEST_F(NavigationPaneTest, ALinkedBookmarksFileStaysALink) {
    const SyncPath target = _root.path() / "dotfiles" / "bookmarks";
    test::writeFile(target, userLines);
    std::filesystem::create_directories(_bookmarks.parent_path());
    // The bookmarks file is a symbolic link into another folder. Adding must write through the
    // link to its target and keep the link in place.
    std::filesystem::create_symlink(target, _bookmarks);
    const SyncPath photos = folder("Photos");

    Utility::addNavigationPaneEntry("{88888888-1111}", photos, true);
    EXPECT_TRUE(std::filesystem::is_symlink(_bookmarks));
    EXPECT_EQ(test::readFile(target), userLines + GtkBookmarks::folderUri(photos) + "\n");
}

} // namespace
} // namespace ZYN
