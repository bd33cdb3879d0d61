/*
 * Checks that the crash report client posts its spooled events to an HTTP endpoint and empties its
 * outbox folder only when they are accepted. Collector is a loopback HTTP server that answers
 * every request with a status the test can change between flushes, and records only the requests
 * it answered with 200. Each test captures messages, calls flush with a time bound, then compares
 * the outbox file count and the recorded requests. Handlers run on the server's threads, so the
 * status is atomic and the record list sits behind a mutex.
 */
#include "platform/crashreport/crashreport.h"
#include "support/tempdir.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace ZYN::crashreport {
namespace {

// A tiny collector on the loopback interface that answers every POST with a fixed status.
class Collector {
    public:
        // One request as the handler saw it; key holds the X-Zyndro-Crash-Key header, or an empty
        // string when the request had none.
        struct Received {
                std::string method;
                std::string path;
                std::string contentType;
                std::string key;
                std::string body;
        };

        // Port 0 lets the system pick a free port, which endpoint() reads back from the socket.
        // _socket is declared before _server, so it is already bound when the server is built from
        // it.
        explicit Collector(Poco::Net::HTTPResponse::HTTPStatus status) :
            _status(status),
            _socket(Poco::Net::SocketAddress("127.0.0.1", 0)),
            _server(new Factory(*this), _socket, new Poco::Net::HTTPServerParams) {
            _server.start();
        }
        // With true, stopAll also aborts connections in progress before the members the handlers
        // use are destroyed.
        ~Collector() { _server.stopAll(true); }

        std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(_socket.address().port()) + "/api/4/store/"; }
        void setStatus(Poco::Net::HTTPResponse::HTTPStatus status) { _status = status; }
        // Returns a copy made under the lock, so the caller can iterate while handler threads may
        // still append.
        std::vector<Received> received() {
            std::scoped_lock lock(_mutex);
            return _received;
        }

    private:
        class Handler : public Poco::Net::HTTPRequestHandler {
            public:
                explicit Handler(Collector &collector) : _collector(collector) {}
                // The whole body is read before answering, and the status is loaded once so that
                // what is recorded and what is answered agree.
                void handleRequest(Poco::Net::HTTPServerRequest &request, Poco::Net::HTTPServerResponse &response) override {
                    Received item{request.getMethod(), request.getURI(), request.getContentType(),
                                  request.get("X-Zyndro-Crash-Key", ""), ""};
                    Poco::StreamCopier::copyToString(request.stream(), item.body);
                    const auto status = _collector._status.load();
                    // Refused requests are answered but not kept, so received() counts only
                    // deliveries the client was told succeeded.
                    if (status == Poco::Net::HTTPResponse::HTTP_OK) {
                        std::scoped_lock lock(_collector._mutex);
                        _collector._received.push_back(std::move(item));
                    }
                    response.setStatus(status);
                    response.setContentLength(0);
                    response.send();
                }

            private:
                Collector &_collector;
        };

        class Factory : public Poco::Net::HTTPRequestHandlerFactory {
            public:
                explicit Factory(Collector &collector) : _collector(collector) {}
                // A new Handler per request; the HTTPServer takes it and deletes it once the
                // request is done.
                Poco::Net::HTTPRequestHandler *createRequestHandler(const Poco::Net::HTTPServerRequest &) override {
                    return new Handler(_collector);
                }

            private:
                Collector &_collector;
        };

        // Atomic because setStatus runs on the test thread while handlers read it on server
        // threads.
        std::atomic<Poco::Net::HTTPResponse::HTTPStatus> _status;
        Poco::Net::ServerSocket _socket;
        Poco::Net::HTTPServer _server;
        std::mutex _mutex;
        std::vector<Received> _received;
};

// Counts every entry in the outbox folder, whatever its kind; directory_iterator throws if the
// folder is missing.
size_t outboxCount(const Client &client) {
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(client.outboxDir())) ++count;
    return count;
}

// The test expects the key part of this dsn to arrive in each request's X-Zyndro-Crash-Key header,
// and the endpoint to decide where events are posted.
std::shared_ptr<Client> makeClient(const std::filesystem::path &dataDir, const std::string &endpoint) {
    Options options;
    options.dataDir = dataDir;
    options.dsn = "https://0a1b2c3d4e5f60718293a4b5c6d7e8f9@crash.example.com/2";
    options.endpoint = endpoint;
    auto client = std::make_shared<Client>(options);
    // EXPECT rather than ASSERT because the helper returns a value; a failed start is recorded and
    // the test goes on.
    EXPECT_TRUE(client->start());
    client->setEnabled(true);
    return client;
}

