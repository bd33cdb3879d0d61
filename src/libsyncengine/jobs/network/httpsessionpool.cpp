#include "httpsessionpool.h"

#include <Poco/Exception.h>
#include <Poco/Net/Socket.h>

namespace ZYN {

HttpSessionPool &HttpSessionPool::instance() {
    static HttpSessionPool pool;
    return pool;
}

std::string HttpSessionPool::key(const std::string &host, uint16_t port) {
    return host + ":" + std::to_string(port);
}

bool HttpSessionPool::usable(const Idle &idle, std::chrono::steady_clock::time_point now) {
    if (now - idle.since > maxIdle || !idle.session->connected()) return false;
    try {
        // An idle connection has nothing to read: readable means the server closed it (or broke the protocol).
        return !idle.session->socket().poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR);
    } catch (const Poco::Exception &) {
        return false;
    }
}

std::unique_ptr<HttpSessionPool::Session> HttpSessionPool::take(const std::string &host, uint16_t port) {
    std::vector<Idle> stale; // closed after the lock is released
    std::unique_ptr<Session> found;
    {
        const std::scoped_lock lock(_mutex);
        const auto it = _idle.find(key(host, port));
        if (it == _idle.end()) return nullptr;
        const auto now = std::chrono::steady_clock::now();
        auto &list = it->second;
        // The most recently used first: the least likely to have been closed by the server.
        while (!list.empty() && !found) {
            Idle idle = std::move(list.back());
            list.pop_back();
            if (usable(idle, now))
                found = std::move(idle.session);
            else
                stale.push_back(std::move(idle));
        }
        if (list.empty()) _idle.erase(it);
    }
    return found;
}

void HttpSessionPool::giveBack(std::unique_ptr<Session> session) {
    if (!session || !session->connected() || !session->getProxyHost().empty()) return;
    std::vector<Idle> dropped; // closed after the lock is released
    {
        const std::scoped_lock lock(_mutex);
        auto &list = _idle[key(session->getHost(), session->getPort())];
        list.push_back({std::move(session), std::chrono::steady_clock::now()});
        if (list.size() > maxIdlePerHost) {
            dropped.push_back(std::move(list.front()));
            list.erase(list.begin());
        }
    }
}

void HttpSessionPool::clear() {
    std::unordered_map<std::string, std::vector<Idle>> dropped;
    {
        const std::scoped_lock lock(_mutex);
        dropped.swap(_idle);
    }
}

} // namespace ZYN
