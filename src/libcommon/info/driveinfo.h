/*
 * Declares DriveInfo, a value type for a drive the user has added. It holds database, service and
 * account ids, a name, two sizes, a colour and six flags. It comes with accessors, Poco
 * DynamicStruct conversion and QDataStream operators for one drive or a list.
 */
#pragma once

#include <Poco/Dynamic/Struct.h>

#include <QColor>
#include <QDataStream>
#include <QList>
#include <QString>

#include <cstdint>

namespace ZYN {

// A drive of an account that the user has added. The two sizes travel in the structure form only.
class DriveInfo {
    public:
        // Every field starts at zero, false, empty, or an invalid colour.
        DriveInfo() = default;

        int dbId() const { return _dbId; }
        void setDbId(int dbId) { _dbId = dbId; }
        int id() const { return _id; }
        void setId(int id) { _id = id; }
        int accountDbId() const { return _accountDbId; }
        void setAccountDbId(int accountDbId) { _accountDbId = accountDbId; }
        const QString &name() const { return _name; }
        void setName(const QString &name) { _name = name; }
        int64_t size() const { return _size; }
        void setSize(int64_t size) { _size = size; }
        const QColor &color() const { return _color; }
        void setColor(const QColor &color) { _color = color; }
        bool notifications() const { return _notifications; }
        void setNotifications(bool notifications) { _notifications = notifications; }
        bool admin() const { return _admin; }
        void setAdmin(bool admin) { _admin = admin; }
        bool maintenance() const { return _maintenance; }
        void setMaintenance(bool maintenance) { _maintenance = maintenance; }
        bool locked() const { return _locked; }
        void setLocked(bool locked) { _locked = locked; }
        int64_t usedSize() const { return _usedSize; }
        void setUsedSize(int64_t usedSize) { _usedSize = usedSize; }
        bool accessDenied() const { return _accessDenied; }
        void setAccessDenied(bool accessDenied) { _accessDenied = accessDenied; }
        bool isFree() const { return _isFree; }
        void setIsFree(bool isFree) { _isFree = isFree; }

        void toDynamicStruct(Poco::DynamicStruct &dstruct) const;
        void fromDynamicStruct(const Poco::DynamicStruct &dstruct);

    private:
        int _dbId = 0;
        int _id = 0;
        int _accountDbId = 0;
        QString _name;
        // Unlike the ids, 64 bits wide, so values past 2^31 fit.
        int64_t _size = 0;
        // Invalid until set; a colour that passes through the structure form loses its alpha.
        QColor _color;
        bool _notifications = false;
        bool _admin = false;
        bool _maintenance = false;
        bool _locked = false;
        int64_t _usedSize = 0;
        bool _accessDenied = false;
        bool _isFree = false;

        // Friends so the stream operators reach the private fields directly.
        friend QDataStream &operator<<(QDataStream &out, const DriveInfo &info);
        friend QDataStream &operator>>(QDataStream &in, DriveInfo &info);
};

QDataStream &operator<<(QDataStream &out, const DriveInfo &info);
QDataStream &operator>>(QDataStream &in, DriveInfo &info);
QDataStream &operator<<(QDataStream &out, const QList<DriveInfo> &list);
QDataStream &operator>>(QDataStream &in, QList<DriveInfo> &list);

} // namespace ZYN
