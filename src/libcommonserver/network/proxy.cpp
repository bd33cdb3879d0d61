#include "proxy.h"

namespace ZYN {

std::shared_ptr<Proxy> Proxy::_instance;

std::shared_ptr<Proxy> Proxy::instance(const ProxyConfig &config) {
    // Threads may ask for it first at the same time: one of them makes it.
    static std::mutex instanceMutex;
    const std::scoped_lock lock(instanceMutex);
    if (_instance) return _instance;
    if (config.type() == ProxyType::Undefined) return nullptr;
    try {
        _instance = std::shared_ptr<Proxy>(new Proxy(config));
    } catch (...) {
        return nullptr;
    }
    return _instance;
}

ProxyConfig Proxy::proxyConfig() const {
    std::scoped_lock lock(_mutex);
    return _proxyConfig;
}

void Proxy::setProxyConfig(const ProxyConfig &config) {
    std::scoped_lock lock(_mutex);
    _proxyConfig = config;
}

} // namespace ZYN
