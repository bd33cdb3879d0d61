/*
 * Declares AccountInfo, a value type holding two database ids, a service id and a UTF-8 name. It
 * comes with accessors, conversion to and from a Poco DynamicStruct, and QDataStream operators for
 * one account or a list.
 */
#pragma once

#include <Poco/Dynamic/Struct.h>

#include <QDataStream>
#include <QList>

#include <string>

namespace ZYN {

// An account of the storage service under a user. `id` travels in the structure form only.
class AccountInfo {
    public:
        AccountInfo() = default;
        AccountInfo(int dbId, int userDbId);

        int dbId() const { return _dbId; }
        void setDbId(int dbId) { _dbId = dbId; }
        int userDbId() const { return _userDbId; }
        void setUserDbId(int userDbId) { _userDbId = userDbId; }
        int id() const { return _id; }
        void setId(int id) { _id = id; }
        const std::string &name() const { return _name; } // UTF-8
        void setName(const std::string &name) { _name = name; }

        void toDynamicStruct(Poco::DynamicStruct &dstruct) const;
        void fromDynamicStruct(const Poco::DynamicStruct &dstruct);

    private:
        int _dbId = 0;
        int _userDbId = 0;
        // -1 until set, unlike the other two ids, which start at 0.
        int _id = -1;
        std::string _name;

        // Friends so the stream operators read and write the private fields directly.
        friend QDataStream &operator<<(QDataStream &out, const AccountInfo &info);
        friend QDataStream &operator>>(QDataStream &in, AccountInfo &info);
};

QDataStream &operator<<(QDataStream &out, const AccountInfo &info);
QDataStream &operator>>(QDataStream &in, AccountInfo &info);
QDataStream &operator<<(QDataStream &out, const QList<AccountInfo> &list);
QDataStream &operator>>(QDataStream &in, QList<AccountInfo> &list);

} // namespace ZYN
