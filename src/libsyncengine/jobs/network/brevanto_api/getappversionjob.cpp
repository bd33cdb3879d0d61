/*
 * Asks the service, without a token, which application versions are published for a platform, and
 * parses the reply into a map from channel to version record, the production channel and the
 * minimum version. The address is the production API base plus the platform's path name, a fixed
 * application identifier and the app id; user ids go as repeated query parameters. handleResponse
 * walks data, then application, then published_versions, and gives each element to readVersion;
 * any missing field ends the run with BackError and MissingReplyData.
 */
#include "getappversionjob.h"

#include "libcommon/utility/commonutility.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/jsonparserutility.h"
#include "libcommonserver/utility/utility.h"

#include <Poco/JSON/Array.h>

namespace ZYN {

namespace {
// The application's identifier agreed with the service.
constexpr const char *applicationIdentifier = "com.zyndro.drive";
} // namespace

GetAppVersionJob::GetAppVersionJob(Platform platform, const std::string &appId, const std::vector<int> &userIds) :
    _platform(platform), _appId(appId), _userIds(userIds) {
    _httpMethod = "GET";
}

GetAppVersionJob::~GetAppVersionJob() = default;

// Exact text only: "Production" or "prod" gives Unknown. Legacy has no text, so it is never
// produced here.
VersionChannel GetAppVersionJob::channelFromText(const std::string &text) {
    if (text == "production") return VersionChannel::Prod;
    if (text == "production-next") return VersionChannel::Next;
    if (text == "beta") return VersionChannel::Beta;
    if (text == "internal") return VersionChannel::Internal;
    return VersionChannel::Unknown;
}

// The inverse of channelFromText for the four named channels; Legacy and Unknown both give
// "unknown", which channelFromText reads back as Unknown.
std::string GetAppVersionJob::channelToText(VersionChannel channel) {
    switch (channel) {
        case VersionChannel::Prod:
            return "production";
        case VersionChannel::Next:
            return "production-next";
        case VersionChannel::Beta:
            return "beta";
        case VersionChannel::Internal:
            return "internal";
        case VersionChannel::Legacy:
        case VersionChannel::Unknown:
            return "unknown";
    }
    return "unknown";
}

// Windows and WindowsServer share one path name, so both get the same published versions.
std::string GetAppVersionJob::platformPathName(Platform platform) {
    switch (platform) {
        case Platform::MacOS:
            return "mac-os";
        case Platform::Windows:
        case Platform::WindowsServer:
            return "windows";
        case Platform::LinuxAMD:
            return "linux-amd";
        case Platform::LinuxARM:
            return "linux-arm";
        case Platform::Unknown:
            return "unknown";
    }
    return "unknown";
}

std::string GetAppVersionJob::getSpecificUrl() {
    // Example: LinuxARM and app id "x" give the fixed update path, then "/linux-arm/", the
    // identifier, "/x".
    return "/app-information/zestar-update/" + platformPathName(_platform) + "/" + applicationIdentifier + "/" + _appId;
}

std::string GetAppVersionJob::getUrl() {
    // Always the production service: the pre-production switch does not apply to updates.
    return CommonUtility::apiUrl(1, true) + getSpecificUrl();
}

// One "user_ids[]" parameter per id, in vector order; ids {3, 7} add two parameters, and an empty
// vector adds none.
void GetAppVersionJob::setQueryParameters(Poco::URI &uri) {
    for (const int userId : _userIds) uri.addQueryParameter("user_ids[]", std::to_string(userId));
}

// The code and description only feed the log line; the job returns whatever ExitInfo's default
// constructor gives.
ExitInfo GetAppVersionJob::handleError(const std::string &, const Poco::URI &uri) {
    std::string code;
    std::string description;
    (void)hasErrorApi(&code, &description); // only for the log line
    LOG_DEBUG(_logger, "Request failed: " << Utility::formatRequest(uri, code, description));
    return ExitInfo();
}

ExitInfo GetAppVersionJob::handleResponse(std::istream &is) {
    std::string text;
    getStringFromStream(is, text);
    if (const ExitInfo result = handleJsonResponse(text); !result) return result;

    const Poco::JSON::Object::Ptr data = _jsonRes ? _jsonRes->getObject("data") : nullptr;
    if (!data) {
        LOG_WARN(_logger, "Missing JSON object: data");
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    }
    std::string prodVersion;
    if (!JsonParserUtility::extractValue(data, "prod_version", prodVersion))
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    // An unrecognised production text is stored as Unknown without failing, unlike a record's type
    // in readVersion.
    _prodVersionChannel = channelFromText(prodVersion);

    const Poco::JSON::Object::Ptr application = data->getObject("application");
    if (!application) {
        LOG_WARN(_logger, "Missing JSON object: application");
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    }
    if (!JsonParserUtility::extractValue(application, "min_version", _minVersion))
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    const Poco::JSON::Array::Ptr versions = application->getArray("published_versions");
    if (!versions) {
        LOG_WARN(_logger, "Missing JSON array: published_versions");
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    }
    // Stops at the first failing element; records read before it stay in _versionInfo.
    for (const auto &element : *versions) {
        // Anything but an object throws here; the transport reports it.
        if (const ExitInfo result = readVersion(element.extract<Poco::JSON::Object::Ptr>()); !result) return result;
    }
    return ExitInfo(ExitCode::Ok);
}

// All four fields must be present. Then the record is rejected if its type text is not a known
// channel, or if its tag is empty, its build version is 0 or its link is empty; the minimum OS
// version is not checked.
ExitInfo GetAppVersionJob::readVersion(const Poco::JSON::Object::Ptr &element) {
    std::string type;
    if (!JsonParserUtility::extractValue(element, "type", type))
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    const VersionChannel channel = channelFromText(type);
    VersionInfo &info = _versionInfo[channel]; // a later element of the same channel overwrites it
    info.channel = channel;
    if (!JsonParserUtility::extractValue(element, "tag", info.tag) ||
        !JsonParserUtility::extractValue(element, "build_version", info.buildVersion) ||
        !JsonParserUtility::extractValue(element, "build_min_os_version", info.buildMinOsVersion) ||
        !JsonParserUtility::extractValue(element, "download_link", info.downloadUrl)) {
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    }
    if (info.channel == VersionChannel::Unknown || info.tag.empty() || info.buildVersion == 0 || info.downloadUrl.empty()) {
        LOG_WARN(_logger, "Missing mandatory value.");
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    }
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
