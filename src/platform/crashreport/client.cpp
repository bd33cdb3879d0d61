#include "platform/crashreport/crashreport.h"
#include "platform/crashreport/transport.h"
#include "platform/secretset.h"

#include <Poco/JSON/Array.h>
#include <Poco/UUIDGenerator.h>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

namespace ZYN::crashreport {

void clearCrashClient(Client *client) noexcept;

namespace {

constexpr const char *signalMarker = "@@SIG@@";
constexpr const char *timeMarker = "@@TIME@@";

double nowSeconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) / 1000.0;
}

std::string newEventId() {
    std::string id = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
}

std::string zeroPadded(uint64_t value, size_t width) {
    std::string text = std::to_string(value);
    text.insert(0, text.size() < width ? width - text.size() : 0, '0');
    return text;
}

// Names sort in capture order: the time first, then a per-process sequence for events of the
// same millisecond (the pruning of the outbox relies on that order).
std::string spoolName(const std::string &eventId) {
    static std::atomic<uint64_t> sequence{0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return zeroPadded(static_cast<uint64_t>(ms.count()), 16) + "-" + zeroPadded(sequence.fetch_add(1), 10) + "-" + eventId +
           ".json";
}

// The spooled events, oldest first; hidden names are writes in progress.
std::vector<std::filesystem::path> outboxEvents(const std::filesystem::path &dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto &entry: std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.front() != '.' && entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

void scrubValue(Poco::Dynamic::Var &value);

void scrubObject(Poco::JSON::Object &object) {
    std::vector<std::string> names;
    object.getNames(names);
    for (const auto &name: names) {
        Poco::Dynamic::Var value = object.get(name);
        scrubValue(value);
        // Names are free text too (tag and extra keys).
        std::string maskedName;
        if (platform::SecretSet::instance().mask(name, maskedName)) {
            object.remove(name);
            object.set(maskedName, value);
        } else {
            object.set(name, value);
        }
    }
}

void scrubValue(Poco::Dynamic::Var &value) {
    if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
        if (auto object = value.extract<Poco::JSON::Object::Ptr>()) scrubObject(*object);
    } else if (value.type() == typeid(Poco::JSON::Array::Ptr)) {
        if (auto array = value.extract<Poco::JSON::Array::Ptr>()) {
            for (unsigned int i = 0; i < array->size(); ++i) {
                Poco::Dynamic::Var element = array->get(i);
                scrubValue(element);
                array->set(i, element);
            }
        }
    } else if (value.isString()) {
        value = scrub(value.toString());
    }
}

// ---- async-signal-safe helpers ----

void writeAll(int fd, const char *data, size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

size_t formatDecimal(char *buffer, long long value) noexcept {
    char digits[24];
    size_t count = 0;
    const bool negative = value < 0;
    unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        digits[count++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    size_t length = 0;
    if (negative) buffer[length++] = '-';
    while (count > 0) buffer[length++] = digits[--count];
    return length;
}

void copyPath(char *target, const std::filesystem::path &path) {
    const std::string text = path.string();
    const size_t length = std::min(text.size(), static_cast<size_t>(PATH_MAX - 1));
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

} // namespace

// A crash event prepared in advance, so that the signal handler only copies bytes.
// `event` follows the user and tags under a sequence lock; the fallback never changes and holds
// neither. `event` was masked with the secrets of `secretGeneration`: once the set has changed, a
// crash writes the fallback, as masking cannot run in the signal handler.
struct Client::CrashTemplate {
        static constexpr size_t capacity = 32 * 1024;
        static constexpr size_t none = static_cast<size_t>(-1);

        struct Text {
                char data[capacity];
                size_t length = 0;
                size_t signalPos = none;
                size_t timePos = none;

                // Removes the markers and remembers where the signal and time go; false when too long.
                bool fill(const std::string &rendered, const std::string &signalText, const std::string &timeText) {
                    struct Found {
                            size_t pos;
                            size_t length;
                            bool signal;
                    };
                    std::vector<Found> found;
                    if (const auto at = rendered.find(signalText); at != std::string::npos) found.push_back({at, signalText.size(), true});
                    if (const auto at = rendered.find(timeText); at != std::string::npos) found.push_back({at, timeText.size(), false});
                    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return a.pos < b.pos; });
                    std::string text;
                    size_t at = 0;
                    signalPos = timePos = none;
                    for (const auto &marker: found) {
                        text.append(rendered, at, marker.pos - at);
                        (marker.signal ? signalPos : timePos) = text.size();
                        at = marker.pos + marker.length;
                    }
                    text.append(rendered, at, std::string::npos);
                    if (text.size() > capacity) {
                        length = 0;
                        return false;
                    }
                    std::memcpy(data, text.data(), text.size());
                    length = text.size();
                    return true;
                }

                void write(int fd, const char *signal, size_t signalLength, const char *time, size_t timeLength) const noexcept {
                    struct Hole {
                            size_t pos;
                            const char *text;
                            size_t length;
                    } holes[2] = {{signalPos, signal, signalLength}, {timePos, time, timeLength}};
                    if (holes[1].pos < holes[0].pos) std::swap(holes[0], holes[1]);
                    size_t at = 0;
                    for (const auto &hole: holes) {
                        if (hole.pos == none) continue;
                        writeAll(fd, data + at, hole.pos - at);
                        writeAll(fd, hole.text, hole.length);
                        at = hole.pos;
                    }
                    writeAll(fd, data + at, length - at);
                }
        };

        std::atomic<uint32_t> sequence{0};
        std::atomic<uint64_t> secretGeneration{0};
        std::atomic<bool> written{false};
        Text event;
        Text dump;
        Text fallbackEvent;
        Text fallbackDump;
        bool hasDump = false;
        char eventTmpPath[PATH_MAX] = {};
        char eventPath[PATH_MAX] = {};
        char dumpTmpPath[PATH_MAX] = {};
        char dumpPath[PATH_MAX] = {};

        void writeFile(const char *tmpPath, const char *path, const Text &text, const Text &fallback, const char *signal,
                       size_t signalLength, const char *time, size_t timeLength) noexcept {
            const int fd = ::open(tmpPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) return;
            const uint32_t before = sequence.load(std::memory_order_acquire);
            const bool masked = secretGeneration.load(std::memory_order_acquire) == platform::SecretSet::generation();
            const bool stable = (before & 1U) == 0 && text.length > 0 && masked;
            if (stable) text.write(fd, signal, signalLength, time, timeLength);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (!stable || sequence.load(std::memory_order_relaxed) != before) {
                // Torn by a concurrent update, or masked with an older secret set: the fixed
                // version is always whole and holds no user, tag or secret.
                if (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
                    fallback.write(fd, signal, signalLength, time, timeLength);
                }
            }
            ::fsync(fd);
            ::close(fd);
            ::rename(tmpPath, path);
        }
};

Client::Client(Options options) : _options(std::move(options)) {}

Client::~Client() {
    close();
    clearCrashClient(this);
}

std::filesystem::path Client::outboxDir() const {
    return _options.dataDir / "outbox";
}

bool Client::start() {
    if (_started) return true;
    std::error_code ec;
    std::filesystem::create_directories(outboxDir(), ec);
    if (ec) return false;
    for (const auto &dir: {_options.dataDir, outboxDir()}) {
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    }

    {
        std::scoped_lock lock(_mutex);
        _crash = std::make_unique<CrashTemplate>();
        const std::string id = newEventId();
        copyPath(_crash->eventTmpPath, outboxDir() / (".crash-" + id + ".tmp"));
        copyPath(_crash->eventPath, outboxDir() / spoolName(id));
        if (!_options.crashDebugDumpPath.empty()) {
            _crash->hasDump = true;
            copyPath(_crash->dumpPath, _options.crashDebugDumpPath);
            copyPath(_crash->dumpTmpPath, _options.crashDebugDumpPath.string() + ".tmp");
        }
        rebuildCrashTemplate();
    }

    if (!_options.endpoint.empty()) {
        if (isAcceptableEndpoint(_options.endpoint)) {
            _sender = std::thread([this] { senderLoop(); });
        } else {
            std::cerr << "Crash reports stay on disk: the report address must use https" << std::endl;
        }
    }
    _started = true;
    return true;
}

void Client::close() {
    if (_sender.joinable()) {
        flush(std::chrono::seconds(5));
        {
            std::scoped_lock lock(_sendMutex);
            _stopSender = true;
        }
        _sendCondition.notify_all();
        _sender.join();
    }
    _started = false;
}

void Client::setEnabled(bool enabled) {
    _enabled = enabled;
    if (!enabled) {
        std::scoped_lock lock(_mutex);
        _breadcrumbs.clear();
    }
}

void Client::addBreadcrumb(Breadcrumb breadcrumb) {
    if (!_enabled || _options.maxBreadcrumbs == 0) return;
    if (breadcrumb.timestamp == 0) breadcrumb.timestamp = nowSeconds();
    std::scoped_lock lock(_mutex);
    refreshCrashTemplate();
    _breadcrumbs.push_back(std::move(breadcrumb));
    while (_breadcrumbs.size() > _options.maxBreadcrumbs) _breadcrumbs.pop_front();
}

std::vector<Breadcrumb> Client::breadcrumbs() const {
    std::scoped_lock lock(_mutex);
    return {_breadcrumbs.begin(), _breadcrumbs.end()};
}

void Client::setUser(const User &user) {
    std::scoped_lock lock(_mutex);
    _user = user;
    rebuildCrashTemplate();
}

void Client::removeUser() {
    std::scoped_lock lock(_mutex);
    _user.reset();
    rebuildCrashTemplate();
}

void Client::setTag(const std::string &key, const std::string &value) {
    std::scoped_lock lock(_mutex);
    _tags[key] = value;
    rebuildCrashTemplate();
}

Poco::JSON::Object::Ptr Client::baseEvent() {
    Poco::JSON::Object::Ptr event = new Poco::JSON::Object;
    event->set("event_id", newEventId());
    event->set("timestamp", nowSeconds());
    event->set("platform", "native");
    event->set("release", _options.release);
    event->set("environment", _options.environment);
    if (_user) {
        Poco::JSON::Object::Ptr user = new Poco::JSON::Object;
        user->set("email", _user->email);
        user->set("name", _user->name);
        user->set("id", _user->id);
        user->set("ip_address", _user->ipAddress);
        user->set("authentication", _user->authentication);
        event->set("user", user);
    }
    Poco::JSON::Object::Ptr tags = new Poco::JSON::Object;
    for (const auto &[key, value]: _tags) tags->set(key, value);
    event->set("tags", tags);
    return event;
}

std::string Client::captureMessage(Level level, const std::string &logger, const std::string &message) {
    Poco::JSON::Object::Ptr event = new Poco::JSON::Object;
    event->set("level", levelText(level));
    event->set("logger", logger);
    Poco::JSON::Object::Ptr text = new Poco::JSON::Object;
    text->set("formatted", message);
    event->set("message", text);
    return captureEvent(event);
}

std::string Client::captureEvent(Poco::JSON::Object::Ptr event) {
    if (!_enabled || !_started || !event) return {};
    {
        std::scoped_lock lock(_mutex);
        refreshCrashTemplate();
        const auto base = baseEvent();
        for (const auto &[name, value]: *base) {
            if (!event->has(name)) event->set(name, value);
        }
        const bool isTransaction = event->has("type") && event->getValue<std::string>("type") == "transaction";
        if (!isTransaction && !event->has("breadcrumbs")) {
            Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
            for (const auto &crumb: _breadcrumbs) {
                Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
                item->set("timestamp", crumb.timestamp);
                item->set("message", crumb.message);
                item->set("level", crumb.level);
                if (!crumb.category.empty()) item->set("category", crumb.category);
                if (!crumb.type.empty()) item->set("type", crumb.type);
                values->add(item);
            }
            Poco::JSON::Object::Ptr breadcrumbs = new Poco::JSON::Object;
            breadcrumbs->set("values", values);
            event->set("breadcrumbs", breadcrumbs);
        }
    }
    scrubObject(*event);
    if (_options.beforeSend) {
        event = _options.beforeSend(event);
        if (!event) return {};
    }
    return spool(event);
}

std::string Client::spool(Poco::JSON::Object::Ptr event) {
    const std::string id = event->has("event_id") ? event->getValue<std::string>("event_id") : newEventId();
    std::ostringstream out;
    event->stringify(out);
    {
        std::scoped_lock lock(_outboxMutex);
        if (!writeFileAtomically(outboxDir() / spoolName(id), out.str())) return {};
        // Bounded: the oldest events make room for new ones.
        const std::vector<std::filesystem::path> files = outboxEvents(outboxDir());
        std::error_code ec;
        if (files.size() > _options.maxOutboxFiles) {
            for (size_t i = 0; i + _options.maxOutboxFiles < files.size(); ++i) std::filesystem::remove(files[i], ec);
        }
    }
    wakeSender();
    return id;
}

void Client::wakeSender() {
    {
        std::scoped_lock lock(_sendMutex);
        ++_wanted;
    }
    _sendCondition.notify_all();
}

bool Client::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_sendMutex);
    if (!_sender.joinable() || _stopSender) return true;
    const uint64_t target = ++_wanted;
    _sendCondition.notify_all();
    const bool done = _sendCondition.wait_for(lock, timeout, [&] { return _doneThrough >= target; });
    return done && _lastPassEmptied;
}