// Upper bound for each flush.
constexpr auto patience = std::chrono::seconds(60);

// Two events, each posted once as JSON with the expected method, path, type and key; their order
// of arrival is not fixed, so the messages are sorted before comparing.
TEST(CrashReportSendTest, EventsArePostedAndRemovedFromTheOutbox) {
    test::TempDir dir;
    Collector collector(Poco::Net::HTTPResponse::HTTP_OK);
    const auto client = makeClient(dir.path(), collector.endpoint());
    client->captureMessage(Level::Error, "Db::init", "first");
    client->captureMessage(Level::Warning, "IoHelper", "second");
    ASSERT_TRUE(client->flush(patience));

    EXPECT_EQ(outboxCount(*client), 0u);
    const auto received = collector.received();
    ASSERT_EQ(received.size(), 2u);
    std::vector<std::string> messages;
    for (const auto &item : received) {
        EXPECT_EQ(item.method, "POST");
        EXPECT_EQ(item.path, "/api/4/store/");
        EXPECT_EQ(item.contentType, "application/json");
        EXPECT_EQ(item.key, "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
        Poco::JSON::Parser parser;
        const auto event = parser.parse(item.body).extract<Poco::JSON::Object::Ptr>();
        messages.push_back(event->getObject("message")->getValue<std::string>("formatted"));
    }
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{"first", "second"}));
}

// A 503 leaves the event in the outbox and flush reports false; once the collector answers 200, a
// second flush sends that same event and empties the outbox.
TEST(CrashReportSendTest, RefusedEventsStaySpooledAndGoOutLater) {
    test::TempDir dir;
    Collector collector(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
    const auto client = makeClient(dir.path(), collector.endpoint());
    client->captureMessage(Level::Error, "title", "kept for later");
    EXPECT_FALSE(client->flush(patience));
    EXPECT_EQ(outboxCount(*client), 1u);

    collector.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
    ASSERT_TRUE(client->flush(patience));
    EXPECT_EQ(outboxCount(*client), 0u);
    ASSERT_EQ(collector.received().size(), 1u);
}

// Each row runs in its own folder with a fresh collector and client. 503, 429 and 500 keep the
// event and make flush return false; 400 and 403 delete it and flush returns true.
TEST(CrashReportSendTest, OnlyPassingRefusalsKeepTheEvent) {
    struct Case {
            Poco::Net::HTTPResponse::HTTPStatus status;
            size_t left;
    };
    const std::vector<Case> cases = {
            {Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE, 1},
            {Poco::Net::HTTPResponse::HTTP_TOO_MANY_REQUESTS, 1},
            {Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, 1},
            {Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, 0}, // refused for good: retrying would never end
            {Poco::Net::HTTPResponse::HTTP_FORBIDDEN, 0},
    };
    for (const auto &c : cases) {
        test::TempDir dir;
        Collector collector(c.status);
        const auto client = makeClient(dir.path(), collector.endpoint());
        client->captureMessage(Level::Error, "title", "message");
        // Flush is expected to succeed exactly when nothing is left, e.g. 403 gives left 0 and so
        // true.
        EXPECT_EQ(client->flush(patience), c.left == 0) << c.status;
        EXPECT_EQ(outboxCount(*client), c.left) << c.status;
    }
}

// A first client with an empty endpoint only writes to the outbox; a second client on the same
// data folder sends that event on its flush.
TEST(CrashReportSendTest, EventsOfAnEarlierRunAreSentAtStart) {
    test::TempDir dir;
    {
        const auto offline = makeClient(dir.path(), "");
        offline->captureMessage(Level::Fatal, "title", "left by the previous run");
        EXPECT_TRUE(offline->flush(patience)); // nothing to wait for without an endpoint
        offline->close();
        // The outbox folder is still readable after close, and the event is still in it.
        EXPECT_EQ(outboxCount(*offline), 1u);
    }
    Collector collector(Poco::Net::HTTPResponse::HTTP_OK);
    const auto client = makeClient(dir.path(), collector.endpoint());
    ASSERT_TRUE(client->flush(patience));
    ASSERT_EQ(collector.received().size(), 1u);
    EXPECT_NE(collector.received()[0].body.find("left by the previous run"), std::string::npos);
}

TEST(CrashReportSendTest, PlainHttpToAnotherHostIsNeverUsed) {
    test::TempDir dir;
    const auto client = makeClient(dir.path(), "http://crash.example.com/store");
    client->captureMessage(Level::Error, "title", "stays on disk");
    EXPECT_TRUE(client->flush(patience));
    EXPECT_EQ(outboxCount(*client), 1u);
}

} // namespace
} // namespace ZYN::crashreport
