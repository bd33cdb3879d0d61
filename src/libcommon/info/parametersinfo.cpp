/*
 * Carries the client settings record in two forms: a Poco dynamic structure with base64 dialog
 * geometry, and a Qt binary stream whose reader rejects enum numbers past a bound. The forms carry
 * different fields: darkTheme travels only in the stream, and sentryEnabled and matomoEnabled only
 * in the structure. The structure reader treats monoIcons, dialogGeometry and maxAllowedCpu as
 * optional and keeps their current values when the keys are absent.
 */
#include "parametersinfo.h"

#include "infostream.h"
#include "libcommon/utility/commonutility.h"

#include <utility>
#include <vector>

namespace ZYN {

namespace {

// Keys that are read only after a contains() check are named once here, so the check and the read
// use the same spelling.
const std::string monoIconsKey = "monoIcons";
const std::string dialogGeometryKey = "dialogGeometry";
const std::string maxAllowedCpuKey = "maxAllowedCpu";

// One nested entry per dialog: the dialog name in plain text, its bytes in base64.
Poco::Dynamic::Var geometryToVar(const QMap<QString, QByteArray> &geometry) {
    Poco::DynamicStruct nested;
    for (auto it = geometry.cbegin(); it != geometry.cend(); ++it) {
        // The QByteArray is copied into unsigned char bytes so that the vector form of
        // writeValueToStruct stores them.
        const std::vector<unsigned char> bytes(it.value().cbegin(), it.value().cend());
        CommonUtility::writeValueToStruct(nested, it.key().toStdString(), bytes);
    }
    return Poco::Dynamic::Var(nested);
}

// Entries are merged into `geometry`. The bytes come back exactly as they were written.
void mergeGeometry(const Poco::Dynamic::Var &value, QMap<QString, QByteArray> &geometry) {
    // extract throws Poco's BadCastException when the value is not a DynamicStruct, so a malformed
    // geometry entry stops fromDynamicStruct here with the earlier fields already read.
    const auto &nested = value.extract<Poco::DynamicStruct>();
    for (const auto &[name, entry] : nested) {
        std::vector<unsigned char> bytes;
        CommonUtility::base64ToBytes(entry.convert<std::string>(), bytes);
        // insert replaces an entry of the same name and keeps dialogs the structure does not
        // mention. Example: a map holding A and B merged with B and C ends with A, the new B, and
        // C.
        geometry.insert(QString::fromStdString(name),
                        QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size())));
    }
}

} // namespace

// dialogGeometry is taken by value and moved in; the proxy settings, distribution channel,
// sentryEnabled and matomoEnabled are not set here.
ParametersInfo::ParametersInfo(Language language, bool monoIcons, bool autoStart, bool moveToTrash,
                               NotificationsDisabled notificationsDisabled, bool useLog, LogLevel logLevel, bool extendedLog,
                               bool purgeOldLogs, bool darkTheme, QMap<QString, QByteArray> dialogGeometry, int maxAllowedCpu) :
    _language(language),
    _monoIcons(monoIcons),
    _autoStart(autoStart),
    _moveToTrash(moveToTrash),
    _notificationsDisabled(notificationsDisabled),
    _useLog(useLog),
    _logLevel(logLevel),
    _extendedLog(extendedLog),
    _purgeOldLogs(purgeOldLogs),
    _darkTheme(darkTheme),
    _dialogGeometry(std::move(dialogGeometry)),
    _maxAllowedCpu(maxAllowedCpu) {}

void ParametersInfo::toDynamicStruct(Poco::DynamicStruct &dstruct) const {
    CommonUtility::writeValueToStruct(dstruct, "language", _language);
    CommonUtility::writeValueToStruct(dstruct, monoIconsKey, _monoIcons);
    CommonUtility::writeValueToStruct(dstruct, "autoStart", _autoStart);
    CommonUtility::writeValueToStruct(dstruct, "moveToTrash", _moveToTrash);
    CommonUtility::writeValueToStruct(dstruct, "notificationsDisabled", _notificationsDisabled);
    CommonUtility::writeValueToStruct(dstruct, "useLog", _useLog);
    CommonUtility::writeValueToStruct(dstruct, "logLevel", _logLevel);
    CommonUtility::writeValueToStruct(dstruct, "extendedLog", _extendedLog);
    CommonUtility::writeValueToStruct(dstruct, "purgeOldLogs", _purgeOldLogs);
    // Proxy settings and dialog geometry are nested values, so each is written through a converter
    // passed as the last argument.
    CommonUtility::writeValueToStruct(dstruct, "proxyConfigInfo", _proxyConfigInfo, ProxyConfigInfoToVar());
    CommonUtility::writeValueToStruct(dstruct, dialogGeometryKey, _dialogGeometry, geometryToVar);
    CommonUtility::writeValueToStruct(dstruct, maxAllowedCpuKey, _maxAllowedCpu);
    CommonUtility::writeValueToStruct(dstruct, "distributionChannel", _distributionChannel);
    CommonUtility::writeValueToStruct(dstruct, "sentryEnabled", _sentryEnabled);
    CommonUtility::writeValueToStruct(dstruct, "matomoEnabled", _matomoEnabled);
}