void Client::senderLoop() {
    std::unique_lock lock(_sendMutex);
    while (!_stopSender) {
        if (_doneThrough >= _wanted) {
            const auto woken = [&] { return _stopSender || _doneThrough < _wanted; };
            if (_lastPassEmptied) {
                _sendCondition.wait(lock, woken);
            } else {
                // Retry what the endpoint could not take after a pause, or at the next event.
                _sendCondition.wait_for(lock, std::chrono::seconds(60), woken);
            }
            if (_stopSender) break;
        }
        const uint64_t target = _wanted;
        lock.unlock();
        const bool emptied = sendPass();
        lock.lock();
        _doneThrough = target;
        _lastPassEmptied = emptied;
        _sendCondition.notify_all();
    }
}

bool Client::sendPass() {
    const std::vector<std::filesystem::path> files = outboxEvents(outboxDir());
    std::error_code ec;
    const std::string publicKey = dsnPublicKey(_options.dsn);
    for (const auto &file: files) {
        if (_stopSender) return false;
        std::ifstream in(file, std::ios::binary);
        if (!in) continue; // pruned meanwhile
        std::ostringstream body;
        body << in.rdbuf();
        in.close();
        switch (postEvent(_options.endpoint, _options.caFile, publicKey, body.str())) {
            case SendResult::Sent:
            case SendResult::Rejected:
                std::filesystem::remove(file, ec);
                break;
            case SendResult::Retry:
                return false;
        }
    }
    return true;
}

