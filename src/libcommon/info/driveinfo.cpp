/*
 * Converts a DriveInfo to and from a Poco dynamic structure and a QDataStream. The structure
 * carries all thirteen fields, with the colour as "#rrggbb" text parsed back by
 * QColor::fromString. The stream carries the other eleven, so operator>> leaves _size and
 * _usedSize as they were in the receiving object. The field order in operator<< and operator>>
 * must match.
 */
#include "driveinfo.h"

#include "infostream.h"
#include "libcommon/utility/commonutility.h"

namespace ZYN {

// Every field goes in under a key named after it; the two sizes go in as int64_t.
void DriveInfo::toDynamicStruct(Poco::DynamicStruct &dstruct) const {
    CommonUtility::writeValueToStruct(dstruct, "dbId", _dbId);
    CommonUtility::writeValueToStruct(dstruct, "id", _id);
    CommonUtility::writeValueToStruct(dstruct, "accountDbId", _accountDbId);
    CommonUtility::writeValueToStruct(dstruct, "name", _name);
    CommonUtility::writeValueToStruct(dstruct, "size", static_cast<int64_t>(_size));
    // HexRgb drops the alpha channel, so a translucent colour comes back opaque.
    CommonUtility::writeValueToStruct(dstruct, "color", _color.name(QColor::HexRgb).toStdString());
    CommonUtility::writeValueToStruct(dstruct, "notifications", _notifications);
    CommonUtility::writeValueToStruct(dstruct, "admin", _admin);
    CommonUtility::writeValueToStruct(dstruct, "maintenance", _maintenance);
    CommonUtility::writeValueToStruct(dstruct, "locked", _locked);
    CommonUtility::writeValueToStruct(dstruct, "usedSize", static_cast<int64_t>(_usedSize));
    CommonUtility::writeValueToStruct(dstruct, "accessDenied", _accessDenied);
    CommonUtility::writeValueToStruct(dstruct, "isFree", _isFree);
}

void DriveInfo::fromDynamicStruct(const Poco::DynamicStruct &dstruct) {
    CommonUtility::readValueFromStruct(dstruct, "dbId", _dbId);
    CommonUtility::readValueFromStruct(dstruct, "id", _id);
    CommonUtility::readValueFromStruct(dstruct, "accountDbId", _accountDbId);
    CommonUtility::readValueFromStruct(dstruct, "name", _name);
    CommonUtility::readValueFromStruct(dstruct, "size", _size);
    QString colorName;
    CommonUtility::readValueFromStruct(dstruct, "color", colorName);
    // An empty or unknown name gives an invalid QColor rather than an error.
    _color = QColor::fromString(colorName);
    CommonUtility::readValueFromStruct(dstruct, "notifications", _notifications);
    CommonUtility::readValueFromStruct(dstruct, "admin", _admin);
    CommonUtility::readValueFromStruct(dstruct, "maintenance", _maintenance);
    CommonUtility::readValueFromStruct(dstruct, "locked", _locked);
    CommonUtility::readValueFromStruct(dstruct, "usedSize", _usedSize);
    CommonUtility::readValueFromStruct(dstruct, "accessDenied", _accessDenied);
    CommonUtility::readValueFromStruct(dstruct, "isFree", _isFree);
}

QDataStream &operator<<(QDataStream &out, const DriveInfo &info) {
    // The ids go as qint32, then the name and colour through Qt's operators, then the five bools;
    // operator>> must read them in this order.
    out << static_cast<qint32>(info._dbId) << static_cast<qint32>(info._id) << static_cast<qint32>(info._accountDbId)
        << info._name << info._color << info._notifications << info._admin << info._maintenance << info._locked
        << info._accessDenied << info._isFree;
    return out;
}

QDataStream &operator>>(QDataStream &in, DriveInfo &info) {
    in >> info._dbId >> info._id >> info._accountDbId >> info._name >> info._color >> info._notifications >> info._admin >>
            info._maintenance >> info._locked >> info._accessDenied >> info._isFree;
    return in;
}

QDataStream &operator<<(QDataStream &out, const QList<DriveInfo> &list) {
    return InfoStream::writeList(out, list);
}

QDataStream &operator>>(QDataStream &in, QList<DriveInfo> &list) {
    return InfoStream::readList(in, list);
}

} // namespace ZYN
