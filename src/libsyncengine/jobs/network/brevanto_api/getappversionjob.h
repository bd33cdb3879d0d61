#pragma once

#include "libcommon/info/versioninfo.h"
#include "libsyncengine/jobs/network/abstractnetworkjob.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace ZYN {

// Asks the service which versions of the application are published for this platform and installation:
// one record per distribution channel, the channel that counts as production and the minimum version.
// No bearer token; only the service user ids go along. Built and read by the updater, run once on a
// pool thread or in the caller's thread; the results are valid after a run that ended with Ok.
class GetAppVersionJob : public AbstractNetworkJob {
    public:
        GetAppVersionJob(Platform platform, const std::string &appId, const std::vector<int> &userIds = {});
        ~GetAppVersionJob() override;

        const std::unordered_map<VersionChannel, VersionInfo> &versionInfo() const { return _versionInfo; }
        VersionChannel prodVersionChannel() const { return _prodVersionChannel; }
        const std::string &minVersion() const { return _minVersion; }

        static VersionChannel channelFromText(const std::string &text);
        static std::string channelToText(VersionChannel channel);
        static std::string platformPathName(Platform platform);

    protected:
        [[nodiscard]] ExitInfo handleResponse(std::istream &is) override;
        [[nodiscard]] ExitInfo handleError(const std::string &replyBody, const Poco::URI &uri) override;
        std::string getSpecificUrl() override;
        std::string getUrl() override;
        void setQueryParameters(Poco::URI &uri) override;

    private:
        [[nodiscard]] ExitInfo readVersion(const Poco::JSON::Object::Ptr &element);

        Platform _platform;
        std::string _appId;
        std::vector<int> _userIds;
        VersionChannel _prodVersionChannel = VersionChannel::Unknown;
        std::unordered_map<VersionChannel, VersionInfo> _versionInfo;
        std::string _minVersion;
};

} // namespace ZYN