bool Client::sampleTransaction() {
    if (_options.tracesSampleRate >= 1.0) return true;
    if (_options.tracesSampleRate <= 0.0) return false;
    std::scoped_lock lock(_mutex);
    return std::uniform_real_distribution<double>(0.0, 1.0)(_random) < _options.tracesSampleRate;
}

void Client::refreshCrashTemplate() {
    // Log statements come often: a secret received since the last rebuild soon reaches the template.
    if (_crash && _crash->secretGeneration.load(std::memory_order_relaxed) != platform::SecretSet::generation()) {
        rebuildCrashTemplate();
    }
}

void Client::rebuildCrashTemplate() {
    if (!_crash) return;
    // Read before masking: a secret added meanwhile leaves the template stale, never wrongly current.
    const uint64_t secretGeneration = platform::SecretSet::generation();
    const auto render = [this](bool withUserAndTags, std::string &json, std::string &dump) {
        Poco::JSON::Object::Ptr event;
        if (withUserAndTags) {
            event = baseEvent();
        } else {
            event = new Poco::JSON::Object;
            event->set("platform", "native");
            event->set("release", _options.release);
            event->set("environment", _options.environment);
        }
        event->set("event_id", newEventId());
        event->set("level", levelText(Level::Fatal));
        event->set("logger", "crash");
        event->set("timestamp", timeMarker);
        Poco::JSON::Object::Ptr exception = new Poco::JSON::Object;
        exception->set("type", "signal");
        exception->set("value", signalMarker);
        Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
        values->add(exception);
        Poco::JSON::Object::Ptr exceptions = new Poco::JSON::Object;
        exceptions->set("values", values);
        event->set("exception", exceptions);
        scrubObject(*event);
        std::ostringstream out;
        event->stringify(out);
        json = out.str();
        dump = dumpEvent(*event);
    };

    std::string json;
    std::string dump;
    const std::string jsonTime = std::string("\"") + timeMarker + "\"";
    if (_crash->fallbackEvent.length == 0) {
        render(false, json, dump);
        _crash->fallbackEvent.fill(json, signalMarker, jsonTime);
        _crash->fallbackDump.fill(dump, signalMarker, timeMarker);
    }
    render(true, json, dump);
    _crash->sequence.fetch_add(1, std::memory_order_acq_rel);
    std::atomic_thread_fence(std::memory_order_release);
    _crash->event.fill(json, signalMarker, jsonTime);
    _crash->dump.fill(dump, signalMarker, timeMarker);
    _crash->secretGeneration.store(secretGeneration, std::memory_order_relaxed);
    _crash->sequence.fetch_add(1, std::memory_order_release);
}

