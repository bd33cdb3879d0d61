#pragma once

#include <Poco/Net/HTTPSClientSession.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ZYN {

// The HTTPS connections that ended an exchange cleanly, kept open so that the next request to the same host and
// port skips the TCP and TLS handshakes. Only direct connections (no proxy) are kept. A kept connection belongs to
// the pool until a job takes it, then to that job alone; it comes back only when its last reply was read to its end.
// A connection idle for longer than maxIdle, or one the server closed or wrote to meanwhile, is never handed out.
// Process-wide, any thread; one mutex guards the idle lists and is never held while a connection closes.
class HttpSessionPool {
    public:
        using Session = Poco::Net::HTTPSClientSession;
        // Below the keep-alive time-outs of usual servers, so that the server rarely closes a connection first.
        static constexpr std::chrono::seconds maxIdle{5};
        static constexpr std::size_t maxIdlePerHost = 16;

        static HttpSessionPool &instance();

        // A connected idle session to that host and port, or null.
        std::unique_ptr<Session> take(const std::string &host, uint16_t port);
        // Keeps a session whose last reply was read to its end and that the server keeps open.
        void giveBack(std::unique_ptr<Session> session);
        // Closes every idle session.
        void clear();

    private:
        struct Idle {
                std::unique_ptr<Session> session;
                std::chrono::steady_clock::time_point since;
        };
        static std::string key(const std::string &host, uint16_t port);
        // Whether a kept session can carry a request now: connected, not idle too long, and nothing to read.
        static bool usable(const Idle &idle, std::chrono::steady_clock::time_point now);

        std::mutex _mutex;                                        // guards _idle
        std::unordered_map<std::string, std::vector<Idle>> _idle; // by host and port, the last given back at the end
};

} // namespace ZYN
