#pragma once

#include "libcommon/utility/types.h"

#include <memory>
#include <mutex>
#include <string>

namespace ZYN {

// Proxy settings as the server stores and applies them. `token` is the key under which the proxy
// password lies in the credential store, never the password itself.
class ProxyConfig {
    public:
        ProxyConfig() = default;
        ProxyConfig(ProxyType type, const std::string &hostName, int32_t port, bool needsAuth, const std::string &user,
                    const std::string &token) :
            _type(type), _hostName(hostName), _port(port), _needsAuth(needsAuth), _user(user), _token(token) {}

        ProxyType type() const { return _type; }
        const std::string &hostName() const { return _hostName; }
        int32_t port() const { return _port; }
        bool needsAuth() const { return _needsAuth; }
        const std::string &user() const { return _user; }
        const std::string &token() const { return _token; }

        void setType(ProxyType type) { _type = type; }
        void setHostName(const std::string &hostName) { _hostName = hostName; }
        void setPort(int32_t port) { _port = port; }
        void setNeedsAuth(bool needsAuth) { _needsAuth = needsAuth; }
        void setUser(const std::string &user) { _user = user; }
        void setToken(const std::string &token) { _token = token; }

        bool operator==(const ProxyConfig &) const = default;

    private:
        ProxyType _type = ProxyType::None;
        std::string _hostName;
        int32_t _port = 0;
        bool _needsAuth = false;
        std::string _user;
        std::string _token;
};

// The process-wide proxy settings that the HTTP transport applies to each session it opens.
// Network threads read while the main thread may replace them, so both go through a lock and
// readers get a copy.
class Proxy {
    public:
        // The existing instance (argument ignored), else a new one holding `config`; empty for an
        // Undefined configuration or a failed creation.
        static std::shared_ptr<Proxy> instance(const ProxyConfig &config = ProxyConfig());

        ProxyConfig proxyConfig() const;
        void setProxyConfig(const ProxyConfig &config);

    private:
        explicit Proxy(const ProxyConfig &config) : _proxyConfig(config) {}

        mutable std::mutex _mutex; // guards _proxyConfig; taken alone
        ProxyConfig _proxyConfig;

        static std::shared_ptr<Proxy> _instance;
};

} // namespace ZYN
