/*
 * Helpers for the crash-report handler tests. RecordingHandler keeps each event it passes on, so a
 * test can count and inspect what left the rate limit. makeClient starts a real client that writes
 * events as JSON files under a data folder. spooledFiles and readEvent then list those files and
 * parse them.
 */
#pragma once

#include "libcommon/log/sentry/handler.h"
#include "platform/crashreport/crashreport.h"
#include "support/tempdir.h"

#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace ZYN::test {

// A handler over a crash library client of its own that also remembers what it sent.
class RecordingHandler : public sentry::Handler {
    public:
        struct Sent {
                SentryLevel level;
                std::string title;
                std::string message;
        };

        // With no client given, the base handler gets nullptr. The rate-limit tests use it that
        // way and look only at `sent`.
        explicit RecordingHandler(std::shared_ptr<crashreport::Client> client = nullptr) : Handler(std::move(client)) {}

        using Handler::setInstance;

        std::vector<Sent> sent;

    protected:
        void sendEventToSentry(SentryLevel level, const std::string &title, const std::string &message) override {
            sent.push_back({level, title, message});
            // The call is recorded first and then forwarded to the base handler, so an attached
            // client still writes the event to its outbox.
            Handler::sendEventToSentry(level, title, message);
        }
};

inline std::shared_ptr<crashreport::Client> makeClient(const std::filesystem::path &dataDir, double tracesSampleRate = 1.0) {
    crashreport::Options options;
    options.dataDir = dataDir;
    options.tracesSampleRate = tracesSampleRate;
    auto client = std::make_shared<crashreport::Client>(options);
    // The client is started before it is returned, so events captured right away are already
    // written under dataDir.
    client->start();
    return client;
}

inline std::vector<std::filesystem::path> spooledFiles(const std::filesystem::path &outbox) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // The error_code overload makes a missing outbox give an empty list instead of throwing. This
    // covers the tests that expect nothing to have been written.
    for (const auto &entry : std::filesystem::directory_iterator(outbox, ec)) {
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    // Sorting by path gives a stable order, because directory iteration order is unspecified.
    std::sort(files.begin(), files.end());
    return files;
}

inline Poco::JSON::Object::Ptr readEvent(const std::filesystem::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    Poco::JSON::Parser parser;
    return parser.parse(text.str()).extract<Poco::JSON::Object::Ptr>();
}

} // namespace ZYN::test
