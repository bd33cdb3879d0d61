#pragma once

#include <limits.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace ZYN::crashreport {

// The crash event rendered in advance, so that the signal handler only copies bytes.
// The event follows the user and tags under a sequence lock: one writer at a time (the client's
// mutex) rewrites it between beginUpdate() and endUpdate(). The fallback is set once, never changes
// and holds no user, tag or secret. The event was masked with the secrets of one generation of the
// secret set; masking cannot run in a signal handler, so once the set has changed, or when the
// handler finds a rewrite in progress or finished while it copied, it writes the fallback instead.
class CrashTemplate {
    public:
        // Where the rendered texts carry the signal number and the time; in the JSON text the time
        // marker is a quoted string, replaced by a number.
        static constexpr const char *signalMarker = "@@SIG@@";
        static constexpr const char *timeMarker = "@@TIME@@";

        // The event goes to `eventPath` through `eventTmpPath`; an empty dump path writes no dump.
        void setPaths(const std::filesystem::path &eventTmpPath, const std::filesystem::path &eventPath,
                      const std::filesystem::path &dumpPath);

        bool hasFallback() const { return _fallbackEvent.length > 0; }
        void setFallback(const std::string &json, const std::string &dump);

        // The whole rewrite: beginUpdate(), the new texts, endUpdate().
        void setEvent(const std::string &json, const std::string &dump, uint64_t secretGeneration);
        // From here until endUpdate() a crash writes the fallback.
        void beginUpdate() noexcept;
        void endUpdate(uint64_t secretGeneration) noexcept;
        // The secret set generation the current event was masked with.
        uint64_t secretGeneration() const noexcept { return _secretGeneration.load(std::memory_order_relaxed); }

        // Async-signal-safe. True for the first caller only: a process writes one crash event.
        bool claim() noexcept { return !_written.exchange(true); }
        // Async-signal-safe: writes the event (and dump) with open/write/rename only.
        void write(int signalNumber, long long time) const noexcept;

    private:
        static constexpr size_t capacity = 32 * 1024;
        static constexpr size_t none = static_cast<size_t>(-1);

        struct Text {
                char data[capacity];
                size_t length = 0;
                size_t signalPos = none;
                size_t timePos = none;

                // Removes the markers and remembers where the signal and time go; false when too long.
                bool fill(const std::string &rendered, const std::string &signalText, const std::string &timeText);
                void write(int fd, const char *signal, size_t signalLength, const char *time, size_t timeLength) const noexcept;
        };

        void writeFile(const char *tmpPath, const char *path, const Text &text, const Text &fallback, const char *signal,
                       size_t signalLength, const char *time, size_t timeLength) const noexcept;

        std::atomic<uint32_t> _sequence{0}; // odd while a rewrite is in progress
        std::atomic<uint64_t> _secretGeneration{0};
        std::atomic<bool> _written{false};
        Text _event;
        Text _dump;
        Text _fallbackEvent;
        Text _fallbackDump;
        bool _hasDump = false;
        char _eventTmpPath[PATH_MAX] = {};
        char _eventPath[PATH_MAX] = {};
        char _dumpTmpPath[PATH_MAX] = {};
        char _dumpPath[PATH_MAX] = {};
};

} // namespace ZYN::crashreport
