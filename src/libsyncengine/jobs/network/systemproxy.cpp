/*
 * Finds the proxy for an https host in the environment: the https_proxy setting is parsed into
 * host, port and credentials unless the no_proxy list exempts the host.
 */
#include "systemproxy.h"

#include "libcommon/utility/commonutility.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/URI.h>

namespace ZYN {

namespace {

std::string firstSet(const char *lower, const char *upper) {
    std::string value = CommonUtility::envVarValue(lower);
    // A lower-case variable that is set but empty falls back to the upper-case one.
    return value.empty() ? CommonUtility::envVarValue(upper) : value;
}

} // namespace

bool SystemProxy::isExempt(const std::string &targetHost, const std::string &noProxy) {
    const std::string host = Poco::toLower(targetHost);
    for (std::string entry : CommonUtility::splitStr(noProxy, ",")) {
        entry = Poco::toLower(Poco::trim(entry));
        // A colon in an entry without ']' is taken as the start of a port, and bracketed entries
        // are kept whole.
        if (const auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos)
            entry.resize(colon); // the port plays no part
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.front() == '.') entry.erase(0, 1);
        if (host == entry) return true;
        // The dot boundary lets "a.example.com" match the entry "example.com" but keeps
        // "badexample.com" from matching it.
        if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
    }
    return false;
}

bool SystemProxy::forHost(const std::string &targetHost, SystemProxy &proxy) {
    const std::string setting = firstSet("https_proxy", "HTTPS_PROXY");
    if (setting.empty() || isExempt(targetHost, firstSet("no_proxy", "NO_PROXY"))) return false;
    try {
        // A setting without a scheme, such as "proxy:3128", is read as http.
        const Poco::URI uri(setting.find("://") == std::string::npos ? "http://" + setting : setting);
        if (uri.getHost().empty()) return false;
        proxy.host = uri.getHost();
        proxy.port = uri.getPort() ? uri.getPort() : 80;
        const std::string userInfo = uri.getUserInfo();
        const auto colon = userInfo.find(':');
        // The user info splits at its first colon and each part is percent-decoded. With no colon
        // there is no password.
        Poco::URI::decode(userInfo.substr(0, colon), proxy.user);
        if (colon != std::string::npos) Poco::URI::decode(userInfo.substr(colon + 1), proxy.password);
    } catch (const Poco::Exception &) {
        return false;
    }
    return true;
}

} // namespace ZYN
