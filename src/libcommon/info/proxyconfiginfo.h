#pragma once

#include "libcommon/utility/types.h"

#include <Poco/Dynamic/Struct.h>
#include <Poco/Dynamic/Var.h>

#include <QDataStream>
#include <QString>

namespace ZYN {

// The client-facing proxy settings. The password only travels from the client to the server:
// the server sends an empty `pwd` and sets `hasPassword`; an empty `pwd` coming back means "unchanged".
// Every password set or received joins the process's secret set.
class ProxyConfigInfo {
    public:
        ProxyConfigInfo() = default;
        ProxyConfigInfo(ProxyType type, QString hostName, int port, bool needsAuth, QString user, QString pwd);

        ProxyType type() const { return _type; }
        void setType(ProxyType type) { _type = type; }
        const QString &hostName() const { return _hostName; }
        void setHostName(const QString &hostName) { _hostName = hostName; }
        int port() const { return _port; }
        void setPort(int port) { _port = port; }
        bool needsAuth() const { return _needsAuth; }
        void setNeedsAuth(bool needsAuth) { _needsAuth = needsAuth; }
        const QString &user() const { return _user; }
        void setUser(const QString &user) { _user = user; }
        const QString &pwd() const { return _pwd; }
        void setPwd(const QString &pwd);
        bool hasPassword() const { return _hasPassword; }
        void setHasPassword(bool hasPassword) { _hasPassword = hasPassword; }

        void toDynamicStruct(Poco::DynamicStruct &dstruct) const;
        // Throws CommonUtility::InvalidEnumerationValue for a type past the last one.
        void fromDynamicStruct(const Poco::DynamicStruct &dstruct);

    private:
        ProxyType _type = ProxyType::None;
        QString _hostName;
        int _port = 0;
        bool _needsAuth = false;
        QString _user;
        QString _pwd;
        bool _hasPassword = false;

        friend QDataStream &operator<<(QDataStream &out, const ProxyConfigInfo &info);
        friend QDataStream &operator>>(QDataStream &in, ProxyConfigInfo &info);
};

QDataStream &operator<<(QDataStream &out, const ProxyConfigInfo &info);
// A type past the last one marks the stream as corrupt.
QDataStream &operator>>(QDataStream &in, ProxyConfigInfo &info);

// Converters between a ProxyConfigInfo and the dynamic value of a nested structure.
struct ProxyConfigInfoToVar {
        Poco::Dynamic::Var operator()(const ProxyConfigInfo &info) const;
};
struct VarToProxyConfigInfo {
        // A value that holds no structure raises Poco::BadCastException.
        ProxyConfigInfo operator()(const Poco::Dynamic::Var &value) const;
};

} // namespace ZYN
