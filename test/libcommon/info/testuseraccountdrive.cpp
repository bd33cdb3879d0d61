/*
 * Tests four info records (user, account, drive and available drive) by copying each through its
 * stream form with streamInto and through its Poco::DynamicStruct form with toStruct and
 * fromDynamicStruct, then comparing the fields. The copy targets start with values that differ
 * from the source, so any field a form does not carry shows up as a leftover. The tests also fix
 * which fields only the structure carries, that text fields sit in the structure as base64, when
 * the avatar key exists, how reading fails part-way, and the defaults of each record.
 */
#include "infotesthelpers.h"

#include "libcommon/info/accountinfo.h"
#include "libcommon/info/driveavailableinfo.h"
#include "libcommon/info/driveinfo.h"
#include "libcommon/info/userinfo.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <vector>

namespace ZYN {

using namespace test;

namespace {

// Fills a 4×3 image with one colour and gives pixel (1,2) another colour. Because that one pixel
// differs, a decoder that reordered or flipped pixels would fail the comparison, which a plain
// uniform image would not show.
QImage sampleAvatar() {
    QImage image(4, 3, QImage::Format_ARGB32);
    image.fill(QColor(10, 200, 30, 255));
    image.setPixelColor(1, 2, QColor(255, 0, 128, 255));
    return image;
}

void expectSameImage(const QImage &actual, const QImage &expected) {
    ASSERT_EQ(actual.isNull(), expected.isNull());
    if (expected.isNull()) return;
    // Both sides are converted to ARGB32 before comparing, so only pixel content counts and not
    // the storage format the decoder happens to return.
    EXPECT_EQ(actual.convertToFormat(QImage::Format_ARGB32), expected.convertToFormat(QImage::Format_ARGB32));
}

void expectSameUser(const UserInfo &actual, const UserInfo &expected) {
    EXPECT_EQ(actual.dbId(), expected.dbId());
    EXPECT_EQ(actual.userId(), expected.userId());
    EXPECT_EQ(actual.name(), expected.name());
    EXPECT_EQ(actual.email(), expected.email());
    expectSameImage(actual.avatar(), expected.avatar());
    EXPECT_EQ(actual.avatarUrl(), expected.avatarUrl());
    EXPECT_EQ(actual.isConnected(), expected.isConnected());
    EXPECT_EQ(actual.isStaff(), expected.isStaff());
}

} // namespace

TEST(UserInfoTest, BothFormsKeepEveryField) {
    struct Case {
            const char *label;
            QString name;
            QImage avatar;
            bool flags;
    };
    // Each case is run through both forms, so a field is known to survive the stream and the
    // structure alike. The empty-text case catches a reader that treats an empty value as missing.
    const std::vector<Case> cases = {
            {"non-ASCII with avatar", nonAscii, sampleAvatar(), true},
            {"no avatar", "plain", QImage(), false},
            {"empty texts", "", QImage(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        UserInfo user(7, 123456, c.name, c.name + "@exämple.ch", c.avatar, c.flags);
        // Staff is set to the opposite of the connected flag passed to the constructor. A reader
        // that swapped the two booleans would then fail.
        user.setIsStaff(!c.flags);
        user.setAvatarUrl("https://exämple.ch/" + c.name);

        // The target starts with ids 1 and 2, "old" texts, a picture and the opposite flag. Each
        // field must therefore be overwritten, and in the no-avatar cases the old picture must be
        // cleared.
        UserInfo fromStream(1, 2, "old", "old", sampleAvatar(), !c.flags);
        streamInto(user, fromStream);
        expectSameUser(fromStream, user);

        UserInfo fromStruct(1, 2, "old", "old", sampleAvatar(), !c.flags);
        // The struct read is tested on a separate fresh target, so a stream read that wrote a
        // field cannot hide a struct read that misses it.
        fromStruct.fromDynamicStruct(toStruct(user));
        expectSameUser(fromStruct, user);
    }
}

TEST(UserInfoTest, AvatarKeyOnlyWhenThereIsAPicture) {
    const UserInfo withoutPicture(1, 2, "n", "e", QImage(), false);
    const Poco::DynamicStruct without = toStruct(withoutPicture);
    // Without a picture the structure holds seven keys. The picture adds exactly one more, and
    // none is written as an empty placeholder.
    EXPECT_EQ(without.size(), 7u);
    EXPECT_FALSE(without.contains("avatar"));

    const UserInfo withPicture(1, 2, "n", "e", sampleAvatar(), false);
    const Poco::DynamicStruct with = toStruct(withPicture);
    EXPECT_EQ(with.size(), 8u);
    std::vector<unsigned char> png;
    // The avatar value is base64 text. Once decoded, it must begin with the standard eight-byte
    // PNG signature, which shows the picture is stored as PNG-encoded bytes.
    CommonUtility::base64ToBytes(heldText(with, "avatar"), png);
    const std::vector<unsigned char> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    ASSERT_GE(png.size(), signature.size());
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));
}

TEST(UserInfoTest, StructReadFailures) {
    // The source has no picture, so the structure has no avatar key. The last case below has to
    // insert that key rather than overwrite it.
    Poco::DynamicStruct full = toStruct(UserInfo(5, 6, nonAscii, "mail", QImage(), true));

    // Missing key: the fields before it are already taken.
    Poco::DynamicStruct noStaff = full;
    noStaff.erase("isStaff");
    // The reader sets fields in order as it goes. The missing isStaff key throws only after dbId,
    // userId, name and the connected flag have already been written, and isStaff keeps its default
    // of false.
    UserInfo partial;
    EXPECT_THROW(partial.fromDynamicStruct(noStaff), Poco::NotFoundException);
    EXPECT_EQ(partial.dbId(), 5);
    EXPECT_EQ(partial.userId(), 6);
    EXPECT_EQ(partial.name(), nonAscii);
    EXPECT_TRUE(partial.isConnected());
    EXPECT_FALSE(partial.isStaff());

    Poco::DynamicStruct badText = full;
    // The replacement value is not valid base64, so decoding the email throws DataFormatException
    // rather than storing the raw text.
    badText["email"] = std::string("%%% not base64 %%%");
    UserInfo target;
    EXPECT_THROW(target.fromDynamicStruct(badText), Poco::DataFormatException);

    Poco::DynamicStruct emptyValue = full;
    // An empty Var under userId makes the read throw InvalidAccessException instead of storing a
    // default number.
    emptyValue["userId"] = Poco::Dynamic::Var();
    EXPECT_THROW(target.fromDynamicStruct(emptyValue), Poco::InvalidAccessException);

    // A picture that is no image gives a null avatar, silently.
    Poco::DynamicStruct notAnImage = full;
    // The avatar bytes are valid base64 but not an image. The read does not throw, and the
    // target's earlier picture is replaced by a null image.
    notAnImage.insert("avatar", base64(std::string("not a png")));
    UserInfo withPicture(1, 2, "n", "e", sampleAvatar(), false);
    withPicture.fromDynamicStruct(notAnImage);
    EXPECT_TRUE(withPicture.avatar().isNull());
}

TEST(UserInfoTest, AbsentAvatarClearsThePicture) {
    UserInfo target(1, 2, "n", "e", sampleAvatar(), false);
    // The incoming structure has no avatar key, and the read resets the target's existing picture
    // to null rather than keeping it.
    target.fromDynamicStruct(toStruct(UserInfo(1, 2, "n", "e", QImage(), false)));
    EXPECT_TRUE(target.avatar().isNull());
}

TEST(AccountInfoTest, IdOnlyInTheStructure) {
    AccountInfo account(3, 4);
    account.setId(98765);
    account.setName(nonAscii.toStdString());

    AccountInfo fromStream;
    // An id of 11 is planted before the stream copy. It is still there afterwards, which shows the
    // stream form leaves the id alone while it does carry both database ids and the name.
    fromStream.setId(11);
    streamInto(account, fromStream);
    EXPECT_EQ(fromStream.dbId(), 3);
    EXPECT_EQ(fromStream.userDbId(), 4);
    EXPECT_EQ(fromStream.id(), 11);
    EXPECT_EQ(fromStream.name(), nonAscii.toStdString());

    const Poco::DynamicStruct dstruct = toStruct(account);
    // The name sits in the structure as base64 of its text, and this check compares that encoding.
    EXPECT_EQ(heldText(dstruct, "name"), base64(nonAscii));
    AccountInfo fromStruct;
    fromStruct.fromDynamicStruct(dstruct);
    EXPECT_EQ(fromStruct.dbId(), 3);
    EXPECT_EQ(fromStruct.userDbId(), 4);
    // Only the structure round trip brings back the id 98765.
    EXPECT_EQ(fromStruct.id(), 98765);
    EXPECT_EQ(fromStruct.name(), nonAscii.toStdString());
}

TEST(DriveInfoTest, SizesOnlyInTheStructure) {
    DriveInfo drive;
    drive.setDbId(1);
    drive.setId(140946);
    drive.setAccountDbId(2);
    drive.setName(nonAscii);
    // 5 << 40 is 5,497,558,138,880 and 3 << 33 is 25,769,803,776. Both are above 32 bits, so a
    // reader that narrowed the sizes would be caught.
    drive.setSize(int64_t{5} << 40);
    drive.setColor(QColor(0x12, 0x34, 0x56));
    drive.setNotifications(true);
    drive.setAdmin(false);
    drive.setMaintenance(true);
    drive.setLocked(false);
    drive.setUsedSize(int64_t{3} << 33);
    drive.setAccessDenied(true);
    drive.setIsFree(true);

    const auto expectCommon = [&drive](const DriveInfo &actual) {
        EXPECT_EQ(actual.dbId(), drive.dbId());
        EXPECT_EQ(actual.id(), drive.id());
        EXPECT_EQ(actual.accountDbId(), drive.accountDbId());
        EXPECT_EQ(actual.name(), drive.name());
        EXPECT_EQ(actual.color(), drive.color());
        EXPECT_EQ(actual.notifications(), drive.notifications());
        EXPECT_EQ(actual.admin(), drive.admin());
        EXPECT_EQ(actual.maintenance(), drive.maintenance());
        EXPECT_EQ(actual.locked(), drive.locked());
        EXPECT_EQ(actual.accessDenied(), drive.accessDenied());
        EXPECT_EQ(actual.isFree(), drive.isFree());
    };

    DriveInfo fromStream;
    fromStream.setSize(9);
    fromStream.setUsedSize(8);
    // Admin is set to true here while the source has false, so the stream copy must overwrite it.
    // The sizes 9 and 8 stay, because the stream does not carry sizes.
    fromStream.setAdmin(true);
    streamInto(drive, fromStream);
    expectCommon(fromStream);
    EXPECT_EQ(fromStream.size(), 9);
    EXPECT_EQ(fromStream.usedSize(), 8);

    DriveInfo fromStruct;
    fromStruct.fromDynamicStruct(toStruct(drive));
    expectCommon(fromStruct);
    EXPECT_EQ(fromStruct.size(), drive.size());
    EXPECT_EQ(fromStruct.usedSize(), drive.usedSize());
}

TEST(DriveInfoTest, ColourInTheStructure) {
    DriveInfo red;
    red.setColor(QColor(255, 0, 0));
    Poco::DynamicStruct dstruct = toStruct(red);
    // The colour is written as base64 of its lowercase "#rrggbb" name. Red becomes "#ff0000".
    EXPECT_EQ(heldText(dstruct, "color"), base64(std::string("#ff0000")));

    struct Case {
            std::string text;
            QColor expected;
    };
    const std::vector<Case> cases = {
            {"#ff0000", QColor(255, 0, 0)},
            {"blue", QColor(0, 0, 255)},
            {"no such colour", QColor()},
            {"", QColor()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Poco::DynamicStruct withColour = dstruct;
        withColour["color"] = base64(c.text);
        DriveInfo target;
        // The target starts green. In the cases that give an invalid colour, the read must replace
        // green with an invalid colour and not keep it. The "blue" case shows that a colour name
        // is accepted as well as hex.
        target.setColor(Qt::green);
        target.fromDynamicStruct(withColour);
        EXPECT_EQ(target.color().isValid(), c.expected.isValid());
        if (c.expected.isValid()) {
            EXPECT_EQ(target.color(), c.expected);
        }
    }
}

TEST(DriveAvailableInfoTest, BothFormsKeepEveryField) {
    // The last argument is colour text that the constructor parses into a QColor. "#0098ff"
    // becomes the colour (0, 0x98, 0xff).
    DriveAvailableInfo drive(140946, 77, 12, nonAscii, nonAscii + " drive", "#0098ff");
    drive.setUserDbId(3);
    EXPECT_EQ(drive.color(), QColor(0, 0x98, 0xff));

    const auto expectSame = [&drive](const DriveAvailableInfo &actual) {
        EXPECT_EQ(actual.driveId(), drive.driveId());
        EXPECT_EQ(actual.userId(), drive.userId());
        EXPECT_EQ(actual.accountId(), drive.accountId());
        EXPECT_EQ(actual.accountName(), drive.accountName());
        EXPECT_EQ(actual.name(), drive.name());
        EXPECT_EQ(actual.color(), drive.color());
        EXPECT_EQ(actual.userDbId(), drive.userDbId());
    };
    DriveAvailableInfo fromStream;
    streamInto(drive, fromStream);
    expectSame(fromStream);
    DriveAvailableInfo fromStruct;
    fromStruct.fromDynamicStruct(toStruct(drive));
    expectSame(fromStruct);

    // Text that does not parse as a colour leaves the colour invalid instead of throwing.
    EXPECT_FALSE(DriveAvailableInfo(1, 2, 3, "a", "b", "not a colour").color().isValid());
}

TEST(InfoRecordsTest, Defaults) {
    const UserInfo user;
    // A default user has -1 for both ids and no avatar. A default account instead has 0 for both
    // database ids and -1 only for its id.
    EXPECT_EQ(user.dbId(), -1);
    EXPECT_EQ(user.userId(), -1);
    EXPECT_TRUE(user.avatar().isNull());
    const AccountInfo account;
    EXPECT_EQ(account.dbId(), 0);
    EXPECT_EQ(account.userDbId(), 0);
    EXPECT_EQ(account.id(), -1);
    const DriveInfo drive;
    // Bitwise OR gives 0 only when every operand is 0, so one check covers all three ids. For
    // example, 0 | 0 | 4 would give 4.
    EXPECT_EQ(drive.dbId() | drive.id() | drive.accountDbId(), 0);
    EXPECT_EQ(drive.size() | drive.usedSize(), 0);
    EXPECT_FALSE(drive.notifications() || drive.admin() || drive.maintenance() || drive.locked() || drive.accessDenied() ||
                 drive.isFree());
    EXPECT_FALSE(drive.color().isValid());
    const DriveAvailableInfo available;
    EXPECT_EQ(available.driveId() | available.userId() | available.accountId() | available.userDbId(), 0);
    EXPECT_FALSE(available.color().isValid());
}

} // namespace ZYN
