/*
 * Sends crash events over HTTP. An endpoint is accepted when it uses https, or plain http to a
 * loopback host. A session of the matching kind is built, and one JSON body is posted with the
 * DSN's public key as a header. The response status decides the outcome: 2xx is Sent and a lasting
 * 4xx is Rejected. Everything else is Retry, including any exception and a refused endpoint.
 */
#include "platform/crashreport/transport.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <memory>
#include <mutex>

namespace ZYN::crashreport {

namespace {

// Compared as plain strings; the IPv6 loopback is accepted both with and without brackets.
bool isLoopbackHost(const std::string &host) {
    return host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "localhost";
}

std::unique_ptr<Poco::Net::HTTPClientSession> makeSession(const Poco::URI &uri, const std::string &caFile) {
    if (uri.getScheme() == "http") {
        return std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
    }
    // TLS is initialized once per process, but each session gets its own context. It verifies the
    // peer strictly to depth 9, using the given CA file plus the default CAs, with no client
    // certificate and at least TLS 1.2.
    static std::once_flag sslInit;
    std::call_once(sslInit, [] { Poco::Net::initializeSSL(); });
    Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", caFile, Poco::Net::Context::VERIFY_STRICT, 9, true,
                                   "ALL:!ADH:!LOW:!EXP:!MD5:!aNULL:@STRENGTH");
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    return std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(), context);
}

} // namespace

bool isAcceptableEndpoint(const std::string &endpoint) {
    try {
        const Poco::URI uri(endpoint);
        if (uri.getHost().empty()) return false;
        if (uri.getScheme() == "https") return true;
        return uri.getScheme() == "http" && isLoopbackHost(uri.getHost());
    } catch (const Poco::Exception &) {
        return false;
    }
}

std::string dsnPublicKey(const std::string &dsn) {
    try {
        const Poco::URI uri(dsn);
        const std::string &userInfo = uri.getUserInfo();
        // Example: user info "abc:def" gives "abc". Without a colon the whole user info is kept,
        // and a URI without user info gives an empty key.
        return userInfo.substr(0, userInfo.find(':'));
    } catch (const Poco::Exception &) {
        return {};
    }
}

SendResult postEvent(const std::string &endpoint, const std::string &caFile, const std::string &publicKey,
                     const std::string &body) {
    if (!isAcceptableEndpoint(endpoint)) return SendResult::Retry;
    try {
        const Poco::URI uri(endpoint);
        const auto session = makeSession(uri, caFile);
        session->setTimeout(Poco::Timespan(30, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST,
                                       uri.getPathAndQuery().empty() ? "/" : uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setContentType("application/json");
        request.setContentLength(static_cast<std::streamsize>(body.size()));
        if (!publicKey.empty()) request.set("X-Zyndro-Crash-Key", publicKey);
        session->sendRequest(request) << body;
        Poco::Net::HTTPResponse response;
        std::istream &in = session->receiveResponse(response);
        Poco::NullOutputStream sink;
        Poco::StreamCopier::copyStream(in, sink);
        const int status = response.getStatus();
        if (status >= 200 && status < 300) return SendResult::Sent;
        // The service refused this event for good; keeping it would retry it forever.
        if (status >= 400 && status < 500 && status != 408 && status != 429) return SendResult::Rejected;
        return SendResult::Retry;
    } catch (const Poco::Exception &) {
        return SendResult::Retry;
    } catch (const std::exception &) {
        return SendResult::Retry;
    }
}

} // namespace ZYN::crashreport
