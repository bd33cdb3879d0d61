#include "cuttingrelay.h"

#include <Poco/Net/SocketAddress.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace ZYN::test {

CuttingRelay::CuttingRelay(int targetPort, Fault fault, int64_t afterBytes, int times) :
    _targetPort(targetPort),
    _fault(fault),
    _afterBytes(afterBytes),
    _server(Poco::Net::SocketAddress("127.0.0.1", 0)),
    _faultsLeft(times) {
    _port = _server.address().port();
    _acceptThread = std::thread([this] { accept(); });
}

CuttingRelay::~CuttingRelay() {
    // The accept thread is joined before the list is swapped out, so no new thread can be added
    // after the swap.
    _stop = true;
    _acceptThread.join();
    std::vector<std::thread> threads;
    {
        const std::scoped_lock lock(_mutex);
        threads.swap(_threads);
    }
    for (auto &thread : threads) thread.join();
}

void CuttingRelay::accept() {
    while (!_stop) {
        // Waits at most 100 ms at a time, so _stop is seen soon after it is set.
        if (!_server.poll(Poco::Timespan(0, 100'000), Poco::Net::Socket::SELECT_READ)) continue;
        Poco::Net::StreamSocket client = _server.acceptConnection();
        const std::scoped_lock lock(_mutex);
        const bool faulty = _faultsLeft > 0;
        if (faulty) --_faultsLeft;
        ++_accepted;
        ++_open;
        // The round is taken when the connection is accepted. A later closeConnections raises the
        // round and ends this connection.
        const int round = _closeRound;
        _threads.emplace_back([this, client, faulty, round] { serve(client, faulty, round); });
    }
}

void CuttingRelay::serve(Poco::Net::StreamSocket client, bool faulty, int round) {
    Poco::Net::StreamSocket server;
    try {
        server.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(_targetPort)));
    } catch (...) {
        --_open;
        return;
    }
    int64_t towardsClient = 0;
    bool stalled = false;
    std::array<char, 16384> buffer{};
    while (!_stop && _closeRound == round) {
        std::array<pollfd, 2> fds{{{client.impl()->sockfd(), POLLIN, 0}, {server.impl()->sockfd(), POLLIN, 0}}};
        // A stalled relay only watches the client, so that it notices the client hanging up.
        if (poll(fds.data(), stalled ? 1 : 2, 100) <= 0) continue;
        if (fds[0].revents) {
            const ssize_t n = ::recv(fds[0].fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            if (!stalled && ::send(fds[1].fd, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        if (!stalled && fds[1].revents) {
            size_t wanted = buffer.size();
            if (faulty)
                wanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(wanted), _afterBytes - towardsClient));
            // When the allowance is used up, nothing is read.
            const ssize_t n = wanted > 0 ? ::recv(fds[1].fd, buffer.data(), wanted, 0) : 0;
            if (n <= 0 && wanted > 0) break;
            if (n > 0 && ::send(fds[0].fd, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            towardsClient += n;
            if (faulty && towardsClient >= _afterBytes) {
                if (_fault == Fault::Cut) break;
                stalled = true;
                _stalled = true;
            }
        }
    }
    // The stalled flag is cleared when a stalled connection ends.
    if (stalled) _stalled = false;
    client.close();
    server.close();
    --_open;
}

void CuttingRelay::closeConnections() {
    ++_closeRound;
    // Each connection notices within one poll of its loop.
    for (int i = 0; i < 500 && _open > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace ZYN::test