void Client::writeCrashEvent(int signalNumber) noexcept {
    if (!_enabled.load() || !_started.load() || !_crash) return;
    if (_crash->written.exchange(true)) return;
    const int savedErrno = errno;
    if (_options.onCrash) _options.onCrash(signalNumber);
    char signal[24];
    char time[24];
    const size_t signalLength = formatDecimal(signal, signalNumber);
    const size_t timeLength = formatDecimal(time, static_cast<long long>(::time(nullptr)));
    _crash->writeFile(_crash->eventTmpPath, _crash->eventPath, _crash->event, _crash->fallbackEvent, signal, signalLength, time,
                      timeLength);
    if (_crash->hasDump) {
        _crash->writeFile(_crash->dumpTmpPath, _crash->dumpPath, _crash->dump, _crash->fallbackDump, signal, signalLength, time,
                          timeLength);
    }
    errno = savedErrno;
}

// ---- transactions and spans ----

struct Span::Trace {
        std::weak_ptr<Client> client;
        std::mutex mutex;
        std::string traceId;
        bool sampled = false;
        size_t maxSpans = 0;
        size_t spanCount = 0;
        Poco::JSON::Array::Ptr spans = new Poco::JSON::Array;
};

namespace {
std::string randomHex(size_t digits) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char hex[] = "0123456789abcdef";
    std::string text(digits, '0');
    for (auto &c: text) c = hex[generator() & 0xF];
    return text;
}
} // namespace

