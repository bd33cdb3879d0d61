// The client's start and close, its enabled switch, breadcrumbs, user and tags, and message events.

#include "platform/crashreport/client_state.h"
#include "platform/crashreport/transport.h"

#include <Poco/JSON/Array.h>
#include <Poco/UUIDGenerator.h>

#include <algorithm>
#include <iostream>

namespace ZYN::crashreport {

// Called by the destructor, after close(), and by setEnabled after each switch.
void clearCrashClient(Client *client) noexcept;
void noteEnabledChange(const Client *client);

// Wall-clock seconds since 1970 at millisecond resolution (1234567 ms gives 1234.567);
// breadcrumbs, events and spans all use it as their timestamps.
double nowSeconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) / 1000.0;
}

// A random UUID with its hyphens removed, so 36 characters become 32 hex digits; it serves as an
// event id and as the id in crash file names.
std::string newEventId() {
    std::string id = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
}

// The client begins disabled and unstarted, and captureEvent keeps nothing until both start() and
// setEnabled(true) have run.
Client::Client(Options options) : _state(std::make_unique<State>(std::move(options))) {}

// close() runs first, so the sender thread has flushed and been joined before clearCrashClient is
// given this client.
Client::~Client() {
    close();
    clearCrashClient(this);
}

const Options &Client::options() const {
    return _state->options;
}

std::filesystem::path Client::outboxDir() const {
    return _state->outboxDir();
}

