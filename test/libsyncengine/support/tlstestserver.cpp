/*
 * Runs an HTTPS server for tests on an OS-chosen port, with the key and certificate found in
 * caDir. The factory creates one Handler per request. Each handler records method, URI and
 * lower-cased headers on the server under its mutex, then answers by path. /chain/N redirects down
 * to /chain/0, /to redirects to its url parameter, and /gzip sends a gzip body. Anything else gets
 * a small JSON body. A non-empty cipher list caps the server at TLS 1.2 with those ciphers.
 */
#include "tlstestserver.h"

#include <Poco/DeflatingStream.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <openssl/ssl.h>

#include <sstream>
#include <stdexcept>

namespace ZYN::test {

namespace {

class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(TlsTestServer &server) : _server(server) {}

        void handleRequest(Poco::Net::HTTPServerRequest &request, Poco::Net::HTTPServerResponse &response) override {
            TlsTestServer::Recorded recorded{request.getMethod(), request.getURI(), {}};
            // Header names are lower-cased, so tests look them up in one form whatever case the
            // client sent.
            for (const auto &[name, value] : request) recorded.headers[Poco::toLower(name)] = value;
            std::string ignored;
            // The body is read and dropped; only the head is recorded.
            Poco::StreamCopier::copyToString(request.stream(), ignored);
            _server.record(recorded);

            const Poco::URI uri(request.getURI());
            const std::string path = uri.getPath();
            response.setContentType("application/json");
            if (path.starts_with("/chain/")) {
                // Skips the seven characters of the prefix. For example, /chain/2 redirects to
                // /chain/1, then /chain/0, which falls through to the JSON reply.
                const int left = Poco::NumberParser::parse(path.substr(7));
                if (left > 0) return redirect(response, "/chain/" + std::to_string(left - 1));
            } else if (path == "/to") {
                // The first url parameter wins. Without one, the request falls through to the JSON
                // reply.
                for (const auto &[key, value] : uri.getQueryParameters())
                    if (key == "url") return redirect(response, value);
            } else if (path == "/gzip") {
                std::ostringstream compressed;
                {
                    Poco::DeflatingOutputStream deflate(compressed, Poco::DeflatingStreamBuf::STREAM_GZIP);
                    deflate << "{\"data\":{\"name\":\"inflated\"}}";
                    // Closing flushes the gzip trailer, so the buffer holds the full stream before
                    // its size is taken below.
                    deflate.close();
                }
                response.set("Content-Encoding", "gzip");
                // The length is that of the compressed bytes, which the client must inflate
                // itself.
                response.setContentLength(static_cast<std::streamsize>(compressed.str().size()));
                response.send() << compressed.str();
                return;
            }
            const std::string body = "{\"ok\":true}";
            response.setContentLength(static_cast<std::streamsize>(body.size()));
            response.send() << body;
        }

    private:
        static void redirect(Poco::Net::HTTPServerResponse &response, const std::string &location) {
            response.setStatus(Poco::Net::HTTPResponse::HTTP_FOUND);
            response.set("Location", location);
            response.setContentLength(0);
            response.send();
        }

        TlsTestServer &_server;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Factory(TlsTestServer &server) : _server(server) {}
        Poco::Net::HTTPRequestHandler *createRequestHandler(const Poco::Net::HTTPServerRequest &) override {
            return new Handler(_server);
        }

    private:
        TlsTestServer &_server;
};

} // namespace

TlsTestServer::TlsTestServer(const std::filesystem::path &caDir, const std::string &address, const std::string &tls12Ciphers) {
    Poco::Net::initializeSSL();
    Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, (caDir / "server.key").string(),
                                   (caDir / "server.crt").string(), "", Poco::Net::Context::VERIFY_NONE);
    if (!tls12Ciphers.empty()) {
        SSL_CTX *ssl = context->sslContext();
        // OpenSSL returns 1 on success. A rejected cipher list throws, so a test cannot run
        // against a server it did not describe.
        if (SSL_CTX_set_max_proto_version(ssl, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(ssl, tls12Ciphers.c_str()) != 1)
            throw std::invalid_argument("cipher list not accepted: " + tls12Ciphers);
    }
    // Port 0 lets the system pick; the chosen port is read back into _port.
    Poco::Net::SecureServerSocket socket(Poco::Net::SocketAddress(address, 0), 64, context);
    _port = socket.address().port();
    auto params = new Poco::Net::HTTPServerParams;
    // Keep-alive is off, so each request arrives on its own connection.
    params->setKeepAlive(false);
    // The server holds a reference to this object through the factory, so it must be stopped
    // before the object goes, as the destructor does.
    _server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), socket, params);
    _server->start();
}

TlsTestServer::~TlsTestServer() {
    // Stops the server and aborts any connections still open before the recorded requests are
    // destroyed.
    _server->stopAll(true);
}

std::vector<TlsTestServer::Recorded> TlsTestServer::requests() const {
    const std::scoped_lock lock(_mutex);
    // Returns a copy, so callers can read it while handler threads keep recording.
    return _requests;
}

void TlsTestServer::record(Recorded request) {
    const std::scoped_lock lock(_mutex);
    _requests.push_back(std::move(request));
}

} // namespace ZYN::test
