// Transactions and their spans: a tree per trace under one lock, captured as one event when the
// transaction finishes.

#include "platform/crashreport/client_state.h"

#include <Poco/JSON/Array.h>

namespace ZYN::crashreport {

// What the spans of one transaction share; `mutex` guards every Span's mutable fields and the
// members below it, and is never held while the client is called.
struct Span::Trace {
        // Weak, so an open transaction does not keep the client alive; finish() captures nothing
        // once the client is gone.
        std::weak_ptr<Client> client;
        std::mutex mutex;
        std::string traceId;
        bool sampled = false;
        size_t maxSpans = 0;
        // Counts recorded child spans against maxSpans; the transaction itself is not counted.
        size_t spanCount = 0;
        // Each recorded child appends its JSON here when it finishes, and the transaction's event
        // carries this array.
        Poco::JSON::Array::Ptr spans = new Poco::JSON::Array;
};

namespace {
// Each digit takes 4 random bits from a per-thread generator, so no lock is needed: 32 digits for
// a trace id, 16 for a span id.
std::string randomHex(size_t digits) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char hex[] = "0123456789abcdef";
    std::string text(digits, '0');
    for (auto &c : text) c = hex[generator() & 0xF];
    return text;
}
} // namespace

bool Client::State::sampleTransaction() {
    // Rates at or beyond the ends are decided without a draw; 0.25 keeps about one transaction in
    // four. The lock is needed because `random` is guarded by mutex.
    if (options.tracesSampleRate >= 1.0) return true;
    if (options.tracesSampleRate <= 0.0) return false;
    std::scoped_lock lock(mutex);
    return std::uniform_real_distribution<double>(0.0, 1.0)(random) < options.tracesSampleRate;
}

std::shared_ptr<Span> Client::startTransaction(const std::string &name, const std::string &operation) {
    auto trace = std::make_shared<Span::Trace>();
    trace->client = weak_from_this();
    trace->traceId = randomHex(32);
    trace->maxSpans = _state->options.maxSpans;
    // Decided once, at creation: a transaction started while disabled or unstarted stays unsampled
    // even if the client is enabled later.
    trace->sampled = _state->enabled && _state->started && _state->sampleTransaction();
    // The empty parent span id is what makes isTransaction() true; the name also serves as the
    // description.
    auto transaction = std::shared_ptr<Span>(new Span(trace, "", operation, name));
    transaction->_name = name;
    transaction->_recorded = trace->sampled;
    return transaction;
}

Span::Span(std::shared_ptr<Trace> trace, std::string parentSpanId, std::string operation, std::string description) :
    _trace(std::move(trace)),
    _spanId(randomHex(16)),
    _parentSpanId(std::move(parentSpanId)),
    _operation(std::move(operation)),
    _description(std::move(description)),
    _start(nowSeconds()) {}

Span::~Span() = default;

std::shared_ptr<Span> Span::startChild(const std::string &operation, const std::string &description) {
    std::scoped_lock lock(_trace->mutex);
    auto child = std::shared_ptr<Span>(new Span(_trace, _spanId, operation, description));
    // A child of a finished span comes back already finished and unrecorded, and is not attached
    // to its parent.
    if (_finished) {
        child->_finished = true;
        return child;
    }
    // With maxSpans 1000, the 1001st child is unrecorded but still usable.
    child->_recorded = _trace->sampled && _trace->spanCount < _trace->maxSpans;
    if (child->_recorded) ++_trace->spanCount;
    // Finished children are pruned on each add, so a long-lived parent's list holds only spans
    // that it may still have to end.
    std::erase_if(_children, [](const auto &c) { return c->_finished; });
    _children.push_back(child);
    return child;
}

void Span::setStatus(SpanStatus status) {
    std::scoped_lock lock(_trace->mutex);
    // A status set after finish is ignored.
    if (!_finished) _status = status;
}

bool Span::isFinished() const {
    std::scoped_lock lock(_trace->mutex);
    return _finished;
}

bool Span::isSampled() const {
    std::scoped_lock lock(_trace->mutex);
    return _recorded;
}

SpanStatus Span::status() const {
    std::scoped_lock lock(_trace->mutex);
    return _status;
}

// The caller holds the trace mutex. Children end before `_end` is taken, so their timestamps never
// exceed the parent's. A transaction appends nothing here; finish() turns it into an event
// instead.
void Span::finishLocked(SpanStatus status) {
    if (_finished) return;
    _status = status;
    // Children end first, with the status of the parent that ends them.
    for (const auto &child : _children) child->finishLocked(status);
    _children.clear();
    _finished = true;
    _end = nowSeconds();
    if (_recorded && !isTransaction()) {
        Poco::JSON::Object::Ptr span = new Poco::JSON::Object;
        span->set("span_id", _spanId);
        span->set("parent_span_id", _parentSpanId);
        span->set("trace_id", _trace->traceId);
        span->set("op", _operation);
        span->set("description", _description);
        span->set("status", spanStatusText(_status));
        span->set("start_timestamp", _start);
        span->set("timestamp", _end);
        _trace->spans->add(span);
    }
}

void Span::finish() {
    Poco::JSON::Object::Ptr event;
    std::shared_ptr<Client> client;
    {
        std::scoped_lock lock(_trace->mutex);
        if (_finished) return;
        // Ends with the current status, which every open child inherits.
        finishLocked(_status);
        // Children and unsampled transactions stop here; only a recorded transaction produces an
        // event.
        if (!isTransaction() || !_recorded) return;
        client = _trace->client.lock();
        if (!client) return;
        event = new Poco::JSON::Object;
        event->set("type", "transaction");
        event->set("transaction", _name);
        event->set("start_timestamp", _start);
        event->set("timestamp", _end);
        Poco::JSON::Object::Ptr trace = new Poco::JSON::Object;
        trace->set("trace_id", _trace->traceId);
        trace->set("span_id", _spanId);
        trace->set("op", _operation);
        trace->set("status", spanStatusText(_status));
        Poco::JSON::Object::Ptr contexts = new Poco::JSON::Object;
        contexts->set("trace", trace);
        event->set("contexts", contexts);
        // Holds every recorded span of the trace, including the children finished just above.
        event->set("spans", _trace->spans);
    }
    // Called after the trace lock is released, because captureEvent takes the client's locks. The
    // event may still be dropped there.
    client->captureEvent(event);
}

} // namespace ZYN::crashreport
