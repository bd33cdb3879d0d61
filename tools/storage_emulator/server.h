#pragma once

#include "faults.h"
#include "store.h"
#include "util.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Poco {
class ThreadPool;
namespace Net {
class TCPServer;
}
} // namespace Poco

namespace ZYN::emulator {

class ConnectionFactory;

struct Options {
        std::filesystem::path stateDir;
        std::string host = "127.0.0.1";
        int port = 0;
        std::string certFile;
        std::string keyFile;
        bool plainHttp = false;
        std::string adminSecret;
        int threads = 64;
        int longPollMaxSeconds = 50;
        int readTimeoutSeconds = 5; // longest wait for the next bytes of a request
        bool verbose = false;
};

struct Request {
        std::string method;
        std::string path; // without the query
        std::vector<std::string> segments;
        Params query;
        std::string body;
        std::map<std::string, std::string> headers; // lower-case names
        std::map<std::string, std::string> captures;
        int64_t userId = 0;
        // A route that takes raw bytes reads them from here as they come, instead of from body; its length when
        // the request gives one, -1 otherwise. Unset for every other route.
        std::istream *bodyStream = nullptr;
        int64_t bodyLength = -1;

        std::string header(const std::string &lowerName) const;
        std::string capture(const std::string &name) const;
        int64_t id(const std::string &name) const;
        std::string param(const std::string &key, const std::string &fallback = {}) const {
            return paramOf(query, key, fallback);
        }
};

struct Reply {
        int status = 200;
        std::string contentType = "application/json";
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        bool drop = false; // close the connection without an answer
        // A body streamed from an open file instead of body; open already, so a concurrent
        // replacement of the file cannot cut the reply short.
        std::shared_ptr<std::istream> file;
        int64_t fileSize = 0;
};

enum class Auth { None, User, Admin };

struct Route {
        std::string name;
        std::string method;               // GET, POST, ...; "GET|HEAD" allowed
        std::vector<std::string> pattern; // literal, ":text" or "#number"
        Auth auth = Auth::User;
        std::function<Reply(Request &)> handler;
        bool json = true; // whether a 200 reply is a JSON object (not bytes, CSV or a page)
};

struct RequestRecord {
        int64_t seq = 0;
        std::string route;
        std::string method;
        std::string path;
        int status = 0;
        int64_t millis = 0;
        std::string fault;
};

// The emulated service: routes, authentication, faults, and the HTTPS server around them.
// Requests run on the server's pool threads; _logMutex guards the request records, and the store and
// the fault set lock for themselves.
class Emulator {
    public:
        explicit Emulator(Options options);
        ~Emulator();

        void start();
        void stop();
        int port() const { return _port; }
        std::string baseUrl() const;
        Store &store() { return *_store; }
        FaultSet &faults() { return _faults; }
        const Options &options() const { return _options; }

        // One request through routing, faults, authentication and the handler.
        Reply handle(Request &request);
        void add(Route route);
        std::vector<RequestRecord> records(const std::string &route);
        void clearRecords();

    private:
        const Route *match(Request &request, bool &pathKnown) const;
        Reply run(const Route &route, Request &request, std::string &faultKind);
        [[nodiscard]] ApiResult<void> authenticate(const Route &route, Request &request);
        void note(const RequestRecord &record);

        Options _options;
        std::unique_ptr<Store> _store;
        FaultSet _faults;
        std::vector<Route> _routes;
        std::unique_ptr<Poco::ThreadPool> _pool;
        std::unique_ptr<Poco::Net::TCPServer> _server;
        ConnectionFactory *_connections = nullptr; // owned by _server
        int _port = 0;
        std::mutex _logMutex; // guards _records and _nextRecord
        std::deque<RequestRecord> _records;
        int64_t _nextRecord = 1;
};

// Reply helpers shared by the route files.
Reply jsonReply(const Poco::Dynamic::Var &value, int status = 200);
Reply success(const Poco::Dynamic::Var &data);
Reply errorReply(const ApiError &error);

} // namespace ZYN::emulator
