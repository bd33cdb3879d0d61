/*
 * Converts an AccountInfo to and from two forms: a Poco dynamic structure keyed by field name, and
 * a QDataStream in a fixed order. The structure form carries dbId, userDbId, id and name, while
 * the stream form carries dbId, userDbId and name, in an order that operator<< and operator>> must
 * keep alike. Lists of accounts go through the InfoStream list helpers.
 */
#include "accountinfo.h"

#include "infostream.h"
#include "libcommon/utility/commonutility.h"

namespace ZYN {

AccountInfo::AccountInfo(int dbId, int userDbId) : _dbId(dbId), _userDbId(userDbId) {}

void AccountInfo::toDynamicStruct(Poco::DynamicStruct &dstruct) const {
    CommonUtility::writeValueToStruct(dstruct, "dbId", _dbId);
    CommonUtility::writeValueToStruct(dstruct, "userDbId", _userDbId);
    CommonUtility::writeValueToStruct(dstruct, "id", _id);
    CommonUtility::writeValueToStruct(dstruct, "name", _name);
}

void AccountInfo::fromDynamicStruct(const Poco::DynamicStruct &dstruct) {
    CommonUtility::readValueFromStruct(dstruct, "dbId", _dbId);
    CommonUtility::readValueFromStruct(dstruct, "userDbId", _userDbId);
    CommonUtility::readValueFromStruct(dstruct, "id", _id);
    CommonUtility::readValueFromStruct(dstruct, "name", _name);
}

QDataStream &operator<<(QDataStream &out, const AccountInfo &info) {
    // The ids go out as qint32 so their width is fixed; operator>> reads them back in this same
    // order.
    out << static_cast<qint32>(info._dbId) << static_cast<qint32>(info._userDbId);
    // The name is a std::string, so it goes through InfoStream::writeUtf8; readUtf8 below is its
    // counterpart.
    InfoStream::writeUtf8(out, info._name);
    return out;
}

QDataStream &operator>>(QDataStream &in, AccountInfo &info) {
    in >> info._dbId >> info._userDbId;
    // _id is not read here, so it keeps whatever the object held, -1 if it was default-built.
    InfoStream::readUtf8(in, info._name);
    return in;
}

QDataStream &operator<<(QDataStream &out, const QList<AccountInfo> &list) {
    return InfoStream::writeList(out, list);
}

QDataStream &operator>>(QDataStream &in, QList<AccountInfo> &list) {
    return InfoStream::readList(in, list);
}

} // namespace ZYN
