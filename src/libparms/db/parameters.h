/*
 * Holds the user's settings as plain values, one getter and one setter per field, with no range
 * checks in either. The member initializers are the new-installation defaults, so code that needs
 * a default only has to build a Parameters. The static default for parallel upload jobs is defined
 * in the source file and seeds the matching field.
 */
#pragma once

#include "libcommon/utility/types.h"
#include "libcommonserver/network/proxy.h"

#include <memory>
#include <string>
#include <vector>

namespace ZYN {

// The single row of table `parameters`: the user's settings. The default constructor gives the
// settings of a new installation.
class Parameters {
    public:
        Parameters() = default;

        // Public, so code outside the class can read the same default that seeds
        // _uploadSessionParallelJobs.
        static const int _uploadSessionParallelJobsDefault;

        Language language() const { return _language; }
        bool monoIcons() const { return _monoIcons; }
        bool autoStart() const { return _autoStart; }
        bool moveToTrash() const { return _moveToTrash; }
        NotificationsDisabled notificationsDisabled() const { return _notificationsDisabled; }
        bool useLog() const { return _useLog; }
        LogLevel logLevel() const { return _logLevel; }
        bool extendedLog() const { return _extendedLog; }
        bool purgeOldLogs() const { return _purgeOldLogs; }
        const ProxyConfig &proxyConfig() const { return _proxyConfig; }
        bool darkTheme() const { return _darkTheme; }
        // Three separate strings with no link kept between them; setting one leaves the others as
        // they are.
        const std::string &updateFileAvailable() const { return _updateFileAvailable; }
        const std::string &updateTargetVersion() const { return _updateTargetVersion; }
        const std::string &updateTargetVersionString() const { return _updateTargetVersionString; }
        bool autoUpdateAttempted() const { return _autoUpdateAttempted; }
        const std::string &seenVersion() const { return _seenVersion; }
        // Returns the shared pointer itself, so a caller that changes the vector changes it for
        // every record holding it; it is null until set.
        std::shared_ptr<std::vector<char>> dialogGeometry() const { return _dialogGeometry; }
        int maxAllowedCpu() const { return _maxAllowedCpu; }
        int uploadSessionParallelJobs() const { return _uploadSessionParallelJobs; }
        VersionChannel distributionChannel() const { return _distributionChannel; }
        bool sentryEnabled() const { return _sentryEnabled; }
        bool matomoEnabled() const { return _matomoEnabled; }

        void setLanguage(Language language) { _language = language; }
        void setMonoIcons(bool monoIcons) { _monoIcons = monoIcons; }
        void setAutoStart(bool autoStart) { _autoStart = autoStart; }
        void setMoveToTrash(bool moveToTrash) { _moveToTrash = moveToTrash; }
        void setNotificationsDisabled(NotificationsDisabled value) { _notificationsDisabled = value; }
        void setUseLog(bool useLog) { _useLog = useLog; }
        void setLogLevel(LogLevel logLevel) { _logLevel = logLevel; }
        void setExtendedLog(bool extendedLog) { _extendedLog = extendedLog; }
        void setPurgeOldLogs(bool purgeOldLogs) { _purgeOldLogs = purgeOldLogs; }
        void setProxyConfig(const ProxyConfig &proxyConfig) { _proxyConfig = proxyConfig; }
        void setDarkTheme(bool darkTheme) { _darkTheme = darkTheme; }
        void setUpdateFileAvailable(const std::string &value) { _updateFileAvailable = value; }
        void setUpdateTargetVersion(const std::string &value) { _updateTargetVersion = value; }
        void setUpdateTargetVersionString(const std::string &value) { _updateTargetVersionString = value; }
        void setAutoUpdateAttempted(bool value) { _autoUpdateAttempted = value; }
        void setSeenVersion(const std::string &seenVersion) { _seenVersion = seenVersion; }
        // Shared, not copied: copies of the record keep pointing at the same buffer.
        void setDialogGeometry(std::shared_ptr<std::vector<char>> dialogGeometry) { _dialogGeometry = std::move(dialogGeometry); }
        // Stored unchecked, like every setter here.
        void setMaxAllowedCpu(int maxAllowedCpu) { _maxAllowedCpu = maxAllowedCpu; }
        // Any int is taken as given; zero or negative values are stored too.
        void setUploadSessionParallelJobs(int value) { _uploadSessionParallelJobs = value; }
        void setDistributionChannel(VersionChannel channel) { _distributionChannel = channel; }
        void setSentryEnabled(bool sentryEnabled) { _sentryEnabled = sentryEnabled; }
        void setMatomoEnabled(bool matomoEnabled) { _matomoEnabled = matomoEnabled; }

    private:
        Language _language = Language::Default;
        bool _monoIcons = false;
        bool _autoStart = true;
        bool _moveToTrash = true;
        // Never disabled by default, so notifications show until another NotificationsDisabled
        // value is set.
        NotificationsDisabled _notificationsDisabled = NotificationsDisabled::Never; // column `notifications`
        bool _useLog = true;
        // Debug level on a new installation, with logging itself and the purge of old logs also
        // on.
        LogLevel _logLevel = LogLevel::Debug;
        bool _extendedLog = false;
        bool _purgeOldLogs = true;
        // No proxy by default; the remaining empty strings, zero and false fill the other
        // ProxyConfig settings in its constructor's order.
        ProxyConfig _proxyConfig{ProxyType::None, "", 0, false, "", ""};
        bool _darkTheme = false;
        std::string _updateFileAvailable;
        std::string _updateTargetVersion;
        std::string _updateTargetVersionString;
        bool _autoUpdateAttempted = false;
        std::string _seenVersion;
        std::shared_ptr<std::vector<char>> _dialogGeometry;
        int _maxAllowedCpu = 50;
        // Reads the static defined in parameters.cpp, 3; being constant-initialised it already
        // holds 3 before any dynamic initialisation, so even a Parameters built by a global sees
        // it.
        int _uploadSessionParallelJobs = _uploadSessionParallelJobsDefault;
        VersionChannel _distributionChannel = VersionChannel::Prod;
        // Sentry and Matomo reporting both start off.
        bool _sentryEnabled = false;
        bool _matomoEnabled = false;
};

} // namespace ZYN
