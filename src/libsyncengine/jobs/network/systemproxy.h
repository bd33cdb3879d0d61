#pragma once

#include <cstdint>
#include <string>

namespace ZYN {

// The proxy that the environment names for https requests (https_proxy, HTTPS_PROXY), unless no_proxy
// exempts the host ("*", a host name, or a domain suffix, with or without a leading dot).
struct SystemProxy {
        std::string host;
        uint16_t port = 0;
        std::string user;
        std::string password;

        // False when no proxy applies to the host.
        [[nodiscard]] static bool forHost(const std::string &targetHost, SystemProxy &proxy);
        static bool isExempt(const std::string &targetHost, const std::string &noProxy);
};

} // namespace ZYN
