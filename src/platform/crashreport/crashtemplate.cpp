// The crash-time template: the crash event rendered in advance, kept current with the user, tags
// and secret set, and written by the signal handler (or its fixed fallback when it may be stale).

#include "platform/crashreport/crashtemplate.h"
#include "platform/crashreport/client_state.h"
#include "platform/secretset.h"

#include <Poco/JSON/Array.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

namespace ZYN::crashreport {

namespace {

// ---- async-signal-safe helpers ----

void writeAll(int fd, const char *data, size_t size) noexcept {
    // write may take fewer bytes than asked, so it loops. An interrupted call is retried, and any
    // other error or a zero-byte write ends the loop without a report.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Writes the digits without allocating and returns their count, with no terminating zero; up to 20
// digits and a sign fit in the callers' 24 bytes. Example: -42 collects '2' then '4', writes "-42"
// and returns 3.
size_t formatDecimal(char *buffer, long long value) noexcept {
    char digits[24];
    size_t count = 0;
    const bool negative = value < 0;
    // Negating in unsigned arithmetic keeps the smallest long long from overflowing.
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

// A fixed array lets the signal handler use the path without allocating. A longer path is cut to
// PATH_MAX - 1 bytes and is always zero-terminated.
void copyPath(char *target, const std::filesystem::path &path) {
    const std::string text = path.string();
    const size_t length = std::min(text.size(), static_cast<size_t>(PATH_MAX - 1));
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

// The quotes are stripped together with the marker, so the time lands in the JSON as a bare
// number.
std::string jsonTimeMarker() {
    return std::string("\"") + CrashTemplate::timeMarker + "\"";
}

} // namespace

// Builds the marker-free text and the offsets where each value goes, using only the first
// occurrence of each marker. Example: "a@@SIG@@b" with no time marker gives "ab", signalPos 1 and
// timePos none. A text over capacity leaves length 0, which writeFile treats as unusable and
// replaces with the fallback.
bool CrashTemplate::Text::fill(const std::string &rendered, const std::string &signalText, const std::string &timeText) {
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
    for (const auto &marker : found) {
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

void CrashTemplate::Text::write(int fd, const char *signal, size_t signalLength, const char *time,
                                size_t timeLength) const noexcept {
    struct Hole {
            size_t pos;
            const char *text;
            size_t length;
    } holes[2] = {{signalPos, signal, signalLength}, {timePos, time, timeLength}};
    // Puts the earlier hole first. none is the largest size_t, so a missing hole sorts last and is
    // skipped.
    if (holes[1].pos < holes[0].pos) std::swap(holes[0], holes[1]);
    size_t at = 0;
    for (const auto &hole : holes) {
        if (hole.pos == none) continue;
        writeAll(fd, data + at, hole.pos - at);
        writeAll(fd, hole.text, hole.length);
        // Nothing was stored at the hole's offset, so copying resumes at that same offset.
        at = hole.pos;
    }
    writeAll(fd, data + at, length - at);
}

// The dump temporary name is the dump path plus ".tmp".
void CrashTemplate::setPaths(const std::filesystem::path &eventTmpPath, const std::filesystem::path &eventPath,
                             const std::filesystem::path &dumpPath) {
    copyPath(_eventTmpPath, eventTmpPath);
    copyPath(_eventPath, eventPath);
    _hasDump = !dumpPath.empty();
    if (_hasDump) {
        copyPath(_dumpPath, dumpPath);
        copyPath(_dumpTmpPath, dumpPath.string() + ".tmp");
    }
}

void CrashTemplate::setFallback(const std::string &json, const std::string &dump) {
    _fallbackEvent.fill(json, signalMarker, jsonTimeMarker());
    _fallbackDump.fill(dump, signalMarker, timeMarker);
}

// Both texts are filled while the sequence is odd. A handler running meanwhile sees an odd or
// changed sequence and writes the fallback.
void CrashTemplate::setEvent(const std::string &json, const std::string &dump, uint64_t secretGeneration) {
    beginUpdate();
    _event.fill(json, signalMarker, jsonTimeMarker());
    _dump.fill(dump, signalMarker, timeMarker);
    endUpdate(secretGeneration);
}

void CrashTemplate::beginUpdate() noexcept {
    // The sequence becomes odd. The release fence pairs with the acquire fence in writeFile, so a
    // reader whose copy overlaps the new bytes then reads a changed sequence.
    _sequence.fetch_add(1, std::memory_order_acq_rel);
    std::atomic_thread_fence(std::memory_order_release);
}

void CrashTemplate::endUpdate(uint64_t secretGeneration) noexcept {
    // The generation is stored before the sequence turns even again, so a reader that loads the
    // even value also sees the generation matching the texts.
    _secretGeneration.store(secretGeneration, std::memory_order_relaxed);
    _sequence.fetch_add(1, std::memory_order_release);
}

void CrashTemplate::writeFile(const char *tmpPath, const char *path, const Text &text, const Text &fallback, const char *signal,
                              size_t signalLength, const char *time, size_t timeLength) const noexcept {
    // The file is created afresh, owner-only and without following a symbolic link; if it cannot
    // be opened nothing is written.
    const int fd = ::open(tmpPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const uint32_t before = _sequence.load(std::memory_order_acquire);
    // A secret added since the texts were masked could appear in them unmasked, so any generation
    // mismatch counts as stale.
    const bool masked = _secretGeneration.load(std::memory_order_acquire) == platform::SecretSet::generation();
    // The text is usable only when no rewrite was in progress at the start, the text was filled,
    // and it was masked with the current secrets.
    const bool stable = (before & 1U) == 0 && text.length > 0 && masked;
    if (stable) text.write(fd, signal, signalLength, time, timeLength);
    std::atomic_thread_fence(std::memory_order_acquire);
    // The sequence is read again after the copy; a different value means a rewrite overlapped it.
    if (!stable || _sequence.load(std::memory_order_relaxed) != before) {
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

// Formats the signal number and the time into stack buffers. It then writes the event file and,
// when a dump path was set, the dump file.
void CrashTemplate::write(int signalNumber, long long time) const noexcept {
    char signalText[24];
    char timeText[24];
    const size_t signalLength = formatDecimal(signalText, signalNumber);
    const size_t timeLength = formatDecimal(timeText, time);
    writeFile(_eventTmpPath, _eventPath, _event, _fallbackEvent, signalText, signalLength, timeText, timeLength);
    if (_hasDump) writeFile(_dumpTmpPath, _dumpPath, _dump, _fallbackDump, signalText, signalLength, timeText, timeLength);
}

void Client::State::refreshCrashTemplate() {
    // Log statements come often: a secret received since the last rebuild soon reaches the template.
    if (crash && crash->secretGeneration() != platform::SecretSet::generation()) rebuildCrashTemplate();
}

void Client::State::rebuildCrashTemplate() {
    if (!crash) return;
    // Read before masking: a secret added meanwhile leaves the template stale, never wrongly current.
    const uint64_t secretGeneration = platform::SecretSet::generation();
    // Renders one event with both markers in place, scrubs it, and returns its JSON and dump
    // texts. Without user and tags, only platform, release and environment are set, which keeps
    // the fallback free of user data.
    const auto render = [this](bool withUserAndTags, std::string &json, std::string &dump) {
        Poco::JSON::Object::Ptr event;
        if (withUserAndTags) {
            event = baseEvent();
        } else {
            event = new Poco::JSON::Object;
            event->set("platform", "native");
            event->set("release", options.release);
            event->set("environment", options.environment);
        }
        event->set("event_id", newEventId());
        event->set("level", levelText(Level::Fatal));
        event->set("logger", "crash");
        event->set("timestamp", CrashTemplate::timeMarker);
        Poco::JSON::Object::Ptr exception = new Poco::JSON::Object;
        exception->set("type", "signal");
        exception->set("value", CrashTemplate::signalMarker);
        Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
        values->add(exception);
        Poco::JSON::Object::Ptr exceptions = new Poco::JSON::Object;
        exceptions->set("values", values);
        event->set("exception", exceptions);
        scrubEvent(*event);
        std::ostringstream out;
        event->stringify(out);
        json = out.str();
        dump = dumpEvent(*event);
    };

    std::string json;
    std::string dump;
    // The fallback is rendered only while none is stored; every later rebuild rewrites just the
    // event.
    if (!crash->hasFallback()) {
        render(false, json, dump);
        crash->setFallback(json, dump);
    }
    render(true, json, dump);
    crash->setEvent(json, dump, secretGeneration);
}

void Client::writeCrashEvent(int signalNumber) noexcept {
    State &state = *_state;
    if (!state.enabled.load() || !state.started.load() || !state.crash) return;
    // claim gives the write to the first crashing thread only; any later signal returns here.
    if (!state.crash->claim()) return;
    // errno is restored at the end because the interrupted code may still read it.
    const int savedErrno = errno;
    if (state.options.onCrash) state.options.onCrash(signalNumber);
    state.crash->write(signalNumber, static_cast<long long>(::time(nullptr)));
    errno = savedErrno;
}

} // namespace ZYN::crashreport