// A second call after a successful start returns true and does nothing. If the outbox cannot be
// created, it returns false and `started` stays false.
bool Client::start() {
    State &state = *_state;
    if (state.started) return true;
    std::error_code ec;
    std::filesystem::create_directories(outboxDir(), ec);
    if (ec) return false;
    for (const auto &dir : {state.options.dataDir, outboxDir()}) {
        // Errors from the permission changes are not checked, so a folder that keeps wider rights
        // still lets start() succeed.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    }

    {
        // The template is set under mutex before `started` becomes true, because the signal
        // handler reads `crash` lock-free once `started` is set.
        std::scoped_lock lock(state.mutex);
        state.crash = std::make_unique<CrashTemplate>();
        const std::string id = newEventId();
        // The crash goes to a hidden ".crash-<id>.tmp" that the sender skips, under a spool name
        // fixed now, so a crash file sorts by start time rather than crash time.
        state.crash->setPaths(outboxDir() / (".crash-" + id + ".tmp"), outboxDir() / spoolName(id),
                              state.options.crashDebugDumpPath);
        state.rebuildCrashTemplate();
    }

    // With no endpoint, no thread is made and events stay spooled. An endpoint that is not https
    // is reported and also leaves them on disk.
    if (!state.options.endpoint.empty()) {
        if (isAcceptableEndpoint(state.options.endpoint)) {
            // The thread holds `state` by reference, so close() must join it before State is
            // destroyed; the destructor ensures this.
            state.sender = std::thread([&state] { state.senderLoop(); });
        } else {
            std::cerr << "Crash reports stay on disk: the report address must use https" << std::endl;
        }
    }
    state.started = true;
    return true;
}

// Gives spooled events up to 5 seconds of sending, then sets stopSender under sendMutex, so a
// sender waiting on the condition cannot miss the wakeup. Once joined, the thread is no longer
// joinable, so a second close skips the block.
void Client::close() {
    State &state = *_state;
    if (state.sender.joinable()) {
        flush(std::chrono::seconds(5));
        {
            std::scoped_lock lock(state.sendMutex);
            state.stopSender = true;
        }
        state.sendCondition.notify_all();
        state.sender.join();
    }
    state.started = false;
}

void Client::setEnabled(bool enabled) {
    _state->enabled = enabled;
    // Disabling also drops the kept trail, so re-enabling starts with no breadcrumbs.
    if (!enabled) {
        std::scoped_lock lock(_state->mutex);
        _state->breadcrumbs.clear();
    }
    noteEnabledChange(this);
}

bool Client::isEnabled() const {
    return _state->enabled.load();
}

void Client::addBreadcrumb(Breadcrumb breadcrumb) {
    State &state = *_state;
    if (!state.enabled || state.options.maxBreadcrumbs == 0) return;
    // A timestamp of 0 means the caller left it unset.
    if (breadcrumb.timestamp == 0) breadcrumb.timestamp = nowSeconds();
    std::scoped_lock lock(state.mutex);
    state.refreshCrashTemplate();
    state.breadcrumbs.push_back(std::move(breadcrumb));
    while (state.breadcrumbs.size() > state.options.maxBreadcrumbs) state.breadcrumbs.pop_front();
}

std::vector<Breadcrumb> Client::breadcrumbs() const {
    std::scoped_lock lock(_state->mutex);
    // Returns a copy made under the lock, so the caller can read it while other threads add
    // crumbs.
    return {_state->breadcrumbs.begin(), _state->breadcrumbs.end()};
}

void Client::setUser(const User &user) {
    std::scoped_lock lock(_state->mutex);
    _state->user = user;
    // The crash template is rebuilt under the same lock, so it reflects the new user.
    _state->rebuildCrashTemplate();
}

void Client::removeUser() {
    std::scoped_lock lock(_state->mutex);
    _state->user.reset();
    _state->rebuildCrashTemplate();
}

void Client::setTag(const std::string &key, const std::string &value) {
    std::scoped_lock lock(_state->mutex);
    _state->tags[key] = value;
    _state->rebuildCrashTemplate();
}

// Caller holds mutex, since user and tags are read. Each call gives a fresh event id and
// timestamp.
Poco::JSON::Object::Ptr Client::State::baseEvent() {
    Poco::JSON::Object::Ptr event = new Poco::JSON::Object;
    event->set("event_id", newEventId());
    event->set("timestamp", nowSeconds());
    event->set("platform", "native");
    event->set("release", options.release);
    event->set("environment", options.environment);
    if (user) {
        Poco::JSON::Object::Ptr userObject = new Poco::JSON::Object;
        userObject->set("email", user->email);
        userObject->set("name", user->name);
        userObject->set("id", user->id);
        userObject->set("ip_address", user->ipAddress);
        userObject->set("authentication", user->authentication);
        event->set("user", userObject);
    }
    Poco::JSON::Object::Ptr tagObject = new Poco::JSON::Object;
    for (const auto &[key, value] : tags) tagObject->set(key, value);
    event->set("tags", tagObject);
    return event;
}

// Only level, logger and message are set here; captureEvent adds the shared fields and the
// breadcrumbs.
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
    State &state = *_state;
    // Returns an empty id when the client is disabled, not started, or the event is null.
    if (!state.enabled || !state.started || !event) return {};
    {
        std::scoped_lock lock(state.mutex);
        state.refreshCrashTemplate();
        const auto base = state.baseEvent();
        for (const auto &[name, value] : *base) {
            // The caller's fields win: a base member is set only where the event lacks it, so an
            // event with its own "timestamp" keeps that value.
            if (!event->has(name)) event->set(name, value);
        }
        const bool isTransaction = event->has("type") && event->getValue<std::string>("type") == "transaction";
        // Transactions carry no breadcrumbs, and an event that already has "breadcrumbs" keeps its
        // own.
        if (!isTransaction && !event->has("breadcrumbs")) {
            Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
            for (const auto &crumb : state.breadcrumbs) {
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
    // Scrubbing runs after the lock is released and before beforeSend, so the hook only sees
    // masked text. A null result from the hook drops the event.
    scrubEvent(*event);
    if (state.options.beforeSend) {
        event = state.options.beforeSend(event);
        if (!event) return {};
    }
    // Returns the event id, or empty when the file could not be written.
    return state.spool(event);
}

} // namespace ZYN::crashreport
