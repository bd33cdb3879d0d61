/*
 * Runs an HTTP proxy on an OS-chosen loopback port for tests. An accept thread polls the listening
 * socket and starts one thread per client. That thread reads the request head, records its target
 * and lower-cased headers, and for CONNECT opens the target and relays bytes both ways. _stop is
 * checked every 100 ms by both loops. The destructor sets it, joins the accept thread, then joins
 * every tunnel thread.
 */
#include "connectproxy.h"

#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>

#include <poll.h>

#include <sstream>

namespace ZYN::test {

namespace {

// Copies what is readable from one socket to the other; false when the tunnel is over.
bool forward(Poco::Net::StreamSocket &from, Poco::Net::StreamSocket &to) {
    char buffer[16384];
    const int n = from.receiveBytes(buffer, sizeof buffer);
    // Zero bytes means the peer closed; a negative count means an error. Both end the tunnel.
    if (n <= 0) return false;
    // A partial send also ends the tunnel.
    return to.sendBytes(buffer, n) == n;
}

} // namespace

// Port 0 lets the system pick a free port, which is read back so tests can aim at it.
ConnectProxy::ConnectProxy() : _server(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    _port = _server.address().port();
    _acceptThread = std::thread([this] { accept(); });
}

ConnectProxy::~ConnectProxy() {
    _stop = true;
    // The accept thread is joined first, so no tunnel can be added after the list is taken.
    _acceptThread.join();
    std::vector<std::thread> tunnels;
    {
        const std::scoped_lock lock(_mutex);
        // The threads are moved out under the lock and joined outside it. A tunnel still recording
        // its request needs _mutex, so joining while holding the lock could block forever.
        tunnels.swap(_tunnels);
    }
    for (auto &tunnel : tunnels) tunnel.join();
}

std::vector<ConnectProxy::Connect> ConnectProxy::connects() const {
    const std::scoped_lock lock(_mutex);
    return _connects;
}

void ConnectProxy::accept() {
    while (!_stop) {
        // The 100 ms poll timeout lets the loop notice _stop without waiting for a client.
        if (!_server.poll(Poco::Timespan(0, 100000), Poco::Net::Socket::SELECT_READ)) continue;
        Poco::Net::StreamSocket client = _server.acceptConnection();
        const std::scoped_lock lock(_mutex);
        _tunnels.emplace_back([this, client] { serve(client); });
    }
}

void ConnectProxy::serve(Poco::Net::StreamSocket client) {
    try {
        std::string head;
        char c = 0;
        while (head.find("\r\n\r\n") == std::string::npos && client.receiveBytes(&c, 1) == 1) head.push_back(c);
        std::istringstream lines(head);
        std::string method;
        std::string target;
        lines >> method >> target;
        std::string line;
        // Drops the rest of the request line, such as the HTTP version.
        std::getline(lines, line);
        Connect connect{target, {}};
        // getline splits on newline only, so each line keeps its carriage return. The blank line
        // ending the head reads as a lone carriage return, and trim removes the return from
        // values.
        while (std::getline(lines, line) && line != "\r") {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            connect.headers[Poco::toLower(line.substr(0, colon))] = Poco::trim(line.substr(colon + 1));
        }
        {
            const std::scoped_lock lock(_mutex);
            // The head is recorded whatever its method; only CONNECT goes on to a tunnel.
            _connects.push_back(connect);
        }
        if (method != "CONNECT") return;
        // If the target cannot be reached, the Poco exception ends serve and the client's
        // connection closes without a reply.
        Poco::Net::StreamSocket upstream{Poco::Net::SocketAddress(target)};
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        client.sendBytes(established.data(), static_cast<int>(established.size()));
        pollfd fds[2] = {{client.impl()->sockfd(), POLLIN, 0}, {upstream.impl()->sockfd(), POLLIN, 0}};
        while (!_stop) {
            if (::poll(fds, 2, 100) <= 0) continue;
            // POLLHUP is included so that a closed peer is read, receives zero bytes and ends the
            // loop.
            if ((fds[0].revents & (POLLIN | POLLHUP)) && !forward(client, upstream)) break;
            if ((fds[1].revents & (POLLIN | POLLHUP)) && !forward(upstream, client)) break;
        }
    } catch (const Poco::Exception &) {
        // the tunnel ends with its connection
    }
}

} // namespace ZYN::test