void ParametersInfo::fromDynamicStruct(const Poco::DynamicStruct &dstruct) {
    CommonUtility::readValueFromStruct(dstruct, "language", _language);
    // When this key is absent the field keeps whatever it held before the call, unlike the keys
    // read unconditionally around it.
    if (dstruct.contains(monoIconsKey)) CommonUtility::readValueFromStruct(dstruct, monoIconsKey, _monoIcons);
    CommonUtility::readValueFromStruct(dstruct, "autoStart", _autoStart);
    CommonUtility::readValueFromStruct(dstruct, "moveToTrash", _moveToTrash);
    CommonUtility::readValueFromStruct(dstruct, "notificationsDisabled", _notificationsDisabled);
    CommonUtility::readValueFromStruct(dstruct, "useLog", _useLog);
    CommonUtility::readValueFromStruct(dstruct, "logLevel", _logLevel);
    CommonUtility::readValueFromStruct(dstruct, "extendedLog", _extendedLog);
    CommonUtility::readValueFromStruct(dstruct, "purgeOldLogs", _purgeOldLogs);
    CommonUtility::readValueFromStruct(dstruct, "proxyConfigInfo", _proxyConfigInfo, VarToProxyConfigInfo());
    // Merges rather than replaces, so geometry already in the object survives; the stream reader
    // instead replaces the whole map.
    if (dstruct.contains(dialogGeometryKey)) mergeGeometry(dstruct[dialogGeometryKey], _dialogGeometry);
    if (dstruct.contains(maxAllowedCpuKey)) CommonUtility::readValueFromStruct(dstruct, maxAllowedCpuKey, _maxAllowedCpu);
    CommonUtility::readValueFromStruct(dstruct, "distributionChannel", _distributionChannel);
    CommonUtility::readValueFromStruct(dstruct, "sentryEnabled", _sentryEnabled);
    CommonUtility::readValueFromStruct(dstruct, "matomoEnabled", _matomoEnabled);
}

QDataStream &operator<<(QDataStream &out, const ParametersInfo &info) {
    // This order is the wire format shared with operator>>; maxAllowedCpu and each enum are
    // written as qint32.
    InfoStream::writeEnum(out, info._language);
    out << info._monoIcons << info._autoStart << info._moveToTrash;
    InfoStream::writeEnum(out, info._notificationsDisabled);
    out << info._useLog;
    InfoStream::writeEnum(out, info._logLevel);
    out << info._extendedLog << info._purgeOldLogs << info._darkTheme << info._dialogGeometry
        << static_cast<qint32>(info._maxAllowedCpu) << info._proxyConfigInfo;
    InfoStream::writeEnum(out, info._distributionChannel);
    return out;
}

QDataStream &operator>>(QDataStream &in, ParametersInfo &info) {
    // Each enum is checked against the last enumerator accepted. Example: a logLevel of -1 becomes
    // 4294967295 as quint32, which exceeds Fatal's value, so the stream status becomes
    // ReadCorruptData and _logLevel keeps its earlier value.
    InfoStream::readCheckedEnum(in, info._language, Language::Dutch);
    in >> info._monoIcons >> info._autoStart >> info._moveToTrash;
    InfoStream::readCheckedEnum(in, info._notificationsDisabled, NotificationsDisabled::Always);
    in >> info._useLog;
    InfoStream::readCheckedEnum(in, info._logLevel, LogLevel::Fatal);
    // Qt's map reader empties the map first and again when an entry fails.
    in >> info._extendedLog >> info._purgeOldLogs >> info._darkTheme >> info._dialogGeometry >> info._maxAllowedCpu >>
            info._proxyConfigInfo;
    // VersionChannel::Unknown is the highest channel number accepted, so any larger number marks
    // the stream corrupt.
    InfoStream::readCheckedEnum(in, info._distributionChannel, VersionChannel::Unknown);
    return in;
}

} // namespace ZYN
