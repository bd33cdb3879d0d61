/*
 * Converts a VersionInfo to and from a Poco DynamicStruct, with one key per field, and to and from
 * a QDataStream. The stream format carries no field names, so operator>> must read the fields in
 * exactly the order operator<< writes them: channel, tag, build version, minimum OS version,
 * download URL.
 */
#include "versioninfo.h"

#include "infostream.h"
#include "libcommon/utility/commonutility.h"

namespace ZYN {

void VersionInfo::toDynamicStruct(Poco::DynamicStruct &dstruct) const {
    CommonUtility::writeValueToStruct(dstruct, "channel", channel);
    CommonUtility::writeValueToStruct(dstruct, "tag", tag);
    CommonUtility::writeValueToStruct(dstruct, "buildVersion", buildVersion);
    CommonUtility::writeValueToStruct(dstruct, "buildMinOsVersion", buildMinOsVersion);
    CommonUtility::writeValueToStruct(dstruct, "downloadUrl", downloadUrl);
}

void VersionInfo::fromDynamicStruct(const Poco::DynamicStruct &dstruct) {
    CommonUtility::readValueFromStruct(dstruct, "channel", channel);
    CommonUtility::readValueFromStruct(dstruct, "tag", tag);
    CommonUtility::readValueFromStruct(dstruct, "buildVersion", buildVersion);
    CommonUtility::readValueFromStruct(dstruct, "buildMinOsVersion", buildMinOsVersion);
    CommonUtility::readValueFromStruct(dstruct, "downloadUrl", downloadUrl);
}

QDataStream &operator<<(QDataStream &out, const VersionInfo &info) {
    InfoStream::writeEnum(out, info.channel);
    InfoStream::writeUtf8(out, info.tag);
    // For example, a build version of 2^63 is written as the qint64 -2^63 and cast back to 2^63 on
    // reading.
    out << static_cast<qint64>(info.buildVersion);
    InfoStream::writeUtf8(out, info.buildMinOsVersion);
    InfoStream::writeUtf8(out, info.downloadUrl);
    return out;
}

QDataStream &operator>>(QDataStream &in, VersionInfo &info) {
    InfoStream::readCheckedEnum(in, info.channel, VersionChannel::Unknown);
    InfoStream::readUtf8(in, info.tag);
    qint64 buildVersion = 0;
    in >> buildVersion;
    info.buildVersion = static_cast<uint64_t>(buildVersion);
    InfoStream::readUtf8(in, info.buildMinOsVersion);
    InfoStream::readUtf8(in, info.downloadUrl);
    return in;
}

} // namespace ZYN
