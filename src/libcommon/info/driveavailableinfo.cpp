/*
 * Converts a DriveAvailableInfo to and from a Poco dynamic structure and a QDataStream, both
 * carrying all seven fields. In the structure the colour is a "#rrggbb" text, parsed back with
 * QColor::fromString. In the stream it goes through QColor's own Qt operators, so alpha survives
 * only there. The field order in operator<< and operator>> must match.
 */
#include "driveavailableinfo.h"

#include "infostream.h"
#include "libcommon/utility/commonutility.h"

namespace ZYN {

// The QColor member is built straight from the text; _userDbId is not set here and stays 0.
DriveAvailableInfo::DriveAvailableInfo(int driveId, int userId, int accountId, const QString &accountName, const QString &name,
                                       const QString &colorName) :
    _driveId(driveId), _userId(userId), _accountId(accountId), _accountName(accountName), _name(name), _color(colorName) {}

void DriveAvailableInfo::toDynamicStruct(Poco::DynamicStruct &dstruct) const {
    CommonUtility::writeValueToStruct(dstruct, "driveId", _driveId);
    CommonUtility::writeValueToStruct(dstruct, "userId", _userId);
    CommonUtility::writeValueToStruct(dstruct, "accountId", _accountId);
    CommonUtility::writeValueToStruct(dstruct, "accountName", _accountName);
    CommonUtility::writeValueToStruct(dstruct, "name", _name);
    // HexRgb drops the alpha channel, so a translucent colour comes back opaque from the structure
    // form.
    CommonUtility::writeValueToStruct(dstruct, "color", _color.name(QColor::HexRgb).toStdString());
    CommonUtility::writeValueToStruct(dstruct, "userDbId", _userDbId);
}

void DriveAvailableInfo::fromDynamicStruct(const Poco::DynamicStruct &dstruct) {
    CommonUtility::readValueFromStruct(dstruct, "driveId", _driveId);
    CommonUtility::readValueFromStruct(dstruct, "userId", _userId);
    CommonUtility::readValueFromStruct(dstruct, "accountId", _accountId);
    CommonUtility::readValueFromStruct(dstruct, "accountName", _accountName);
    CommonUtility::readValueFromStruct(dstruct, "name", _name);
    QString colorName;
    CommonUtility::readValueFromStruct(dstruct, "color", colorName);
    // An empty or unknown name yields an invalid QColor, not an error.
    _color = QColor::fromString(colorName);
    CommonUtility::readValueFromStruct(dstruct, "userDbId", _userDbId);
}

QDataStream &operator<<(QDataStream &out, const DriveAvailableInfo &info) {
    // The ints go as qint32 and the QStrings and QColor through Qt's operators; operator>> reads
    // them in exactly this order, userDbId last.
    out << static_cast<qint32>(info._driveId) << static_cast<qint32>(info._userId) << static_cast<qint32>(info._accountId)
        << info._accountName << info._name << info._color << static_cast<qint32>(info._userDbId);
    return out;
}

QDataStream &operator>>(QDataStream &in, DriveAvailableInfo &info) {
    in >> info._driveId >> info._userId >> info._accountId >> info._accountName >> info._name >> info._color >> info._userDbId;
    return in;
}

QDataStream &operator<<(QDataStream &out, const QList<DriveAvailableInfo> &list) {
    return InfoStream::writeList(out, list);
}

QDataStream &operator>>(QDataStream &in, QList<DriveAvailableInfo> &list) {
    return InfoStream::readList(in, list);
}

} // namespace ZYN
