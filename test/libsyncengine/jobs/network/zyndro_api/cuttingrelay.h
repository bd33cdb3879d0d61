#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace ZYN::test {

// A TCP relay on 127.0.0.1 in front of a local server, for faults in the middle of a reply body that the
// emulator cannot make: on the first `times` connections, once `afterBytes` bytes went towards the client,
// it either closes both sides (Cut) or stops forwarding and holds the connection open (Stall).
// TLS passes through untouched, so the client still checks the server's certificate.
// One thread per connection; all are joined when the relay goes.
class CuttingRelay {
    public:
        enum class Fault { Cut, Stall };

        CuttingRelay(int targetPort, Fault fault, int64_t afterBytes, int times);
        ~CuttingRelay();
        CuttingRelay(const CuttingRelay &) = delete;
        CuttingRelay &operator=(const CuttingRelay &) = delete;

        int port() const { return _port; }
        std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(_port) + "/"; }
        // Whether a connection holds a stalled reply now.
        bool stalled() const { return _stalled; }
        // Connections accepted so far.
        int connectionCount() const { return _accepted; }
        // Closes every open connection on both sides, as a server closes idle connections; returns once they are.
        void closeConnections();

    private:
        void accept();
        // Relays one connection until it ends, or until closeConnections ends the round it was accepted in.
        void serve(Poco::Net::StreamSocket client, bool faulty, int round);

        int _targetPort = 0;
        Fault _fault;
        int64_t _afterBytes = 0;
        Poco::Net::ServerSocket _server;
        int _port = 0;
        std::atomic<bool> _stop{false};
        std::atomic<bool> _stalled{false};
        std::atomic<int> _accepted{0};
        std::atomic<int> _open{0};
        std::atomic<int> _closeRound{0}; // raised by closeConnections: connections of an earlier round end
        std::thread _acceptThread;
        std::mutex _mutex; // guards _threads and _faultsLeft
        std::vector<std::thread> _threads;
        int _faultsLeft = 0;
};

} // namespace ZYN::test
