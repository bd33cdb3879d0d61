/*
 * Checks moving items to the trash, and setting and comparing file dates. Items on the home device
 * go to the home trash under XDG_DATA_HOME, where a clash of names gets a numbered name and each
 * item gets an info file recording its original path. A link is trashed itself. A failed move
 * leaves no info file. An item on another device goes to that device's own trash with a relative
 * path. A device-top ".Trash" is used only when it passes checks. The date tests cover values past
 * the 32-bit range and change detection.
 */
#include "iotestutils.h"
#include "libcommonserver/io/iohelper.h"
#include "platform/trash.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace ZYN {

namespace fs = std::filesystem;

namespace {

SyncPath homeTrash() {
    // Relies on XDG_DATA_HOME being set in the test environment.
    return SyncPath(std::getenv("XDG_DATA_HOME")) / "Trash";
}

// Counts entries and stops at the first error, so a missing folder counts as 0.
size_t countIn(const SyncPath &folder) {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

} // namespace

TEST(TrashTest, SameNameTwiceKeepsBoth) {
    const test::TempDir dir;
    // Skipped when the temporary folder is on another device than the data home.
    if (test::deviceOf(dir.path()) != test::deviceOf(std::getenv("XDG_DATA_HOME"))) GTEST_SKIP() << "home on another device";
    const SyncPath item = dir.path() / "report.txt";
    test::writeFile(item, "first");
    ASSERT_TRUE(IoHelper::moveItemToTrash(item));
    test::writeFile(item, "second");
    ASSERT_TRUE(IoHelper::moveItemToTrash(item));
    EXPECT_FALSE(fs::exists(item));

    EXPECT_EQ(test::readFile(homeTrash() / "files" / "report.txt"), "first");
    // The second item with the same name gets ".2" inserted before its extension, and each info
    // file is the trashed name plus ".trashinfo".
    EXPECT_EQ(test::readFile(homeTrash() / "files" / "report.2.txt"), "second");
    EXPECT_TRUE(fs::exists(homeTrash() / "info" / "report.txt.trashinfo"));
    EXPECT_TRUE(fs::exists(homeTrash() / "info" / "report.2.txt.trashinfo"));
}

TEST(TrashTest, InfoFileNamesTheOriginalPlace) {
    const test::TempDir dir;
    if (test::deviceOf(dir.path()) != test::deviceOf(std::getenv("XDG_DATA_HOME"))) GTEST_SKIP() << "home on another device";
    fs::create_directories(dir.path() / "a folder");
    test::writeFile(dir.path() / "a folder" / "inner");
    platform::TrashOutcome outcome;
    ASSERT_TRUE(platform::moveToTrash(dir.path() / "a folder", outcome));
    EXPECT_EQ(outcome.trashedPath, homeTrash() / "files" / "a folder");
    EXPECT_TRUE(fs::exists(outcome.trashedPath / "inner"));
    const std::string info = test::readFile(outcome.infoPath);
    // rfind from position 0 checks a prefix. The Path line holds the absolute original path with
    // the space written as %20, followed by the DeletionDate key.
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + dir.path().native() + "/a%20folder\nDeletionDate=", 0), 0u) << info;
}

TEST(TrashTest, LinkIsTrashedItself) {
    const test::TempDir dir;
    test::writeFile(dir.path() / "target");
    fs::create_symlink(dir.path() / "target", dir.path() / "link");
    ASSERT_TRUE(IoHelper::moveItemToTrash(dir.path() / "link"));
    EXPECT_TRUE(fs::exists(dir.path() / "target"));
    // symlink_status checks the link itself is gone, while the target stays.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
}

TEST(TrashTest, MissingItemFails) {
    const test::TempDir dir;
    // Counts info files before and after, so a failed move must leave no info file behind.
    const size_t infoFiles = countIn(homeTrash() / "info");
    EXPECT_FALSE(IoHelper::moveItemToTrash(dir.path() / "missing"));
    EXPECT_EQ(countIn(homeTrash() / "info"), infoFiles) << "no info file is left behind";
}

TEST(TrashTest, ItemOnAnotherDeviceGoesToThatDevicesTrash) {
    const test::TempDir dir;
    const SyncPath top = test::otherDeviceThan(homeTrash().parent_path());
    if (top.empty()) GTEST_SKIP() << "no writable folder on another device";
    // Skipped unless the folder found is the top of its own device, as the device trash sits
    // there.
    if (test::deviceOf(top.parent_path()) == test::deviceOf(top)) GTEST_SKIP() << "/dev/shm is no mount point";
    const std::string name = "zyndro-trash-test-" + std::to_string(getpid());
    const SyncPath deviceTrash = top / (".Trash-" + std::to_string(geteuid()));
    const bool hadDeviceTrash = fs::exists(deviceTrash);
    test::writeFile(top / name, "data");
    platform::TrashOutcome outcome;
    const bool trashed = platform::moveToTrash(top / name, homeTrash(), outcome);
    // Results are read and everything is removed before any assertion, so a failure still cleans
    // up. The device trash is removed only if this test created it.
    const std::string content = test::readFile(outcome.trashedPath);
    const std::string info = test::readFile(outcome.infoPath);
    std::error_code ec;
    fs::remove(outcome.trashedPath, ec);
    fs::remove(outcome.infoPath, ec);
    if (!hadDeviceTrash) fs::remove_all(deviceTrash, ec);

    ASSERT_TRUE(trashed) << outcome.failedStep << ": " << outcome.error.message();
    EXPECT_EQ(outcome.trashedPath, deviceTrash / "files" / name);
    EXPECT_EQ(content, "data");
    // On another device, Path is relative to the top of that device, here just the name.
    EXPECT_NE(info.find("\nPath=" + name + "\n"), std::string::npos) << "relative to the top of the device: " << info;
}

