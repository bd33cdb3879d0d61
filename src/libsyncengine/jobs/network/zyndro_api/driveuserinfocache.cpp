/*
 * A process-wide cache of drive users' display info, keyed by drive id and user id, each entry
 * stamped with the steady-clock time of its insert. The get and insert calls without a time take
 * the current time and forward to the overloads that take one, so tests can place the expiry edge
 * with chosen times. Each overload holds _mutex for the whole lookup or store.
 */
#include "driveuserinfocache.h"

namespace ZYN {

DriveUserInfoCache &DriveUserInfoCache::instance() {
    // A function-local static, built on the first call; C++ makes that first construction
    // thread-safe.
    static DriveUserInfoCache cache;
    return cache;
}

std::optional<DriveUserInfoCache::Info> DriveUserInfoCache::get(int driveId, int userId) {
    return get(driveId, userId, std::chrono::steady_clock::now());
}

void DriveUserInfoCache::insert(int driveId, int userId, const Info &info) {
    insert(driveId, userId, info, std::chrono::steady_clock::now());
}

std::optional<DriveUserInfoCache::Info> DriveUserInfoCache::get(int driveId, int userId,
                                                                std::chrono::steady_clock::time_point now) {
    const std::scoped_lock lock(_mutex);
    const auto it = _entries.find({driveId, userId});
    if (it == _entries.end()) return std::nullopt;
    // Expiry uses a strict >: an entry inserted at t is still returned at t+3600 s and is dropped
    // just after. Expired entries are removed only when someone looks them up.
    if (now - it->second.insertedAt > lifetime) {
        _entries.erase(it);
        return std::nullopt;
    }
    return it->second.info;
}

void DriveUserInfoCache::insert(int driveId, int userId, const Info &info, std::chrono::steady_clock::time_point now) {
    const std::scoped_lock lock(_mutex);
    // operator[] replaces any entry for the key and resets its time.
    _entries[{driveId, userId}] = Entry{info, now};
}

} // namespace ZYN
