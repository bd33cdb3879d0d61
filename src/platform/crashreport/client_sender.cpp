// The sender: events spooled as files in the outbox, and the thread that posts them to the endpoint.

#include "platform/crashreport/client_state.h"
#include "platform/crashreport/transport.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace ZYN::crashreport {

namespace {

std::string zeroPadded(uint64_t value, size_t width) {
    std::string text = std::to_string(value);
    text.insert(0, text.size() < width ? width - text.size() : 0, '0');
    return text;
}

// The spooled events, oldest first; hidden names are writes in progress.
std::vector<std::filesystem::path> outboxEvents(const std::filesystem::path &dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.front() != '.' && entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

// Names sort in capture order: the time first, then a per-process sequence for events of the
// same millisecond (the pruning of the outbox relies on that order).
std::string spoolName(const std::string &eventId) {
    static std::atomic<uint64_t> sequence{0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return zeroPadded(static_cast<uint64_t>(ms.count()), 16) + "-" + zeroPadded(sequence.fetch_add(1), 10) + "-" + eventId +
           ".json";
}

std::string Client::State::spool(Poco::JSON::Object::Ptr event) {
    const std::string id = event->has("event_id") ? event->getValue<std::string>("event_id") : newEventId();
    std::ostringstream out;
    event->stringify(out);
    {
        std::scoped_lock lock(outboxMutex);
        if (!writeFileAtomically(outboxDir() / spoolName(id), out.str())) return {};
        // Bounded: the oldest events make room for new ones.
        const std::vector<std::filesystem::path> files = outboxEvents(outboxDir());
        std::error_code ec;
        if (files.size() > options.maxOutboxFiles) {
            for (size_t i = 0; i + options.maxOutboxFiles < files.size(); ++i) std::filesystem::remove(files[i], ec);
        }
    }
    wakeSender();
    return id;
}

void Client::State::wakeSender() {
    {
        std::scoped_lock lock(sendMutex);
        ++wanted;
    }
    sendCondition.notify_all();
}

bool Client::flush(std::chrono::milliseconds timeout) {
    State &state = *_state;
    std::unique_lock lock(state.sendMutex);
    if (!state.sender.joinable() || state.stopSender) return true;
    const uint64_t target = ++state.wanted;
    state.sendCondition.notify_all();
    const bool done = state.sendCondition.wait_for(lock, timeout, [&] { return state.doneThrough >= target; });
    return done && state.lastPassEmptied;
}

void Client::State::senderLoop() {
    std::unique_lock lock(sendMutex);
    while (!stopSender) {
        if (doneThrough >= wanted) {
            const auto woken = [&] { return stopSender || doneThrough < wanted; };
            if (lastPassEmptied) {
                sendCondition.wait(lock, woken);
            } else {
                // Retry what the endpoint could not take after a pause, or at the next event.
                sendCondition.wait_for(lock, std::chrono::seconds(60), woken);
            }
            if (stopSender) break;
        }
        const uint64_t target = wanted;
        lock.unlock();
        const bool emptied = sendPass();
        lock.lock();
        doneThrough = target;
        lastPassEmptied = emptied;
        sendCondition.notify_all();
    }
}

bool Client::State::sendPass() {
    const std::vector<std::filesystem::path> files = outboxEvents(outboxDir());
    std::error_code ec;
    const std::string publicKey = dsnPublicKey(options.dsn);
    for (const auto &file : files) {
        if (stopSender) return false;
        std::ifstream in(file, std::ios::binary);
        if (!in) continue; // pruned meanwhile
        std::ostringstream body;
        body << in.rdbuf();
        in.close();
        switch (postEvent(options.endpoint, options.caFile, publicKey, body.str())) {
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

} // namespace ZYN::crashreport
