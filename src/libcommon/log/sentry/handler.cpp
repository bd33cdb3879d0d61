/*
 * Reports error events, crashes and performance traces through the crash library client held by
 * one process-wide Handler. init builds that handler once, configures and starts the client from
 * the app type and environment variables, and installs the signal hooks; instance() hands the
 * handler out. Each captured message goes through the rate limiter, which keys events by title,
 * message, level and user; the effective user is applied before the client sends the event. Traces
 * live in an id map with parent-child lists and a per-sync name index. One recursive mutex guards
 * all of this, so methods holding it can call each other.
 */
#include "libcommon/log/sentry/handler.h"

#include "libcommon/utility/commonutility.h"
#include "platform/crashreport/crashreport.h"
#include "platform/signals.h"
#include "version.h"

#include <Poco/JSON/Object.h>

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <random>

namespace ZYN {

// Gives noConversionText for any value outside the five named levels, such as one cast from an
// out-of-range integer.
std::string toString(SentryLevel e) {
    switch (e) {
        case SentryLevel::Debug:
            return "Debug";
        case SentryLevel::Info:
            return "Info";
        case SentryLevel::Warning:
            return "Warning";
        case SentryLevel::Error:
            return "Error";
        case SentryLevel::Fatal:
            return "Fatal";
    }
    return noConversionText;
}

namespace sentry {

namespace {

// Upper limit of an event's capture count; the increment in handleEventsRateLimit stops here
// instead of wrapping the uint32_t.
constexpr uint32_t maxCaptureCount = 4294967294U;
// Ids handed out stay below this bound; makeUniquePTraceId wraps back when it reaches it.
constexpr uint64_t pTraceIdBound = (uint64_t{1} << 63) - 2;
constexpr const char *crashReportHost = "crash-report.zyndro.example";

// Built at start-up so that the crash hook only writes bytes.
char crashMessage[128] = {};
// Bytes of crashMessage in use; it stays 0 until installCrashHook runs, and while it is 0 the hook
// writes nothing to stderr.
size_t crashMessageLength = 0;
// Atomic so the signal handler can read it with a plain load. False turns off the stderr line and
// the marker file, but not the crash event.
std::atomic<bool> crashHookOn{false};

// Relies on SentryLevel sharing the library's numbers, so Warning (1) becomes library level 1.
crashreport::Level toLibraryLevel(SentryLevel level) {
    return static_cast<crashreport::Level>(static_cast<int32_t>(level));
}

// Runs inside a signal handler, so it only reads globals prepared earlier and writes raw bytes.
// The stderr line needs a crash signal and a prepared message. The marker file is written for any
// signal delivered here while the hook is on. The crash event is written for crash signals whether
// the hook is on or not.
void onCrashSignal(int signal) {
    const bool isCrash = signal == SIGSEGV || signal == SIGABRT || signal == SIGFPE || signal == SIGILL || signal == SIGBUS;
    if (crashHookOn.load()) {
        if (isCrash && crashMessageLength > 0) {
            [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, crashMessage, crashMessageLength);
        }
        // The marker carries the signal that ended the process.
        CommonUtility::writeMarkerFile(Handler::appType(), static_cast<SignalType>(signal));
    }
    if (isCrash) crashreport::writeCrashEvent(signal);
}

void installCrashHook(AppType appType, bool onCrashHook) {
    // Copied into the fixed buffer and cut at 128 bytes; no terminator is stored because the hook
    // writes by length.
    const std::string message = "Sentry detected a crash in the app " + toStringWithCode(appType) + "\n";
    crashMessageLength = std::min(message.size(), sizeof(crashMessage));
    std::memcpy(crashMessage, message.data(), crashMessageLength);
    // Marker files are prepared before the handler is installed, so the hook itself does no setup.
    CommonUtility::prepareMarkerFiles(appType);
    crashHookOn = onCrashHook;
    static constexpr int crashSignals[] = {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS};
    // Installed only after the message and flag are set, so a signal that arrives at once finds
    // them ready.
    platform::installFatalSignalHandlers(crashSignals, std::size(crashSignals), onCrashSignal);
}

// Writes a dump of each outgoing event and returns the event unchanged, so it is still sent.
Poco::JSON::Object::Ptr beforeSendHook(Poco::JSON::Object::Ptr event) {
    std::cout << "Sentry will send an event for the app " << toStringWithCode(Handler::appType()) << std::endl;
    if (event) CommonUtility::writeDebugEventFile(crashreport::dumpEvent(*event), false);
    return event;
}

// True when the reader reports the variable as set; the variable's value is not used.
bool readSwitch(const char *name) {
    bool isSet = false;
    CommonUtility::readEnvironmentVariable(name, isSet);
    return isSet;
}

} // namespace

// Null until init runs; instance() meanwhile returns a throwaway handler.
std::shared_ptr<Handler> Handler::_instance;
AppType Handler::_appType = AppType::None;
bool Handler::_debugCrashCallback = false;
bool Handler::_debugBeforeSendCallback = false;

Handler::Handler(std::shared_ptr<crashreport::Client> client) : _client(std::move(client)) {}

// A handler built without a client skips the close.
Handler::~Handler() {
    if (_client) _client->close();
}

// Builds the reporter endpoint for an app type by joining scheme, key, host and project number.
// Any other app type gives an empty string, which makes init stop before it creates a client.
std::string Handler::dsn(AppType appType) {
    std::string key;
    int project = 0;
    switch (appType) {
        case AppType::Server:
            key = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
            project = 2;
            break;
        case AppType::Client:
            key = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";
            project = 3;
            break;
        case AppType::Test:
            key = "13579bdf02468ace13579bdf02468ace";
            project = 4;
            break;
        default:
            return {};
    }
    return "https://" + key + "@" + crashReportHost + "/" + std::to_string(project);
}

// Name of the library's data folder under the app support directory; empty for app types without
// reporting.
std::string Handler::dataFolderName(AppType appType) {
    switch (appType) {
        case AppType::Server:
            return ".sentry-native_server";
        case AppType::Client:
            return ".sentry-native_client";
        case AppType::Test:
            return ".sentry-native_test";
        default:
            return {};
    }
}

// A second call returns at once, even with a different app type. Nothing here sets
// _reportingActive to true, so events are dropped until setReportingActive(true) is called.
void Handler::init(AppType appType, int maxBreadcrumbs) {
    if (_instance) return;
    _instance = std::shared_ptr<Handler>(new Handler());
    // With no app type the handler exists but has no client and reporting stays off, so later
    // calls do nothing.
    if (appType == AppType::None) {
        _instance->_reportingActive = false;
        return;
    }
    _appType = appType;
    // The debug switches are read only here, once per process.
    if (readSwitch("ZYNDRO_DEBUG_SENTRY_CRASH_CB")) _debugCrashCallback = true;
    if (readSwitch("ZYNDRO_DEBUG_SENTRY_BEFORE_SEND_CB")) _debugBeforeSendCallback = true;

    crashreport::Options options;
    options.dsn = dsn(appType);
    // Unknown app types stop here, leaving the handler created but without a client.
    if (options.dsn.empty()) return;
    const SyncPath appSupportDir = CommonUtility::getAppSupportDir();
    // An unknown app support directory leaves dataDir empty, which later keeps the client from
    // being started.
    options.dataDir = appSupportDir.empty() ? SyncPath() : appSupportDir / dataFolderName(appType);
    options.release = std::string(ZYNDRO_VERSION_STR) + " (build " + std::to_string(ZYNDRO_VERSION_BUILD) + ")";
    // A negative limit is clamped to 0 before the unsigned cast, so it cannot turn into a huge
    // size.
    options.maxBreadcrumbs = static_cast<size_t>(std::max(0, maxBreadcrumbs));
    if (_debugBeforeSendCallback) options.beforeSend = beforeSendHook;

    bool environmentSet = false;
    const std::string environment = CommonUtility::readEnvironmentVariable("ZYNDRO_SENTRY_ENVIRONMENT", environmentSet);
    if (environmentSet && environment.empty()) {
        // Reporting is off for good in this process: nothing is collected, written or sent.
        _instance->_reportingActive = false;
        return;
    }
    // A non-empty value names a development environment, so qa becomes dev_qa; an unset variable
    // gives production.
    options.environment = environmentSet ? "dev_" + environment : "production";
    options.tracesSampleRate = 0.1;
    options.maxSpans = 1000;
    options.endpoint = CommonUtility::readEnvironmentVariable("ZYNDRO_CRASH_REPORT_URL");
    options.caFile = CommonUtility::readEnvironmentVariable("ZYNDRO_CA_FILE");
    // The crash dump path comes from debugEventFilePath and may be empty.
    if (_debugCrashCallback) options.crashDebugDumpPath = debugEventFilePath(appType, true);

    auto client = std::make_shared<crashreport::Client>(options);
    // Short-circuit: with no data folder, start() is never called. Either way the client is still
    // registered and kept below, so tags and users set later reach it.
    if (options.dataDir.empty() || !client->start()) {
        std::cerr << "sentry_init returned " << 1 << std::endl;
    }
    crashreport::setGlobalClient(client);
    _instance->_client = client;
    // The crash hook's stderr line and marker file stay off while the before-send debug switch is
    // on.
    installCrashHook(appType, !_debugBeforeSendCallback);
    // Tags the channel as Unknown until the real channel is set.
    _instance->setDistributionChannel(VersionChannel::Unknown);
}

// Before init, each call builds a new, unregistered handler with reporting off and no client.
// Calls on it are dropped, and settings made on it are lost with it.
std::shared_ptr<Handler> Handler::instance() {
    if (_instance) return _instance;
    return std::shared_ptr<Handler>(new Handler());
}

AppType Handler::appType() {
    return _appType;
}

void Handler::captureMessage(SentryLevel level, const std::string &title, const std::string &message, const SentryUser &user) {
    instance()->capture(level, title, message, user);
}

SyncPath Handler::debugEventFilePath(AppType appType, bool crash) {
    // Called from the reporter's hooks: never throws, an empty path means "skip the dump".
    const SyncPath tmpDir = CommonUtility::getTmpRootDir();
    if (tmpDir.empty()) return {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char month[16] = {};
    // Dumps are grouped in a YYYYMM folder. If converting or formatting the time fails, the path
    // is empty.
    if (!localtime_r(&now, &local) || std::strftime(month, sizeof(month), "%Y%m", &local) == 0) return {};
    const SyncPath dir = tmpDir / "sentry" / month;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A folder that cannot be created also gives an empty path instead of an error.
    if (ec) return {};
    std::string name;
    switch (appType) {
        case AppType::Server:
            name = "zyndro";
            break;
        case AppType::Test:
            name = "zyndro_test";
            break;
        // Every app type other than Server and Test, None included, uses the client name.
        default:
            name = "zyndro_client";
            break;
    }
    // For example, a Server crash dump ends in sentry/<month>/zyndro.crash.event.
    return dir / (name + (crash ? ".crash.event" : ".send.event"));
}

// The flag is set without the mutex; capture and the trace methods read it before they lock.
void Handler::setReportingActive(bool active) {
    _reportingActive = active;
    if (_client) _client->setEnabled(active);
}

void Handler::setConfidentialityLevel(ConfidentialityLevel level) {
    std::scoped_lock lock(_mutex);
    _confidentialityLevel = level;
}

void Handler::setAuthenticatedUser(const SentryUser &user) {
    std::scoped_lock lock(_mutex);
    _authenticatedUser = user;
    // The user already on the reports may be the previous authenticated one: always re-apply.
    updateEffectiveSentryUser(SentryUser(), true);
}

void Handler::setAppUUID(const std::string &appUuid) {
    // Tags need a client; on a handler without one the UUID is dropped, not kept for later.
    if (_client) _client->setTag("appUUID", appUuid);
}

std::string Handler::distributionChannelText(VersionChannel channel) {
    switch (channel) {
        case VersionChannel::Prod:
            return "Production";
        case VersionChannel::Next:
            return "Next";
        case VersionChannel::Beta:
            return "Beta";
        case VersionChannel::Internal:
            return "Internal";
        case VersionChannel::Legacy:
            return "Legacy";
        case VersionChannel::Unknown:
            return "Unknown";
    }
    // Reached only for values outside the named channels.
    return "Error";
}

void Handler::setDistributionChannel(VersionChannel channel) {
    if (_client) _client->setTag("distribution_channel", distributionChannelText(channel));
}

// Counts below 1 become 1, so the first capture of a key is always sent.
void Handler::setRateLimitCount(int count) {
    _rateLimitCount = std::max(1, count);
}

// Windows shorter than one second become one second.
void Handler::setRateLimitWindow(int seconds) {
    _rateLimitWindow = std::max(1, seconds);
}

void Handler::setClock(Clock clock) {
    std::scoped_lock lock(_mutex);
    _clock = std::move(clock);
}

// Uses the injected clock when one is set, otherwise the system clock.
std::chrono::system_clock::time_point Handler::now() const {
    return _clock ? _clock() : std::chrono::system_clock::now();
}

// Reporting is checked before locking, so an inactive handler returns without waiting for the
// mutex.
void Handler::capture(SentryLevel level, const std::string &title, std::string message, const SentryUser &user) {
    if (!_reportingActive) return;
    std::scoped_lock lock(_mutex);
    SentryEvent event;
    event.title = title;
    event.message = std::move(message);
    event.level = level;
    event.confidentialityLevel = _confidentialityLevel;
    event.userId = user.userId;
    // The rate limiter may drop the event, or escalate it by changing its level and message. That
    // is why the event's fields, not the arguments, are sent.
    if (!handleEventsRateLimit(event)) return;
    // Only events that passed the limit change the reported user, and they do so before sending so
    // the report carries that user.
    updateEffectiveSentryUser(user);
    sendEventToSentry(event.level, event.title, event.message);
}

void Handler::sendEventToSentry(SentryLevel level, const std::string &title, const std::string &message) {
    if (_client) _client->captureMessage(toLibraryLevel(level), title, message);
}

// Events count as the same when title, message, level and user id all match. The level adds one
// char taken from its low byte, so Debug (-1) adds 0xFF.
std::string Handler::SentryEvent::key() const {
    return title + message + static_cast<char>(static_cast<int32_t>(level) & 0xFF) + userId;
}

// Returns whether to send the event. With the default limit of 10 per 60 s: the first capture of a
// key is stored and sent, and captures 2 to 9 within a window of the previous capture are sent.
// The 10th is sent escalated; later ones are dropped, except for one escalated send each time a
// full window has passed since the last upload. A gap of a full window since the last capture
// resets the count to 1 and sends.
bool Handler::handleEventsRateLimit(SentryEvent &event) {
    std::scoped_lock lock(_mutex);
    const auto current = now();
    const auto window = std::chrono::seconds(_rateLimitWindow);

    // An entry whose last capture is a window old counts as new anyway: dropping it keeps the table small.
    if (current >= _lastEventsPrune + window) {
        std::erase_if(_events, [&](const auto &entry) { return current >= entry.second.lastCaptureTime + window; });
        // Pruning runs at most once per window, not on every capture.
        _lastEventsPrune = current;
    }

    const std::string key = event.key();
    const auto it = _events.find(key);
    if (it == _events.end()) {
        event.lastCaptureTime = event.lastUploadTime = current;
        // A new key keeps the captureCount of 1 it got from the event's default.
        _events.emplace(key, event);
        return true;
    }

    SentryEvent &stored = it->second;
    // Stops at maxCaptureCount, so a long burst cannot wrap the count to 0.
    if (stored.captureCount < maxCaptureCount) ++stored.captureCount;
    // The event carries the count so the escalation text can show it.
    event.captureCount = stored.captureCount;

    // Compared with the previous capture, so a quiet window starts a fresh count even for a key
    // that has not been pruned yet.
    if (current >= stored.lastCaptureTime + window) {
        stored.captureCount = 1;
        stored.lastCaptureTime = stored.lastUploadTime = current;
        return true;
    }

    // Each capture moves lastCaptureTime forward, so a stream whose gaps are all shorter than the
    // window never resets its count.
    stored.lastCaptureTime = current;
    const auto limit = static_cast<uint32_t>(_rateLimitCount);
    if (stored.captureCount < limit) {
        stored.lastUploadTime = current;
        return true;
    }
    // With limit 10 and a 60 s window, the 10th capture is sent escalated. An 11th capture 20 s
    // after the last upload is dropped; one 61 s after it is sent escalated.
    if (stored.captureCount == limit || current >= stored.lastUploadTime + window) {
        stored.lastUploadTime = current;
        escalateSentryEvent(event);
        return true;
    }
    return false;
}

// For example, a Warning that reaches the limit of 10 gets " (Rate limit reached: 10 captures.
// Level escalated from Warning to Error)" appended and is sent as Error. Error and Fatal keep
// their level and only get the count.
void Handler::escalateSentryEvent(SentryEvent &event) const {
    event.message += " (Rate limit reached: " + std::to_string(event.captureCount) + " captures.";
    if (event.level == SentryLevel::Error || event.level == SentryLevel::Fatal) {
        event.message += ")";
        return;
    }
    event.message += " Level escalated from " + toString(event.level) + " to Error)";
    event.level = SentryLevel::Error;
}

// Skips the client calls when the call is not forced, the level is unchanged since the last apply,
// and no specific user is given. A specific user records Specific as the last level, so the next
// capture with a default user applies the level's user again.
void Handler::updateEffectiveSentryUser(const SentryUser &user, bool force) {
    std::scoped_lock lock(_mutex);
    if (!force && _confidentialityLevel == _lastConfidentialityLevel && user.isDefault) return;
    _lastConfidentialityLevel = user.isDefault ? _confidentialityLevel : ConfidentialityLevel::Specific;

    crashreport::User reported;
    // Anonymous takes precedence over a specific user, so no identity is reported at that level.
    if (_confidentialityLevel == ConfidentialityLevel::Anonymous) {
        reported = {"Anonymous", "Anonymous", "Anonymous", "0.0.0.0", "Anonymous"};
    } else if (!user.isDefault) {
        reported = {user.email, user.name, user.userId, "{{auto}}", "Specific"};
    } else if (_confidentialityLevel == ConfidentialityLevel::Authenticated) {
        reported = {_authenticatedUser.email, _authenticatedUser.name, _authenticatedUser.userId, "{{auto}}", "Authenticated"};
    } else {
        // Other levels report no user at all; the last level is still recorded, so repeated calls
        // skip this.
        if (_client) _client->removeUser();
        return;
    }
    if (_client) {
        // The old user is removed first, so no field of it survives.
        _client->removeUser();
        _client->setUser(reported);
    }
}

// ---- performance traces ----

bool Handler::tracesOff(PTraceName name) const {
    // Stop by descriptor uses the same test, so whatever prevents a start also prevents that stop;
    // Test apps never record traces.
    return !_reportingActive || _appType == AppType::Test || name == PTraceName::None;
}

// A rate of 1 or more always records. Otherwise a uniform draw in [0, 1) must fall below the rate,
// so 0.25 records about one trace in four, and 0 or less never records.
bool Handler::isSampled(const PTraceDescriptor &descriptor) {
    if (descriptor.sampleRate >= 1.0) return true;
    // One generator for the whole process, seeded once; its only caller holds _mutex, which
    // serializes its use.
    static std::mt19937 generator{std::random_device{}()};
    return descriptor.sampleRate > std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// Ids start at 2, because _lastPTraceId starts at 1 and is incremented before use, and ids still
// in use are skipped. On reaching pTraceIdBound the counter restarts at 1, once; a second wrap in
// the same call returns 0, meaning no free id.
uint64_t Handler::makeUniquePTraceId() {
    bool wrapped = false;
    for (;;) {
        ++_lastPTraceId;
        if (_lastPTraceId >= pTraceIdBound) {
            if (wrapped) return 0;
            wrapped = true;
            _lastPTraceId = 1;
            continue;
        }
        if (!_pTraces.contains(_lastPTraceId)) return _lastPTraceId;
    }
}

uint64_t Handler::startPTrace(const PTraceDescriptor &descriptor, int syncDbId) {
    if (tracesOff(descriptor.pTraceName)) return 0;
    std::scoped_lock lock(_mutex);
    uint64_t result = 0;
    // A root trace opens a library transaction when it is sampled and a client exists. An
    // unsampled root still records 0 under its name below, so its children find a 0 parent and are
    // skipped.
    if (descriptor.parentPTraceName == PTraceName::None) {
        if (isSampled(descriptor) && _client) {
            auto transaction = _client->startTransaction(descriptor.name, descriptor.description);
            if ((result = makeUniquePTraceId()) != 0) {
                _pTraces[result] = PTraceInfo{result, {}, std::move(transaction), nullptr};
            }
        }
    } else {
        // A child needs its parent's name to have been started under the same syncDbId. If it is
        // missing, 0 is returned and the child's name is not recorded.
        const auto syncIt = _pTraceIdsBySync.find(syncDbId);
        if (syncIt == _pTraceIdsBySync.end()) return 0;
        const auto parentIt = syncIt->second.find(descriptor.parentPTraceName);
        if (parentIt == syncIt->second.end()) return 0;
        // A parent recorded as 0 gives its children 0 as well, and that 0 is recorded below.
        if (parentIt->second != 0 && isSampled(descriptor)) {
            const auto parentInfo = _pTraces.find(parentIt->second);
            if (parentInfo != _pTraces.end()) {
                std::shared_ptr<crashreport::Span> span;
                // A parent that is itself a span gets the child nested under it; a root parent
                // gets the child nested under its transaction.
                if (parentInfo->second.span) {
                    span = parentInfo->second.span->startChild(descriptor.name, descriptor.description);
                } else if (parentInfo->second.transaction) {
                    span = parentInfo->second.transaction->startChild(descriptor.name, descriptor.description);
                }
                if (span && (result = makeUniquePTraceId()) != 0) {
                    _pTraces[result] = PTraceInfo{result, {}, nullptr, std::move(span)};
                    // Inserting into the map leaves the parent's iterator valid. Children already stopped are
                    // forgotten here, so that a parent running for the life of a sync keeps a short list.
                    auto &children = parentInfo->second.children;
                    std::erase_if(children, [this](uint64_t id) { return !_pTraces.contains(id); });
                    children.push_back(result);
                }
            }
        }
    }
    // Recorded even when result is 0, replacing any earlier id under this sync and name, so stop
    // by descriptor finds the latest start.
    _pTraceIdsBySync[syncDbId][descriptor.pTraceName] = result;
    return result;
}

// Stops the children first, depth first, so no span outlives its parent. It then finishes this
// trace with the same status and forgets it; an unknown or already stopped id is ignored.
void Handler::stopPTrace(uint64_t pTraceId, PTraceStatus status) {
    if (!_reportingActive || _appType == AppType::Test || pTraceId == 0) return;
    std::scoped_lock lock(_mutex);
    const auto it = _pTraces.find(pTraceId);
    if (it == _pTraces.end()) return;
    const std::vector<uint64_t> children = it->second.children;
    for (const uint64_t child : children) stopPTrace(child, status);

    // Stopping the children erases only their own entries: `it` stays valid.
    const auto libraryStatus = static_cast<crashreport::SpanStatus>(static_cast<int32_t>(status));
    // The span is checked before the transaction, so an entry holding both finishes only its span.
    if (const auto &span = it->second.span) {
        span->setStatus(libraryStatus);
        span->finish();
    } else if (const auto &transaction = it->second.transaction) {
        transaction->setStatus(libraryStatus);
        transaction->finish();
    }
    _pTraces.erase(it);
}

// Stops whatever id was last recorded under this sync and name, and removes the name, so later
// children of it get 0. If the name was recorded as 0, it is removed and nothing else happens.
void Handler::stopPTrace(const PTraceDescriptor &descriptor, int syncDbId, PTraceStatus status) {
    if (tracesOff(descriptor.pTraceName)) return;
    std::scoped_lock lock(_mutex);
    const auto syncIt = _pTraceIdsBySync.find(syncDbId);
    if (syncIt == _pTraceIdsBySync.end()) return;
    const auto it = syncIt->second.find(descriptor.pTraceName);
    if (it == syncIt->second.end()) return;
    const uint64_t pTraceId = it->second;
    // Erased before stopping, so the index never points at a stopped id.
    syncIt->second.erase(it);
    stopPTrace(pTraceId, status);
}

} // namespace sentry
} // namespace ZYN