std::shared_ptr<Span> Client::startTransaction(const std::string &name, const std::string &operation) {
    auto trace = std::make_shared<Span::Trace>();
    trace->client = weak_from_this();
    trace->traceId = randomHex(32);
    trace->maxSpans = _options.maxSpans;
    trace->sampled = _enabled && _started && sampleTransaction();
    auto transaction = std::shared_ptr<Span>(new Span(trace, "", operation, name));
    transaction->_name = name;
    transaction->_recorded = trace->sampled;
    return transaction;
}

Span::Span(std::shared_ptr<Trace> trace, std::string parentSpanId, std::string operation, std::string description) :
    _trace(std::move(trace)), _spanId(randomHex(16)), _parentSpanId(std::move(parentSpanId)), _operation(std::move(operation)),
    _description(std::move(description)), _start(nowSeconds()) {}

Span::~Span() = default;

std::shared_ptr<Span> Span::startChild(const std::string &operation, const std::string &description) {
    std::scoped_lock lock(_trace->mutex);
    auto child = std::shared_ptr<Span>(new Span(_trace, _spanId, operation, description));
    if (_finished) {
        child->_finished = true;
        return child;
    }
    child->_recorded = _trace->sampled && _trace->spanCount < _trace->maxSpans;
    if (child->_recorded) ++_trace->spanCount;
    std::erase_if(_children, [](const auto &c) { return c->_finished; });
    _children.push_back(child);
    return child;
}

void Span::setStatus(SpanStatus status) {
    std::scoped_lock lock(_trace->mutex);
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

void Span::finishLocked(SpanStatus status) {
    if (_finished) return;
    _status = status;
    // Children end first, with the status of the parent that ends them.
    for (const auto &child: _children) child->finishLocked(status);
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
        finishLocked(_status);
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
        event->set("spans", _trace->spans);
    }
    client->captureEvent(event);
}

} // namespace ZYN::crashreport
