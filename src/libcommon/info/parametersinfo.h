/*
 * Holds the general settings as the client sees them in one value object, with a getter and setter
 * for each field and two serialisations: a QDataStream pair, whose friend declarations give it
 * direct access to the private fields, and a Poco::DynamicStruct pair. The default member
 * initialisers are the values a freshly built object carries. fromDynamicStruct keeps those values
 * for any optional key a structure leaves out. The proxy settings sit in a nested ProxyConfigInfo
 * rather than in flat fields.
 */
#pragma once

#include "libcommon/utility/types.h"
#include "proxyconfiginfo.h"

#include <Poco/Dynamic/Struct.h>

#include <QByteArray>
#include <QDataStream>
#include <QMap>
#include <QString>

namespace ZYN {

// The client-facing copy of the general settings. The stream form carries `darkTheme` but not the two
// reporting switches; the structure form carries the switches but not `darkTheme`.
class ParametersInfo {
    public:
        ParametersInfo() = default;
        // The full constructor leaves the proxy settings, the distribution channel and both
        // reporting switches at their defaults, so set them afterwards through their setters.
        ParametersInfo(Language language, bool monoIcons, bool autoStart, bool moveToTrash,
                       NotificationsDisabled notificationsDisabled, bool useLog, LogLevel logLevel, bool extendedLog,
                       bool purgeOldLogs, bool darkTheme, QMap<QString, QByteArray> dialogGeometry, int maxAllowedCpu);

        Language language() const { return _language; }
        void setLanguage(Language language) { _language = language; }
        bool monoIcons() const { return _monoIcons; }
        void setMonoIcons(bool monoIcons) { _monoIcons = monoIcons; }
        bool autoStart() const { return _autoStart; }
        void setAutoStart(bool autoStart) { _autoStart = autoStart; }
        bool moveToTrash() const { return _moveToTrash; }
        void setMoveToTrash(bool moveToTrash) { _moveToTrash = moveToTrash; }
        NotificationsDisabled notificationsDisabled() const { return _notificationsDisabled; }
        void setNotificationsDisabled(NotificationsDisabled notificationsDisabled) {
            _notificationsDisabled = notificationsDisabled;
        }
        bool useLog() const { return _useLog; }
        void setUseLog(bool useLog) { _useLog = useLog; }
        LogLevel logLevel() const { return _logLevel; }
        void setLogLevel(LogLevel logLevel) { _logLevel = logLevel; }
        bool extendedLog() const { return _extendedLog; }
        void setExtendedLog(bool extendedLog) { _extendedLog = extendedLog; }
        bool purgeOldLogs() const { return _purgeOldLogs; }
        void setPurgeOldLogs(bool purgeOldLogs) { _purgeOldLogs = purgeOldLogs; }
        // Returned by reference, so the reference is only valid while this object lives. Change
        // the proxy through setProxyConfigInfo, which replaces the whole value.
        const ProxyConfigInfo &proxyConfigInfo() const { return _proxyConfigInfo; }
        void setProxyConfigInfo(const ProxyConfigInfo &proxyConfigInfo) { _proxyConfigInfo = proxyConfigInfo; }
        bool darkTheme() const { return _darkTheme; }
        void setDarkTheme(bool darkTheme) { _darkTheme = darkTheme; }
        // Keyed by QString with QByteArray values that this class never interprets; it only stores
        // and passes on the bytes.
        const QMap<QString, QByteArray> &dialogGeometry() const { return _dialogGeometry; }
        void setDialogGeometry(const QMap<QString, QByteArray> &dialogGeometry) { _dialogGeometry = dialogGeometry; }
        int maxAllowedCpu() const { return _maxAllowedCpu; }
        void setMaxAllowedCpu(int maxAllowedCpu) { _maxAllowedCpu = maxAllowedCpu; }
        VersionChannel distributionChannel() const { return _distributionChannel; }
        void setDistributionChannel(VersionChannel distributionChannel) { _distributionChannel = distributionChannel; }
        bool sentryEnabled() const { return _sentryEnabled; }
        void setSentryEnabled(bool sentryEnabled) { _sentryEnabled = sentryEnabled; }
        bool matomoEnabled() const { return _matomoEnabled; }
        void setMatomoEnabled(bool matomoEnabled) { _matomoEnabled = matomoEnabled; }

        void toDynamicStruct(Poco::DynamicStruct &dstruct) const;
        // "monoIcons", "dialogGeometry" and "maxAllowedCpu" are optional; an absent one leaves its field as it was.
        // Throws CommonUtility::InvalidEnumerationValue for an enumeration past its last value.
        void fromDynamicStruct(const Poco::DynamicStruct &dstruct);

    private:
        Language _language = Language::Default;
        bool _monoIcons = false;
        // A default-built object starts with auto-start, move-to-trash, logging and log purging
        // on, and with monoIcons, extendedLog, darkTheme and both reporting switches off.
        bool _autoStart = true;
        bool _moveToTrash = true;
        NotificationsDisabled _notificationsDisabled = NotificationsDisabled::Never;
        bool _useLog = true;
        // Debug is the starting log level of a default-built object.
        LogLevel _logLevel = LogLevel::Debug;
        bool _extendedLog = false;
        bool _purgeOldLogs = true;
        ProxyConfigInfo _proxyConfigInfo;
        bool _darkTheme = false;
        QMap<QString, QByteArray> _dialogGeometry;
        // Stays 50 unless the constructor, a setter or a structure that has the key supplies
        // another value. It is a plain int and is not range-checked here.
        int _maxAllowedCpu = 50;
        VersionChannel _distributionChannel = VersionChannel::Prod;
        bool _sentryEnabled = false;
        bool _matomoEnabled = false;

        friend QDataStream &operator<<(QDataStream &out, const ParametersInfo &info);
        friend QDataStream &operator>>(QDataStream &in, ParametersInfo &info);
};

QDataStream &operator<<(QDataStream &out, const ParametersInfo &info);
// An enumeration past its last value marks the stream as corrupt.
QDataStream &operator>>(QDataStream &in, ParametersInfo &info);

} // namespace ZYN
