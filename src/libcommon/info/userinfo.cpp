/*
 * Serialises a user account entry. The structure form encodes the avatar as PNG bytes in a byte
 * vector under a key it may omit, and the reader decodes those bytes back into a QImage. The
 * stream form instead hands the QImage to Qt's own image stream operator. Both forms carry the
 * ids, name, email, connection and staff flags and the avatar URL, each in its own fixed order.
 */
#include "userinfo.h"

#include "infostream.h"
#include "libcommon/utility/commonutility.h"

#include <QBuffer>
#include <QByteArray>

#include <vector>

namespace ZYN {

namespace {

const std::string avatarKey = "avatar";

} // namespace

UserInfo::UserInfo(int dbId, int userId, const QString &name, const QString &email, const QImage &avatar, bool isConnected) :
    _dbId(dbId), _userId(userId), _name(name), _email(email), _avatar(avatar), _isConnected(isConnected) {}

void UserInfo::toDynamicStruct(Poco::DynamicStruct &dstruct) const {
    CommonUtility::writeValueToStruct(dstruct, "dbId", _dbId);
    CommonUtility::writeValueToStruct(dstruct, "userId", _userId);
    CommonUtility::writeValueToStruct(dstruct, "name", _name);
    CommonUtility::writeValueToStruct(dstruct, "email", _email);

    // Builds the PNG in memory through a QBuffer over this byte array. If the buffer cannot open
    // or the image cannot be saved, as with a null image, the avatar key is left out.
    QByteArray png;
    QBuffer buffer(&png);
    if (buffer.open(QIODevice::WriteOnly) && _avatar.save(&buffer, "PNG")) {
        buffer.close();
        CommonUtility::writeValueToStruct(dstruct, avatarKey, std::vector<unsigned char>(png.cbegin(), png.cend()));
    }

    CommonUtility::writeValueToStruct(dstruct, "isConnected", _isConnected);
    CommonUtility::writeValueToStruct(dstruct, "isStaff", _isStaff);
    CommonUtility::writeValueToStruct(dstruct, "avatarUrl", _avatarUrl);
}

void UserInfo::fromDynamicStruct(const Poco::DynamicStruct &dstruct) {
    CommonUtility::readValueFromStruct(dstruct, "dbId", _dbId);
    CommonUtility::readValueFromStruct(dstruct, "userId", _userId);
    CommonUtility::readValueFromStruct(dstruct, "name", _name);
    CommonUtility::readValueFromStruct(dstruct, "email", _email);

    // The writer leaves a null avatar out, so an absent key means "no picture".
    if (dstruct.contains(avatarKey)) {
        std::vector<unsigned char> bytes;
        CommonUtility::readValueFromStruct(dstruct, avatarKey, bytes);
        // Bytes that QImage::fromData cannot decode give a null image, the same result as an
        // absent key.
        _avatar =
                QImage::fromData(QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size())));
    } else {
        _avatar = QImage();
    }

    CommonUtility::readValueFromStruct(dstruct, "isConnected", _isConnected);
    CommonUtility::readValueFromStruct(dstruct, "isStaff", _isStaff);
    CommonUtility::readValueFromStruct(dstruct, "avatarUrl", _avatarUrl);
}

QDataStream &operator<<(QDataStream &out, const UserInfo &info) {
    // The ids go out as qint32. The reader reads them into qint32 locals and then assigns them, so
    // both sides use that width.
    out << static_cast<qint32>(info._dbId) << static_cast<qint32>(info._userId) << info._name << info._email << info._avatar
        << info._isConnected << info._isStaff << info._avatarUrl;
    return out;
}

QDataStream &operator>>(QDataStream &in, UserInfo &info) {
    qint32 dbId = 0;
    qint32 userId = 0;
    in >> dbId >> userId >> info._name >> info._email >> info._avatar >> info._isConnected >> info._isStaff >> info._avatarUrl;
    info._dbId = dbId;
    info._userId = userId;
    return in;
}

QDataStream &operator<<(QDataStream &out, const QList<UserInfo> &list) {
    return InfoStream::writeList(out, list);
}

QDataStream &operator>>(QDataStream &in, QList<UserInfo> &list) {
    return InfoStream::readList(in, list);
}

} // namespace ZYN
