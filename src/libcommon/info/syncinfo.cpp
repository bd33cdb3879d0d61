/*
 * Serialises a sync's pairing data in two forms. The Poco::DynamicStruct form has one key per
 * field and passes the virtual file mode as the enumeration itself. The QDataStream form writes
 * the two ids as qint32 and sends the mode through InfoStream's enum helpers. Readers and writers
 * must keep the same key names and the same field order, and the list operators let several syncs
 * travel in one stream.
 */
#include "syncinfo.h"

#include "infostream.h"
#include "libcommon/utility/commonutility.h"

namespace ZYN {

SyncInfo::SyncInfo(int dbId, int driveDbId, const QString &localPath, const QString &targetPath, const QString &targetNodeId,
                   bool supportVfs, VirtualFileMode virtualFileMode, const QString &navigationPaneClsid) :
    _dbId(dbId),
    _driveDbId(driveDbId),
    _localPath(localPath),
    _targetPath(targetPath),
    _targetNodeId(targetNodeId),
    _supportVfs(supportVfs),
    _virtualFileMode(virtualFileMode),
    _navigationPaneClsid(navigationPaneClsid) {}

void SyncInfo::toDynamicStruct(Poco::DynamicStruct &dstruct) const {
    CommonUtility::writeValueToStruct(dstruct, "dbId", _dbId);
    CommonUtility::writeValueToStruct(dstruct, "driveDbId", _driveDbId);
    CommonUtility::writeValueToStruct(dstruct, "localPath", _localPath);
    CommonUtility::writeValueToStruct(dstruct, "targetPath", _targetPath);
    CommonUtility::writeValueToStruct(dstruct, "targetNodeId", _targetNodeId);
    CommonUtility::writeValueToStruct(dstruct, "supportVfs", _supportVfs);
    CommonUtility::writeValueToStruct(dstruct, "virtualFileMode", _virtualFileMode);
    // The navigation pane string is stored as given, and is written even when it is empty.
    CommonUtility::writeValueToStruct(dstruct, "navigationPaneClsid", _navigationPaneClsid);
}

void SyncInfo::fromDynamicStruct(const Poco::DynamicStruct &dstruct) {
    CommonUtility::readValueFromStruct(dstruct, "dbId", _dbId);
    CommonUtility::readValueFromStruct(dstruct, "driveDbId", _driveDbId);
    CommonUtility::readValueFromStruct(dstruct, "localPath", _localPath);
    CommonUtility::readValueFromStruct(dstruct, "targetPath", _targetPath);
    CommonUtility::readValueFromStruct(dstruct, "targetNodeId", _targetNodeId);
    CommonUtility::readValueFromStruct(dstruct, "supportVfs", _supportVfs);
    CommonUtility::readValueFromStruct(dstruct, "virtualFileMode", _virtualFileMode);
    CommonUtility::readValueFromStruct(dstruct, "navigationPaneClsid", _navigationPaneClsid);
}

QDataStream &operator<<(QDataStream &out, const SyncInfo &info) {
    // The ids are cast to qint32 so their stream width is fixed.
    out << static_cast<qint32>(info._dbId) << static_cast<qint32>(info._driveDbId) << info._localPath << info._targetPath
        << info._targetNodeId << info._supportVfs;
    InfoStream::writeEnum(out, info._virtualFileMode);
    out << info._navigationPaneClsid;
    return out;
}

QDataStream &operator>>(QDataStream &in, SyncInfo &info) {
    in >> info._dbId >> info._driveDbId >> info._localPath >> info._targetPath >> info._targetNodeId >> info._supportVfs;
    // VirtualFileMode::Mac is passed as the highest accepted value.
    InfoStream::readCheckedEnum(in, info._virtualFileMode, VirtualFileMode::Mac);
    in >> info._navigationPaneClsid;
    return in;
}

QDataStream &operator<<(QDataStream &out, const QList<SyncInfo> &list) {
    return InfoStream::writeList(out, list);
}

QDataStream &operator>>(QDataStream &in, QList<SyncInfo> &list) {
    return InfoStream::readList(in, list);
}

} // namespace ZYN
