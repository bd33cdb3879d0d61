#pragma once

// A small crash-report library: breadcrumbs, message events, user and tags, transactions with spans
// and a crash hook. Events are spooled as JSON files in "<data folder>/outbox" and posted to an
// endpoint when one is configured. Nothing is kept or written while the client is disabled.

#include <Poco/SharedPtr.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Events are JSON objects; callers that build or read one include <Poco/JSON/Object.h>.
namespace Poco::JSON {
class Object;
} // namespace Poco::JSON

namespace ZYN::crashreport {

enum class Level : int32_t { Debug = -1, Info = 0, Warning = 1, Error = 2, Fatal = 3 };
// "debug", "info", "warning", "error", "fatal".
std::string levelText(Level level);

// Numbered as the trace statuses of the callers.
enum class SpanStatus : int32_t { Ok = 0, Cancelled = 1, Aborted = 10 };
std::string spanStatusText(SpanStatus status);

struct Breadcrumb {
        std::string message;
        std::string level = "info";
        std::string category;
        std::string type;
        double timestamp = 0; // seconds since 1970; filled when added
};

struct User {
        std::string email;
        std::string name;
        std::string id;
        std::string ipAddress;
        std::string authentication;
};

// Poco::SharedPtr<Poco::JSON::Object> is Poco::JSON::Object::Ptr.
using BeforeSendHook = std::function<Poco::SharedPtr<Poco::JSON::Object>(Poco::SharedPtr<Poco::JSON::Object>)>;
// Runs inside a signal handler: async-signal-safe calls only.
using CrashHook = void (*)(int signalNumber);

struct Options {
        std::filesystem::path dataDir; // the outbox lies in dataDir / "outbox"
        std::string dsn;               // https://<public key>@<host>/<project>
        std::string release;
        std::string environment = "production";
        size_t maxBreadcrumbs = 100;
        double tracesSampleRate = 0.0;
        size_t maxSpans = 1000;
        std::string endpoint;        // empty: events stay spooled on disk
        std::string caFile;          // extra CA certificate for the endpoint
        size_t maxOutboxFiles = 200; // oldest files go first beyond this
        BeforeSendHook beforeSend;
        CrashHook onCrash = nullptr;
        std::filesystem::path crashDebugDumpPath; // when set, a crash also writes a text dump there
};

class Client;

// A transaction (no parent) or a span of one. Finishing a parent finishes its unfinished children.
// Shared by its creator and its parent; callable from any thread: the spans of one transaction share
// one lock (Span::Trace::mutex in client_spans.cpp), which guards their mutable fields.
class Span : public std::enable_shared_from_this<Span> {
    public:
        ~Span();

        std::shared_ptr<Span> startChild(const std::string &operation, const std::string &description);
        void setStatus(SpanStatus status);
        void finish();

        bool isTransaction() const { return _parentSpanId.empty(); }
        bool isFinished() const;
        bool isSampled() const;
        SpanStatus status() const;
        const std::string &spanId() const { return _spanId; }
        const std::string &operation() const { return _operation; }
        const std::string &description() const { return _description; }

    private:
        struct Trace;
        friend class Client;
        Span(std::shared_ptr<Trace> trace, std::string parentSpanId, std::string operation, std::string description);
        void finishLocked(SpanStatus status);

        std::shared_ptr<Trace> _trace;
        std::string _spanId;
        std::string _parentSpanId;
        std::string _operation;
        std::string _description;
        std::string _name; // transactions only
        double _start = 0;
        double _end = 0;
        SpanStatus _status = SpanStatus::Ok;
        bool _finished = false;
        bool _recorded = false;
        std::vector<std::shared_ptr<Span>> _children;
};

// The client owns its outbox and, when an endpoint is set, one sender thread (started by start(),
// joined by close()). start() and close() are called by the owner; the rest from any thread;
// writeCrashEvent from a signal handler. The locks and what each guards: client_state.h.
class Client : public std::enable_shared_from_this<Client> {
    public:
        explicit Client(Options options);
        ~Client();
        Client(const Client &) = delete;
        Client &operator=(const Client &) = delete;

        // Creates the outbox and the crash file template; false when the data folder cannot be made.
        bool start();
        // Sends what is still spooled (when an endpoint is set) and stops the sender.
        void close();

        // While disabled, breadcrumbs, events, traces and crashes are dropped.
        void setEnabled(bool enabled);
        bool isEnabled() const;

        void addBreadcrumb(Breadcrumb breadcrumb);
        std::vector<Breadcrumb> breadcrumbs() const;

        void setUser(const User &user);
        void removeUser();
        void setTag(const std::string &key, const std::string &value);

        // Returns the event id, or empty when the event was dropped.
        std::string captureMessage(Level level, const std::string &logger, const std::string &message);
        std::string captureEvent(Poco::SharedPtr<Poco::JSON::Object> event);

        // A transaction, sampled with the traces sample rate; an unsampled one records nothing.
        std::shared_ptr<Span> startTransaction(const std::string &name, const std::string &operation);

        // Waits until every spooled event has been offered to the endpoint once; true when the
        // outbox was emptied. Returns at once when no endpoint is set.
        bool flush(std::chrono::milliseconds timeout);

        const Options &options() const;
        std::filesystem::path outboxDir() const;

        // Async-signal-safe: writes the pending crash event (and debug dump) with open/write/rename only.
        void writeCrashEvent(int signalNumber) noexcept;

    private:
        struct State;
        const std::unique_ptr<State> _state;
};

// The process-wide client that log statements and the crash handler reach.
void setGlobalClient(std::shared_ptr<Client> client);
std::shared_ptr<Client> globalClient();
// Adds a breadcrumb to the process-wide client, when there is one and it is enabled.
void addBreadcrumb(const std::string &message, const std::string &level);
// Whether addBreadcrumb would keep anything: a lock-free read for callers that want to skip the
// work of building a breadcrumb nobody keeps.
bool keepsBreadcrumbs();
// For the signal layer: writes the pending crash event of the process-wide client. Async-signal-safe.
void writeCrashEvent(int signalNumber) noexcept;

// Removes secrets: every value of the process's secret set, then bearer tokens, passwords, token and
// key values and credentials in addresses found by their wording.
std::string scrub(const std::string &text);

// The text dump of an event: "key=<name> val=<value>" per member, nested values one space deeper.
std::string dumpEvent(const Poco::JSON::Object &event);

// Atomically writes a file (temporary file, fsync, rename), mode 0600.
bool writeFileAtomically(const std::filesystem::path &path, const std::string &content);

} // namespace ZYN::crashreport
