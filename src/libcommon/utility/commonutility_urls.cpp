// CommonUtility: the service URLs (production, pre-production, overrides) and the extra CA file.
#include "libcommon/utility/commonutility.h"

#include <array>
#include <mutex>
#include <string>

namespace ZYN {

namespace {

// One entry per service, indexed by the ServiceUrl value. It holds the environment variable that
// overrides the service, its production and pre-production defaults, and whether the base must end
// with a slash.
struct ServiceDefaults {
        const char *envName;
        const char *production;
        const char *preprod;
        bool trailingSlash;
};

constexpr std::array<ServiceDefaults, 4> serviceDefaults{{
        {"ZYNDRO_API_URL", "https://api.zyndro.com/", "https://api.preprod.dev.zyndro.com/", true},
        {"ZYNDRO_DRIVE_API_URL", "https://api.zyndro.com/", "https://api.preprod.dev.zyndro.com/", true},
        {"ZYNDRO_NOTIFY_API_URL", "https://notify.zyndro.com/", "https://notify.preprod.dev.zyndro.com/", true},
        {"ZYNDRO_LOGIN_URL", "https://login.zyndro.com", "https://login.preprod.dev.zyndro.com", false},
}};

std::mutex productionUrlMutex;
// Runtime replacements for the production defaults, set by setProductionUrl; an empty entry means
// the default applies.
std::array<std::string, 4> productionUrls;

// API bases end with a slash (the version number follows), the login base does not.
std::string withSlashRule(std::string url, bool trailingSlash) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (trailingSlash) url.push_back('/');
    return url;
}

} // namespace

bool CommonUtility::usePreprodUrl() {
    // Read once per process, so later environment changes are ignored; only the exact text "1"
    // enables it.
    static const bool preprod = readEnvironmentVariable("ZYNDRO_USE_PREPROD_URL") == "1";
    return preprod;
}

void CommonUtility::setProductionUrl(ServiceUrl kind, const std::string &url) {
    const auto index = static_cast<size_t>(kind);
    // An unknown kind is ignored rather than indexing past the table.
    if (index >= serviceDefaults.size()) return;
    std::scoped_lock lock(productionUrlMutex);
    // An empty URL clears the replacement, restoring the production default.
    productionUrls[index] = url.empty() ? std::string() : withSlashRule(url, serviceDefaults[index].trailingSlash);
}

std::string CommonUtility::serviceUrl(ServiceUrl kind, bool preprod) {
    const auto index = static_cast<size_t>(kind);
    if (index >= serviceDefaults.size()) return {};
    const ServiceDefaults &defaults = serviceDefaults[index];

    // Priority: the environment variable, then the pre-production default, then the runtime
    // replacement, then the production default. The environment override wins even when preprod is
    // requested.
    if (const std::string overridden = readEnvironmentVariable(defaults.envName); !overridden.empty())
        return withSlashRule(overridden, defaults.trailingSlash);
    if (preprod) return defaults.preprod;
    std::scoped_lock lock(productionUrlMutex);
    return productionUrls[index].empty() ? std::string(defaults.production) : productionUrls[index];
}

std::string CommonUtility::apiUrl(uint8_t apiVersion, bool forceProduction) {
    // The version number follows the trailing slash: version 2 gives the base followed by "2".
    // forceProduction skips pre-production, but an environment override still applies.
    return serviceUrl(ServiceUrl::Api, !forceProduction && usePreprodUrl()) + std::to_string(apiVersion);
}

std::string CommonUtility::driveApiUrl(uint8_t apiVersion) {
    return serviceUrl(ServiceUrl::DriveApi, usePreprodUrl()) + std::to_string(apiVersion);
}

std::string CommonUtility::notifyApiUrl(uint8_t apiVersion) {
    return serviceUrl(ServiceUrl::NotifyApi, usePreprodUrl()) + std::to_string(apiVersion);
}

std::string CommonUtility::loginApiUrl() {
    return serviceUrl(ServiceUrl::Login, usePreprodUrl());
}

std::string CommonUtility::extraCaFile() {
    return readEnvironmentVariable("ZYNDRO_CA_FILE");
}

} // namespace ZYN
