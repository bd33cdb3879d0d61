/*
 * Holds one user of the storage service as a plain value, with a getter and a setter for each
 * field. It converts both ways with a Poco DynamicStruct. It also has QDataStream operators for a
 * single user and for a QList of users.
 */
#pragma once

#include <Poco/Dynamic/Struct.h>

#include <QDataStream>
#include <QImage>
#include <QList>
#include <QString>

namespace ZYN {

// A user of the storage service known to the server.
class UserInfo {
    public:
        UserInfo() = default;
        // avatarUrl and isStaff are not parameters here, so they keep their empty and false
        // defaults until set.
        UserInfo(int dbId, int userId, const QString &name, const QString &email, const QImage &avatar, bool isConnected);

        int dbId() const { return _dbId; }
        void setDbId(int dbId) { _dbId = dbId; }
        int userId() const { return _userId; }
        void setUserId(int userId) { _userId = userId; }
        const QString &name() const { return _name; }
        void setName(const QString &name) { _name = name; }
        const QString &email() const { return _email; }
        void setEmail(const QString &email) { _email = email; }
        const QImage &avatar() const { return _avatar; }
        void setAvatar(const QImage &avatar) { _avatar = avatar; }
        const QString &avatarUrl() const { return _avatarUrl; }
        void setAvatarUrl(const QString &avatarUrl) { _avatarUrl = avatarUrl; }
        bool isConnected() const { return _isConnected; }
        void setIsConnected(bool isConnected) { _isConnected = isConnected; }
        bool isStaff() const { return _isStaff; }
        void setIsStaff(bool isStaff) { _isStaff = isStaff; }

        // A null avatar is left out of the structure; reading one without "avatar" gives a null image.
        void toDynamicStruct(Poco::DynamicStruct &dstruct) const;
        void fromDynamicStruct(const Poco::DynamicStruct &dstruct);

    private:
        // Both ids stay -1 in a default-constructed user until they are set.
        int _dbId = -1;
        int _userId = -1;
        QString _name;
        QString _email;
        QImage _avatar;
        QString _avatarUrl;
        bool _isConnected = false;
        bool _isStaff = false;

        // Friendship lets the stream operators read and write the private fields.
        friend QDataStream &operator<<(QDataStream &out, const UserInfo &info);
        friend QDataStream &operator>>(QDataStream &in, UserInfo &info);
};

QDataStream &operator<<(QDataStream &out, const UserInfo &info);
QDataStream &operator>>(QDataStream &in, UserInfo &info);
QDataStream &operator<<(QDataStream &out, const QList<UserInfo> &list);
QDataStream &operator>>(QDataStream &in, QList<UserInfo> &list);

} // namespace ZYN
