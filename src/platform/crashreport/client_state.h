#pragma once

// The client's private state and the helpers its part files share.

#include "platform/crashreport/crashreport.h"
#include "platform/crashreport/crashtemplate.h"

#include <Poco/JSON/Object.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace ZYN::crashreport {

// Lock order, in the spirit of ACQUIRED_AFTER:
// - globalMutex (globalclient.cpp) before sendMutex: replacing the process-wide client may destroy
//   the previous one, which flushes and joins its sender.
// - mutex before SecretSet's snapshot lock: masking runs under it.
// - Otherwise each lock is taken alone: spool() wakes the sender after releasing outboxMutex, a send
//   pass runs with sendMutex released, and a finished transaction is captured after its
//   Span::Trace::mutex is released. The signal handler takes no lock.
// - Callers' locks come before all of these (the sentry handler calls in holding its own); no
//   callback (beforeSend, onCrash) runs while one of these is held.
struct Client::State {
        explicit State(Options options) : options(std::move(options)) {}

        // The parts of the client, each in its own file.
        Poco::JSON::Object::Ptr baseEvent();              // under mutex
        std::string spool(Poco::JSON::Object::Ptr event); // client_sender.cpp
        void wakeSender();
        void senderLoop();
        bool sendPass();             // true when the outbox is empty afterwards
        void rebuildCrashTemplate(); // crashtemplate.cpp; under mutex
        void refreshCrashTemplate(); // under mutex: rebuilds when the secret set changed
        bool sampleTransaction();    // client_spans.cpp
        std::filesystem::path outboxDir() const { return options.dataDir / "outbox"; }

        const Options options; // read-only: no lock
        std::atomic<bool> enabled{false};
        std::atomic<bool> started{false};

        mutable std::mutex mutex;                    // guards breadcrumbs, user, tags, random and the rewrites of *crash
        std::deque<Breadcrumb> breadcrumbs;          // GUARDED_BY(mutex)
        std::optional<User> user;                    // GUARDED_BY(mutex)
        std::map<std::string, std::string> tags;     // GUARDED_BY(mutex)
        std::mt19937 random{std::random_device{}()}; // GUARDED_BY(mutex)
        // Set in start() under mutex before `started`; the signal handler reads it lock-free after
        // `started`, and its texts through the template's sequence lock.
        std::unique_ptr<CrashTemplate> crash;

        std::mutex outboxMutex; // guards the outbox's files: a spooled write and the pruning after it

        std::mutex sendMutex;                  // guards wanted, doneThrough, lastPassEmptied and the changes of stopSender
        std::condition_variable sendCondition; // waits on sendMutex
        std::thread sender;                    // owner thread only: start() makes it, close() joins it
        std::atomic<bool> stopSender{false};   // also read lock-free by a send pass, to stop early
        uint64_t wanted = 1;                   // GUARDED_BY(sendMutex); passes asked for; the first sends what earlier runs left
        uint64_t doneThrough = 0;              // GUARDED_BY(sendMutex); requests covered by the last finished pass
        bool lastPassEmptied = true;           // GUARDED_BY(sendMutex)
};

double nowSeconds();
std::string newEventId();
// The spooled file name of an event: names sort in capture order.
std::string spoolName(const std::string &eventId);
// Masks secrets in every string value and name of an event.
void scrubEvent(Poco::JSON::Object &event);

} // namespace ZYN::crashreport
