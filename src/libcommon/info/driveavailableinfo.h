/*
 * Declares DriveAvailableInfo, a value type for a drive offered to a user. It holds the drive,
 * user and account ids, the account and drive names, a colour and the user's database id. It comes
 * with accessors, Poco DynamicStruct conversion and QDataStream operators for one item or a list.
 */
#pragma once

#include <Poco/Dynamic/Struct.h>

#include <QColor>
#include <QDataStream>
#include <QList>
#include <QString>

namespace ZYN {

// A drive that the service offers to a user and that can be added.
class DriveAvailableInfo {
    public:
        DriveAvailableInfo() = default;
        // `colorName` is parsed as in the structure form: a text naming no colour gives an invalid colour.
        DriveAvailableInfo(int driveId, int userId, int accountId, const QString &accountName, const QString &name,
                           const QString &colorName);

        int driveId() const { return _driveId; }
        void setDriveId(int driveId) { _driveId = driveId; }
        int userId() const { return _userId; }
        void setUserId(int userId) { _userId = userId; }
        int accountId() const { return _accountId; }
        void setAccountId(int accountId) { _accountId = accountId; }
        const QString &accountName() const { return _accountName; }
        void setAccountName(const QString &accountName) { _accountName = accountName; }
        const QString &name() const { return _name; }
        void setName(const QString &name) { _name = name; }
        const QColor &color() const { return _color; }
        void setColor(const QColor &color) { _color = color; }
        int userDbId() const { return _userDbId; }
        void setUserDbId(int userDbId) { _userDbId = userDbId; }

        void toDynamicStruct(Poco::DynamicStruct &dstruct) const;
        void fromDynamicStruct(const Poco::DynamicStruct &dstruct);

    private:
        int _driveId = 0;
        int _userId = 0;
        int _accountId = 0;
        QString _accountName;
        QString _name;
        // Invalid in a default-built object; the six-argument constructor and fromDynamicStruct
        // set it from a colour name.
        QColor _color;
        // Left at 0 by the six-argument constructor; only the setter, fromDynamicStruct and
        // operator>> give it a value.
        int _userDbId = 0;

        // Friends so the stream operators reach the private fields directly.
        friend QDataStream &operator<<(QDataStream &out, const DriveAvailableInfo &info);
        friend QDataStream &operator>>(QDataStream &in, DriveAvailableInfo &info);
};

QDataStream &operator<<(QDataStream &out, const DriveAvailableInfo &info);
QDataStream &operator>>(QDataStream &in, DriveAvailableInfo &info);
QDataStream &operator<<(QDataStream &out, const QList<DriveAvailableInfo> &list);
QDataStream &operator>>(QDataStream &in, QList<DriveAvailableInfo> &list);

} // namespace ZYN
