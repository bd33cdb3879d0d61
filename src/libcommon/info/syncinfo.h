/*
 * Value object for one sync, linking a local folder to a target on a drive by path and node id,
 * along with its virtual file settings and a navigation pane identifier. Each field has a plain
 * getter and setter. The member structure methods and the friend stream operators read and write
 * the private fields directly.
 */
#pragma once

#include "libcommon/utility/types.h"

#include <Poco/Dynamic/Struct.h>

#include <QDataStream>
#include <QList>
#include <QString>

namespace ZYN {

// A sync: the pairing of a local folder with a folder of a drive.
class SyncInfo {
    public:
        SyncInfo() = default;
        // Sets every field the class has, so a constructed object needs no further setters before
        // it is serialised.
        SyncInfo(int dbId, int driveDbId, const QString &localPath, const QString &targetPath, const QString &targetNodeId,
                 bool supportVfs, VirtualFileMode virtualFileMode, const QString &navigationPaneClsid);

        int dbId() const { return _dbId; }
        void setDbId(int dbId) { _dbId = dbId; }
        int driveDbId() const { return _driveDbId; }
        void setDriveDbId(int driveDbId) { _driveDbId = driveDbId; }
        const QString &localPath() const { return _localPath; }
        void setLocalPath(const QString &localPath) { _localPath = localPath; }
        const QString &targetPath() const { return _targetPath; }
        void setTargetPath(const QString &targetPath) { _targetPath = targetPath; }
        const QString &targetNodeId() const { return _targetNodeId; }
        void setTargetNodeId(const QString &targetNodeId) { _targetNodeId = targetNodeId; }
        bool supportVfs() const { return _supportVfs; }
        void setSupportVfs(bool supportVfs) { _supportVfs = supportVfs; }
        VirtualFileMode virtualFileMode() const { return _virtualFileMode; }
        void setVirtualFileMode(VirtualFileMode virtualFileMode) { _virtualFileMode = virtualFileMode; }
        const QString &navigationPaneClsid() const { return _navigationPaneClsid; }
        void setNavigationPaneClsid(const QString &navigationPaneClsid) { _navigationPaneClsid = navigationPaneClsid; }

        void toDynamicStruct(Poco::DynamicStruct &dstruct) const;
        // Throws CommonUtility::InvalidEnumerationValue for a mode past the last one.
        void fromDynamicStruct(const Poco::DynamicStruct &dstruct);

    private:
        // Both ids start at 0 in a default-built object, and either reader overwrites them.
        int _dbId = 0;
        int _driveDbId = 0;
        QString _localPath;
        QString _targetPath;
        QString _targetNodeId;
        // supportVfs and virtualFileMode are independent fields. The class does not tie one to the
        // other, so a caller can set a mode while the flag is false.
        bool _supportVfs = false;
        VirtualFileMode _virtualFileMode = VirtualFileMode::Off;
        QString _navigationPaneClsid;

        friend QDataStream &operator<<(QDataStream &out, const SyncInfo &info);
        friend QDataStream &operator>>(QDataStream &in, SyncInfo &info);
};

QDataStream &operator<<(QDataStream &out, const SyncInfo &info);
// A mode past the last one marks the stream as corrupt.
QDataStream &operator>>(QDataStream &in, SyncInfo &info);
QDataStream &operator<<(QDataStream &out, const QList<SyncInfo> &list);
QDataStream &operator>>(QDataStream &in, QList<SyncInfo> &list);

} // namespace ZYN
