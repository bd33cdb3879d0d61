#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ZYN::platform {

// The secrets this process holds (access and refresh tokens, passwords), registered as each is
// loaded or received, so that any text bound for a log file or a crash report can be masked
// whatever its wording. Process-wide; the secrets live in this process's memory only.
// Readers take the current snapshot (immutable) under `_snapshotMutex` and mask without a lock;
// writers serialise on `_writeMutex`, build a new snapshot and swap it in.
class SecretSet {
    public:
        // Shorter values are ignored: masking them would hit ordinary words.
        static constexpr size_t minimumLength = 8;
        static constexpr std::string_view maskText = "[redacted]";

        static SecretSet &instance();

        void add(std::string_view secret);
        // For a secret that was replaced or forgotten; one call removes it however often it was added.
        void remove(std::string_view secret);

        // When `text` holds a secret: `masked` receives the text with each occurrence replaced and the
        // result is true. Otherwise false, and nothing is allocated. The longest secret wins where two
        // start at the same byte. Time is linear in the text times the secrets sharing a prefix.
        [[nodiscard]] bool mask(std::string_view text, std::string &masked) const;
        std::string masked(std::string_view text) const;

        // Changes whenever the set does, after the new snapshot is in place. Async-signal-safe.
        static uint64_t generation() noexcept { return _generation.load(std::memory_order_acquire); }

    private:
        struct Snapshot;

        SecretSet();
        ~SecretSet();
        std::shared_ptr<const Snapshot> snapshot() const;
        void replace(std::shared_ptr<const Snapshot> next);

        // Serialises writers, so that none loses another's change; taken before _snapshotMutex.
        std::mutex _writeMutex;
        mutable std::mutex _snapshotMutex; // guards _snapshot, the only copy of the secrets
        std::shared_ptr<const Snapshot> _snapshot;

        static std::atomic<uint64_t> _generation;
};

} // namespace ZYN::platform
