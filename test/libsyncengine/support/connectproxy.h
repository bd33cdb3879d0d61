#pragma once

#include <Poco/Net/ServerSocket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZYN::test {

// An HTTP proxy on 127.0.0.1 that serves CONNECT tunnels and records the head of each CONNECT request.
// One thread per tunnel; all are joined when the proxy goes.
class ConnectProxy {
    public:
        struct Connect {
                std::string target;                         // host:port
                std::map<std::string, std::string> headers; // lower-case names
        };

        ConnectProxy();
        ~ConnectProxy();

        int port() const { return _port; }
        std::vector<Connect> connects() const;

    private:
        void accept();
        void serve(Poco::Net::StreamSocket client);

        Poco::Net::ServerSocket _server;
        int _port = 0;
        std::atomic<bool> _stop{false};
        std::thread _acceptThread;
        mutable std::mutex _mutex; // guards _connects and _tunnels
        std::vector<Connect> _connects;
        std::vector<std::thread> _tunnels;
};

} // namespace ZYN::test