// At the top of a device, an administrator's ".Trash" is used only when it is a sticky folder, not a link.
TEST(TrashTest, DeviceTrashIsTheSharedOneOnlyWhenItPassesItsChecks) {
    // A usable shared trash gives top/.Trash/<uid>; every other case falls back to
    // top/.Trash-<uid>. Either way, files and info folders must exist.
    const std::string uid = std::to_string(geteuid());
    const struct {
            const char *name;
            std::function<void(const SyncPath &top)> make;
            bool shared;
    } cases[] = {
            {"sticky folder",
             [](const SyncPath &top) {
                 fs::create_directory(top / ".Trash");
                 fs::permissions(top / ".Trash", fs::perms(01777));
             },
             true},
            {"folder without the sticky bit",
             [](const SyncPath &top) {
                 fs::create_directory(top / ".Trash");
                 fs::permissions(top / ".Trash", fs::perms(0777));
             },
             false},
            {"link to a sticky folder",
             [](const SyncPath &top) {
                 fs::create_directory(top / "elsewhere");
                 fs::permissions(top / "elsewhere", fs::perms(01777));
                 fs::create_directory_symlink(top / "elsewhere", top / ".Trash");
             },
             false},
            {"a file", [](const SyncPath &top) { test::writeFile(top / ".Trash"); }, false},
            {"none", [](const SyncPath &) {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own temporary folder as the device top.
        const test::TempDir top;
        c.make(top.path());
        std::error_code error;
        const SyncPath trash = platform::topDirectoryTrash(top.path(), error);
        ASSERT_FALSE(error) << error.message();
        EXPECT_EQ(trash, c.shared ? top.path() / ".Trash" / uid : top.path() / (".Trash-" + uid));
        EXPECT_TRUE(fs::is_directory(trash / "files"));
        EXPECT_TRUE(fs::is_directory(trash / "info"));
        EXPECT_FALSE(fs::exists(top.path() / "elsewhere" / uid)) << "nothing is made through a link";
    }
}

TEST(FileDatesTest, ModificationDateIsSetOn64Bits) {
    const test::TempDir dir;
    test::writeFile(dir.path() / "file");
    fs::create_symlink(dir.path() / "file", dir.path() / "link");
    // 4,102,444,800 is beyond 2,147,483,647, the largest signed 32-bit value, and -86,400 is one
    // day before the epoch, so both need 64-bit times.
    const int64_t dates[] = {0, 1'000'000'000, 4'102'444'800 /* 2100 */, -86'400};
    for (const int64_t date : dates) {
        EXPECT_EQ(IoHelper::setFileDates(dir.path() / "file", 0, date, false), IoError::Success);
        FileStat stat;
        IoError ioError = IoError::Unknown;
        ASSERT_TRUE(IoHelper::getFileStat(dir.path() / "file", &stat, ioError));
        EXPECT_EQ(stat.modtime, date);
    }
    // A link is changed itself, never its target.
    EXPECT_EQ(IoHelper::setFileDates(dir.path() / "link", 0, 12345, true), IoError::Success);
    FileStat linkStat;
    FileStat fileStat;
    IoError ioError = IoError::Unknown;
    ASSERT_TRUE(IoHelper::getFileStat(dir.path() / "link", &linkStat, ioError));
    ASSERT_TRUE(IoHelper::getFileStat(dir.path() / "file", &fileStat, ioError));
    EXPECT_EQ(linkStat.modtime, 12345);
    // The file keeps the last date from the loop, -86,400, since only the link was changed.
    EXPECT_EQ(fileStat.modtime, -86'400);
}

TEST(FileDatesTest, ChangeDetection) {
    const test::TempDir dir;
    const SyncPath path = dir.path() / "file";
    // "1234" makes the size 4. Each case below changes one of size, modification time or creation
    // time by one from the real values, and any such change must be reported.
    test::writeFile(path, "1234");
    ASSERT_EQ(IoHelper::setFileDates(path, 0, 1'000'000, false), IoError::Success);
    FileStat stat;
    IoError ioError = IoError::Unknown;
    ASSERT_TRUE(IoHelper::getFileStat(path, &stat, ioError));
    EXPECT_LE(stat.creationTime, std::time(nullptr)); // birth time, or the modification time without one
    const struct {
            int64_t size;
            int64_t modtime;
            int64_t creationTime;
            bool changed;
    } cases[] = {
            {4, 1'000'000, stat.creationTime, false},
            {5, 1'000'000, stat.creationTime, true},
            {4, 1'000'001, stat.creationTime, true},
            {4, 1'000'000, stat.creationTime + 1, true},
    };
    for (const auto &c : cases) {
        bool changed = !c.changed;
        EXPECT_TRUE(IoHelper::checkIfFileChanged(path, c.size, c.modtime, c.creationTime, changed, ioError));
        EXPECT_EQ(changed, c.changed);
    }
}

} // namespace ZYN
