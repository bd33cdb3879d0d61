/*
 * Checks reading and setting owner rights through IoHelper, and widening a folder's rights for a
 * while with PermissionsHolder. rightsOf reads rights through the helper, and modeOf reads the raw
 * permission bits, so each change can be checked both ways. The tests cover all eight owner-bit
 * combinations, read-only and full access, symbolic links, access that is refused, and nested
 * holders.
 */
#include "iotestutils.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/io/permissionsholder.h"
#include "support/tempdir.h"
#include "support/withoutaccessoverride.h"

#include <gtest/gtest.h>

namespace ZYN {

namespace fs = std::filesystem;

namespace {

struct Rights {
        bool read = false;
        bool write = false;
        bool exec = false;
        // The defaulted comparison lets EXPECT_EQ compare all three flags at once.
        bool operator==(const Rights &) const = default;
};

// Fails the test unless getRights returns true with Success.
Rights rightsOf(const SyncPath &path) {
    Rights rights;
    IoError ioError = IoError::Unknown;
    EXPECT_TRUE(IoHelper::getRights(path, rights.read, rights.write, rights.exec, ioError));
    EXPECT_EQ(ioError, IoError::Success);
    return rights;
}

// lstat reads the link itself rather than its target. The lstat result is ignored: on failure st
// stays zeroed and the mode is 0.
mode_t modeOf(const SyncPath &path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

} // namespace

TEST(RightsTest, RoundTripOnOwnerBits) {
    const test::TempDir dir;
    test::writeFile(dir.path() / "file");
    fs::permissions(dir.path() / "file", fs::perms(0640));
    // bits counts 0 to 7, with 4 for read, 2 for write and 1 for exec. For example, bits=5 asks
    // for read and exec without write. Group and other stay 040 from the initial 0640 every time.
    for (int bits = 0; bits < 8; ++bits) {
        const Rights wanted{(bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0};
        IoError ioError = IoError::Unknown;
        ASSERT_TRUE(IoHelper::setRights(dir.path() / "file", wanted.read, wanted.write, wanted.exec, ioError));
        EXPECT_EQ(ioError, IoError::Success);
        EXPECT_EQ(rightsOf(dir.path() / "file"), wanted) << bits;
        EXPECT_EQ(modeOf(dir.path() / "file") & 077, 040u) << "group and other bits are left alone";
    }
}

TEST(RightsTest, ReadOnlyThenFullAccessKeepsExecute) {
    const test::TempDir dir;
    for (const bool exec : {false, true}) {
        const SyncPath path = dir.path() / (exec ? "script" : "file");
        test::writeFile(path);
        // The file starts at 0600 and the script at 0700. Going read-only and then full access
        // must restore write while leaving exec as it was.
        fs::permissions(path, exec ? fs::perms(0700) : fs::perms(0600));
        EXPECT_EQ(IoHelper::setReadOnly(path), IoError::Success);
        EXPECT_EQ(rightsOf(path), (Rights{true, false, exec}));
        EXPECT_EQ(IoHelper::setFullAccess(path), IoError::Success);
        EXPECT_EQ(rightsOf(path), (Rights{true, true, exec}));
    }
}

TEST(RightsTest, LinkRightsAreTheLinksOwn) {
    const test::TempDir dir;
    test::writeFile(dir.path() / "file");
    fs::permissions(dir.path() / "file", fs::perms(0400));
    fs::create_symlink(dir.path() / "file", dir.path() / "link");
    // The link reports all three rights although its target is 0400, so rights are those of the
    // link itself.
    EXPECT_EQ(rightsOf(dir.path() / "link"), (Rights{true, true, true}));
}

TEST(RightsTest, SettingRightsOnALinkLeavesItsTargetAlone) {
    const test::TempDir dir;
    const test::TempDir outside;
    test::writeFile(outside.path() / "file");
    fs::permissions(outside.path() / "file", fs::perms(0400));
    fs::create_symlink(outside.path() / "file", dir.path() / "link");
    EXPECT_EQ(IoHelper::setFullAccess(dir.path() / "link"), IoError::Success);
    EXPECT_EQ(IoHelper::setReadOnly(dir.path() / "link"), IoError::Success);
    // Both calls on the link must leave the target's mode at 0400.
    EXPECT_EQ(modeOf(outside.path() / "file"), 0400u);
}

TEST(RightsTest, RefusedAccessIsReportedNotHidden) {
    const test::TempDir dir;
    fs::create_directories(dir.path() / "closed");
    test::writeFile(dir.path() / "closed" / "file");
    fs::permissions(dir.path() / "closed", fs::perms::none);
    bool exists = false;
    IoError ioError = IoError::Unknown;
    bool result = false;
    FileStat stat;
    IoError statError = IoError::Unknown;
    bool statResult = false;
    ASSERT_TRUE(test::runWithoutAccessOverride([&] {
        result = IoHelper::checkIfPathExists(dir.path() / "closed" / "file", exists, ioError);
        statResult = IoHelper::getFileStat(dir.path() / "closed" / "file", &stat, statError);
    }));
    // Rights are given back before the checks are evaluated.
    fs::permissions(dir.path() / "closed", fs::perms::owner_all);
    // An item that cannot be reached must never look deleted.
    EXPECT_TRUE(result);
    EXPECT_TRUE(exists);
    EXPECT_EQ(ioError, IoError::AccessDenied);
    EXPECT_TRUE(statResult);
    EXPECT_EQ(statError, IoError::AccessDenied);
}

// The folder starts at 0500, read and search only. The inner holder ends first, yet the outer one
// must keep full access. Only when the outer ends does the mode return to 0500, and the file made
// inside remains.
TEST(PermissionsHolderTest, NestedHoldersRestoreTheFirstRecordedRights) {
    const test::TempDir dir;
    const SyncPath folder = dir.path() / "folder";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0500)); // read-only folder
    {
        const PermissionsHolder first(folder);
        EXPECT_EQ(rightsOf(folder), (Rights{true, true, true}));
        {
            const PermissionsHolder second(folder);
            test::writeFile(folder / "created");
        }
        EXPECT_EQ(rightsOf(folder), (Rights{true, true, true})) << "the first holder still works in it";
    }
    EXPECT_EQ(modeOf(folder), 0500u);
    EXPECT_TRUE(fs::exists(folder / "created"));
}

TEST(PermissionsHolderTest, FullAccessFolderIsLeftAlone) {
    const test::TempDir dir;
    const SyncPath folder = dir.path() / "folder";
    fs::create_directories(folder);
    // 0750 already gives the owner full access, so the holder changes nothing and restores
    // nothing. The later change to 0700 must survive it.
    fs::permissions(folder, fs::perms(0750));
    {
        const PermissionsHolder holder(folder);
        EXPECT_EQ(modeOf(folder), 0750u);
        fs::permissions(folder, fs::perms(0700)); // changed by someone else meanwhile
    }
    EXPECT_EQ(modeOf(folder), 0700u) << "a holder that gave nothing puts nothing back";
}

TEST(PermissionsHolderTest, HolderOfAMissingItemDoesNothing) {
    const test::TempDir dir;
    { const PermissionsHolder holder(dir.path() / "missing"); }
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

} // namespace ZYN
