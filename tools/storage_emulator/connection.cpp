#include "connection.h"
#include "util.h"

#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/TCPServerConnection.h>

#include <sys/socket.h>

#include <memory>

namespace ZYN::emulator {

class Connection : public Poco::Net::TCPServerConnection {
    public:
        Connection(const Poco::Net::StreamSocket &socket, ConnectionFactory &factory) :
            Poco::Net::TCPServerConnection(socket), _factory(factory) {
            _factory.opened(this, static_cast<int>(this->socket().impl()->sockfd()));
        }
        ~Connection() override { _factory.closed(this); } // before the socket closes

        void run() override {
            Poco::Net::HTTPServerParams::Ptr params = _factory._params;
            Poco::Net::HTTPServerSession session(socket(), params);
            while (!_factory.stopped() && session.hasMoreRequests()) {
                try {
                    Poco::Net::HTTPServerResponseImpl response(session);
                    Poco::Net::HTTPServerRequestImpl request(response, session, params);
                    response.setDate(Poco::Timestamp());
                    response.setVersion(request.getVersion());
                    response.setKeepAlive(params->getKeepAlive() && request.getKeepAlive() && session.canKeepAlive());
                    if (request.getExpectContinue()) response.sendContinue();
                    if (!_factory._serve(request, response)) {
                        socket().setLinger(true, 0);
                        return;
                    }
                    session.setKeepAlive(params->getKeepAlive() && response.getKeepAlive() && session.canKeepAlive());
                } catch (const Poco::Net::NoMessageException &) {
                    return; // the client closed between requests
                } catch (const Poco::Net::MessageException &) {
                    return badRequest(session);
                } catch (const Poco::SyntaxException &) { // a header value that must be a number is not
                    return badRequest(session);
                } catch (const Poco::Exception &) {
                    return; // the peer went away or stalled
                }
            }
        }

    private:
        // The head could not be read, so neither can what follows it: answer and close.
        static void badRequest(Poco::Net::HTTPServerSession &session) {
            try {
                const std::string body = toJson(errorBody({400, "bad_request", "The request head is not valid HTTP"}));
                Poco::Net::HTTPServerResponseImpl response(session);
                response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
                response.setKeepAlive(false);
                response.setContentType("application/json");
                response.setContentLength64(static_cast<Poco::Int64>(body.size()));
                response.send() << body << std::flush; // sendBuffer leaves the body out without a request
            } catch (const Poco::Exception &) {}
        }

        ConnectionFactory &_factory;
};

ConnectionFactory::ConnectionFactory(Poco::Net::HTTPServerParams::Ptr params, Serve serve) :
    _params(std::move(params)), _serve(std::move(serve)) {}

Poco::Net::TCPServerConnection *ConnectionFactory::createConnection(const Poco::Net::StreamSocket &socket) {
    return new Connection(socket, *this);
}

void ConnectionFactory::opened(Connection *connection, int fd) {
    std::lock_guard lock(_mutex);
    _open.emplace(connection, fd);
    if (_stopped) ::shutdown(fd, SHUT_RDWR);
}

void ConnectionFactory::closed(Connection *connection) {
    std::lock_guard lock(_mutex);
    _open.erase(connection);
}

bool ConnectionFactory::stopped() {
    std::lock_guard lock(_mutex);
    return _stopped;
}

void ConnectionFactory::abortAll() {
    std::lock_guard lock(_mutex);
    _stopped = true;
    // On the descriptor, not the TLS socket: its owner thread may be inside a TLS read right now, and the
    // descriptor stays open until the connection has left _open.
    for (const auto &[connection, fd] : _open) ::shutdown(fd, SHUT_RDWR);
}

} // namespace ZYN::emulator
