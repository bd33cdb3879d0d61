#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace ZYN {

// The display information of drive users, by service drive id and user id, kept for an hour, so that
// many conflicted items naming one user cost one request. Process-wide, used from any thread; _mutex is
// held for each whole get or insert (an expiry and its removal are one step).
class DriveUserInfoCache {
    public:
        struct Info {
                std::string name;
                std::string email;
                std::string avatarUrl;
        };
        static constexpr std::chrono::seconds lifetime{3600};

        static DriveUserInfoCache &instance();

        // Empty when the entry is missing or older than the lifetime (it is then removed).
        std::optional<Info> get(int driveId, int userId);
        // Stores the entry stamped now, replacing the key's entry, expired or not.
        void insert(int driveId, int userId, const Info &info);
        // As get, with the time given (for the lifetime edge).
        std::optional<Info> get(int driveId, int userId, std::chrono::steady_clock::time_point now);
        void insert(int driveId, int userId, const Info &info, std::chrono::steady_clock::time_point now);

    private:
        using Key = std::pair<int, int>;
        struct KeyHash {
                std::size_t operator()(const Key &key) const {
                    return std::hash<int>()(key.first) ^ (std::hash<int>()(key.second) << 16);
                }
        };
        struct Entry {
                Info info;
                std::chrono::steady_clock::time_point insertedAt;
        };

        std::mutex _mutex; // guards _entries
        std::unordered_map<Key, Entry, KeyHash> _entries;
};

} // namespace ZYN
