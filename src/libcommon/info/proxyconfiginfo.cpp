/*
 * Implements the proxy settings' structure and stream serialisations, plus two functors that wrap
 * the structure form in a Poco::Dynamic::Var so it can be stored as a nested value. The full
 * constructor, setPwd, fromDynamicStruct and operator>> each pass the resulting password to
 * platform::SecretSet. hasPassword is optional when read from a structure but is always written
 * and read in the stream form.
 */
#include "proxyconfiginfo.h"

#include "infostream.h"
#include "libcommon/utility/commonutility.h"
#include "platform/secretset.h"

#include <utility>

namespace ZYN {

namespace {

// One constant serves both the writer and the contains() check, so the key cannot drift between
// them.
const std::string hasPasswordKey = "hasPassword";

// Converts to std::string first, and registers unconditionally, including when the password is
// empty.
void registerPassword(const QString &pwd) {
    platform::SecretSet::instance().add(pwd.toStdString());
}

} // namespace

ProxyConfigInfo::ProxyConfigInfo(ProxyType type, QString hostName, int port, bool needsAuth, QString user, QString pwd) :
    _type(type),
    _hostName(std::move(hostName)),
    _port(port),
    _needsAuth(needsAuth),
    _user(std::move(user)),
    _pwd(std::move(pwd)) {
    registerPassword(_pwd);
}

void ProxyConfigInfo::setPwd(const QString &pwd) {
    _pwd = pwd;
    registerPassword(_pwd);
}

void ProxyConfigInfo::toDynamicStruct(Poco::DynamicStruct &dstruct) const {
    CommonUtility::writeValueToStruct(dstruct, "type", _type);
    CommonUtility::writeValueToStruct(dstruct, "hostName", _hostName);
    CommonUtility::writeValueToStruct(dstruct, "port", _port);
    CommonUtility::writeValueToStruct(dstruct, "needsAuth", _needsAuth);
    CommonUtility::writeValueToStruct(dstruct, "user", _user);
    CommonUtility::writeValueToStruct(dstruct, "pwd", _pwd);
    CommonUtility::writeValueToStruct(dstruct, hasPasswordKey, _hasPassword);
}

void ProxyConfigInfo::fromDynamicStruct(const Poco::DynamicStruct &dstruct) {
    CommonUtility::readValueFromStruct(dstruct, "type", _type);
    CommonUtility::readValueFromStruct(dstruct, "hostName", _hostName);
    CommonUtility::readValueFromStruct(dstruct, "port", _port);
    CommonUtility::readValueFromStruct(dstruct, "needsAuth", _needsAuth);
    CommonUtility::readValueFromStruct(dstruct, "user", _user);
    CommonUtility::readValueFromStruct(dstruct, "pwd", _pwd);
    registerPassword(_pwd);
    // Optional: a peer that does not know the flag simply sends none.
    if (dstruct.contains(hasPasswordKey)) CommonUtility::readValueFromStruct(dstruct, hasPasswordKey, _hasPassword);
}

QDataStream &operator<<(QDataStream &out, const ProxyConfigInfo &info) {
    InfoStream::writeEnum(out, info._type);
    // The port is cast to qint32 so that its width on the stream is fixed.
    out << info._hostName << static_cast<qint32>(info._port) << info._needsAuth << info._user << info._pwd << info._hasPassword;
    return out;
}

QDataStream &operator>>(QDataStream &in, ProxyConfigInfo &info) {
    // ProxyType::Socks5 is the upper bound for the check. The fields after it must be read in
    // exactly the order operator<< writes them.
    InfoStream::readCheckedEnum(in, info._type, ProxyType::Socks5);
    in >> info._hostName >> info._port >> info._needsAuth >> info._user >> info._pwd >> info._hasPassword;
    registerPassword(info._pwd);
    return in;
}

Poco::Dynamic::Var ProxyConfigInfoToVar::operator()(const ProxyConfigInfo &info) const {
    Poco::DynamicStruct dstruct;
    info.toDynamicStruct(dstruct);
    return Poco::Dynamic::Var(dstruct);
}

ProxyConfigInfo VarToProxyConfigInfo::operator()(const Poco::Dynamic::Var &value) const {
    ProxyConfigInfo info;
    // extract needs the Var to hold a DynamicStruct. A structure without hasPassword leaves it at
    // its default, false.
    info.fromDynamicStruct(value.extract<Poco::DynamicStruct>());
    return info;
}

} // namespace ZYN
