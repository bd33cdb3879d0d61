#pragma once

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <functional>
#include <map>
#include <mutex>

namespace ZYN::emulator {

class Connection;

// HTTP/1.1 on the sockets a Poco TCPServer accepts, one request after another per connection, as Poco's
// own HTTP server does; unlike it, a request whose head cannot be read (a Content-Length that is not a
// number, a broken header line) gets a 400 with the service's error body instead of a dropped connection.
// Reads and writes wait at most the params' time-out, so a stalled client frees its thread.
// Owned by the TCPServer; connections run on its pool threads. _mutex guards _open and _stopped.
class ConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
    public:
        // Answers one request; false closes the connection without an answer.
        using Serve = std::function<bool(Poco::Net::HTTPServerRequest &, Poco::Net::HTTPServerResponse &)>;

        ConnectionFactory(Poco::Net::HTTPServerParams::Ptr params, Serve serve);
        Poco::Net::TCPServerConnection *createConnection(const Poco::Net::StreamSocket &socket) override;
        // Ends every open connection and any made later: their pending reads fail at once.
        void abortAll();

    private:
        friend class Connection;
        void opened(Connection *connection, int fd);
        void closed(Connection *connection);
        bool stopped();

        Poco::Net::HTTPServerParams::Ptr _params;
        Serve _serve;
        std::mutex _mutex;                 // guards _open and _stopped
        std::map<Connection *, int> _open; // with its descriptor
        bool _stopped = false;
};

} // namespace ZYN::emulator
