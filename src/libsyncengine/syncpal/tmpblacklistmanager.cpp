/*
 * Keeps two in-memory maps per side: one maps node ids to their path, last error time and, for
 * items set aside, a lasting cause and retry time; the other counts refusals. Every id in a side's
 * error map is also written into that side's sync-node cache list. Items enter on a second failure
 * (increaseErrorCount) or at once (blacklistItem, setAside); the last two also free the entries
 * under the new one. refreshTmpBlacklist expires entries, and removal by id or path goes through
 * removeByPath. Private helpers assume _mutex is already held.
 */
#include "libsyncengine/syncpal/tmpblacklistmanager.h"
#include "libsyncengine/worker_base/syncworkerhost.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libparms/db/error.h"
#include "libsyncengine/requests/syncnodecache.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace ZYN {

namespace {

// Any side other than Local maps to the remote list.
SyncNodeType blacklistListType(ReplicaSide side) {
    return side == ReplicaSide::Local ? SyncNodeType::TmpLocalBlacklist : SyncNodeType::TmpRemoteBlacklist;
}

} // namespace

TmpBlacklistManager::TmpBlacklistManager(std::shared_ptr<SyncWorkerHost> host, std::shared_ptr<SyncClock> clock,
                                         std::shared_ptr<SyncNodeCache> syncNodeCache) :
    _host(std::move(host)), _clock(std::move(clock)), _syncNodeCache(std::move(syncNodeCache)) {
    LOG_DEBUG(Log::mainLogger(), "*" << syncDbId() << "* TmpBlacklistManager created");
}

TmpBlacklistManager::~TmpBlacklistManager() {
    LOG_DEBUG(Log::mainLogger(), "*" << syncDbId() << "* TmpBlacklistManager destroyed");
}

// A first failure only records the time and path, with no blacklisting and no error report. A
// later failure refreshes the time, blacklists the item and reports it. The one-hour window exists
// because refreshTmpBlacklist drops entries older than blacklistDuration, so the next failure
// after that counts as a first one again.
void TmpBlacklistManager::increaseErrorCount(const NodeId &nodeId, NodeType type, const SyncPath &path, ReplicaSide side,
                                             const ExitInfo &exitInfo) {
    {
        // The lock is held in an inner scope, so it is released before the crash report and
        // host->addError run.
        const std::scoped_lock lock(_mutex);
        ErrorMap &map = errors(side);
        const auto it = map.find(nodeId);
        if (it == map.end()) {
            map.try_emplace(nodeId, TmpErrorEntry{_clock->steadyNow(), path});
            logMessage("First time we try to blacklist this item, it is not blacklisted yet", nodeId, side, path);
            return;
        }
        // Refreshing the time makes the blacklist hour count from the latest failure.
        it->second.lastErrorTime = _clock->steadyNow();
        insertInBlacklist(nodeId, side);
    }

    sentry::Handler::captureMessage(SentryLevel::Warning, "TmpBlacklistManager::increaseErrorCount",
                                    "Blacklisting item temporarily to avoid infinite loop");
    // The id goes in the remote field whatever the side: that is where the client looks for it.
    const Error error(syncDbId(), "", nodeId, type, path, ConflictType::None, InconsistencyType::None,
                      exitInfo ? CancelType::TmpBlacklisted : CancelType::None, "", exitInfo.code(), exitInfo.cause());
    if (_host) _host->addError(error);
}

// An existing entry keeps its recorded path and any set-aside cause, so a set-aside entry still
// leaves at its retryAt; only the error time is refreshed.
void TmpBlacklistManager::blacklistItem(const NodeId &nodeId, const SyncPath &path, ReplicaSide side) {
    const std::scoped_lock lock(_mutex);
    ErrorMap &map = errors(side);
    if (const auto it = map.find(nodeId); it != map.end()) {
        it->second.lastErrorTime = _clock->steadyNow();
    } else {
        map.try_emplace(nodeId, TmpErrorEntry{_clock->steadyNow(), path});
        logMessage("Item added in error list", nodeId, side, path);
    }
    insertInBlacklist(nodeId, side);
    freeEntriesBelow(nodeId, path, side);
}

// For example, a first refusal gives count 1 and a 30 s wait. A new refusal 40 s later, once the
// item is no longer aside, gives count 2 and 60 s. A refusal while the item is still aside keeps
// both the count and retryAt. A refusal more than refusalMemory after the last one starts again at
// 1.
void TmpBlacklistManager::setAside(const NodeId &nodeId, const SyncPath &path, ReplicaSide side, ExitCause cause) {
    const std::scoped_lock lock(_mutex);
    const auto now = _clock->steadyNow();
    RefusalMap &refusals = side == ReplicaSide::Local ? _localRefusals : _remoteRefusals;
    Refusals &record = refusals[nodeId];
    // A refusal of an item still set aside is the same refusal, met again by another path: the delay stays.
    ErrorMap &map = errors(side);
    const auto existing = map.find(nodeId);
    const bool stillAside = existing != map.end() && existing->second.lastingCause && now <= existing->second.retryAt;
    if (!stillAside) record.count = record.count > 0 && now - record.last <= refusalMemory ? record.count + 1 : 1;
    record.last = now;
    const auto retryAt = stillAside ? existing->second.retryAt : now + retryDelay(record.count);
    // This replaces any earlier plain entry, so the item now expires at retryAt rather than by
    // age.
    map.insert_or_assign(nodeId, TmpErrorEntry{now, path, cause, retryAt});
    logMessage("Item set aside for " + toString(cause) + ", tried again in " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(retryAt - now).count()) + " s",
               nodeId, side, path);
    insertInBlacklist(nodeId, side);
    freeEntriesBelow(nodeId, path, side);
}

// refusals of 1 or less gives 30 s, and 3 gives 120 s. With 8, doubling stops at 3840 s once the
// cap is passed, and min returns 3600 s.
std::chrono::seconds TmpBlacklistManager::retryDelay(int refusals) {
    std::chrono::seconds delay = firstRetryDelay;
    for (int i = 1; i < refusals && delay < maxRetryDelay; ++i) delay *= 2;
    return std::min(delay, maxRetryDelay);
}

// Plain blacklist entries have no lasting cause, so they also give nullopt.
std::optional<ExitCause> TmpBlacklistManager::setAsideCause(const NodeId &nodeId, ReplicaSide side) const {
    const std::scoped_lock lock(_mutex);
    const ErrorMap &map = errors(side);
    const auto it = map.find(nodeId);
    return it == map.end() ? std::nullopt : it->second.lastingCause;
}

// The list is complete before anything is removed: removal changes the map.
void TmpBlacklistManager::freeEntriesBelow(const NodeId &nodeId, const SyncPath &path, ReplicaSide side) {
    // isDescendantOrEqual also matches another id at the same path; only the new entry itself is
    // skipped, by id.
    const ErrorMap &map = errors(side);
    std::vector<NodeId> below;
    for (const auto &[id, entry] : map) {
        if (id != nodeId && CommonUtility::isDescendantOrEqual(entry.path, path)) below.push_back(id);
    }
    for (const auto &id : below) {
        const auto it = map.find(id);
        if (it == map.end()) continue; // gone with an earlier one
        const SyncPath entryPath = it->second.path;
        // removeByPath takes the first entry at or under entryPath on each side. That can be a
        // different id from this one, and it can also remove an entry on the other side.
        removeByPath(entryPath);
    }
}

// Set-aside entries leave only after retryAt, whatever their age. Others leave when strictly older
// than blacklistDuration, so an entry 3601 s old is expired and one 3600 s old is kept.
bool TmpBlacklistManager::expired(const TmpErrorEntry &entry, std::chrono::steady_clock::time_point now) const {
    if (entry.lastingCause) return now > entry.retryAt;
    const double age = std::chrono::duration<double>(now - entry.lastErrorTime).count();
    return age > static_cast<double>(blacklistDuration.count());
}

void TmpBlacklistManager::refreshTmpBlacklist() {
    const std::scoped_lock lock(_mutex);
    const auto now = _clock->steadyNow();
    for (const auto side : {ReplicaSide::Local, ReplicaSide::Remote}) {
        ErrorMap &map = errors(side);
        for (auto it = map.begin(); it != map.end();) {
            if (!expired(it->second, now)) {
                ++it;
                continue;
            }
            logMessage("Removing item from tmp blacklist", it->first, side);
            // The cache list is written back even when the id was not in it.
            eraseFromList(it->first, side, true);
            it = map.erase(it);
        }
        RefusalMap &refusals = side == ReplicaSide::Local ? _localRefusals : _remoteRefusals;
        // Refusal records outlive their entries and go only after refusalMemory without a new
        // refusal.
        std::erase_if(refusals, [&](const auto &item) { return now - item.second.last > refusalMemory; });
    }
}

// Removal goes through the entry's path, so the entry removed on this side may be a different one
// under the same path, and one on the other side may go too.
void TmpBlacklistManager::removeItemFromTmpBlacklist(const NodeId &nodeId, ReplicaSide side) {
    const std::scoped_lock lock(_mutex);
    const ErrorMap &map = errors(side);
    const auto it = map.find(nodeId);
    if (it == map.end()) return;
    const SyncPath path = it->second.path;
    removeByPath(path);
}

void TmpBlacklistManager::removeItemFromTmpBlacklist(const SyncPath &path) {
    const std::scoped_lock lock(_mutex);
    removeByPath(path);
}

// A path is covered when it equals, or lies under, the path of any entry on that side.
bool TmpBlacklistManager::isTmpBlacklisted(const SyncPath &path, ReplicaSide side) const {
    const std::scoped_lock lock(_mutex);
    for (const auto &[id, entry] : errors(side)) {
        if (CommonUtility::isDescendantOrEqual(path, entry.path)) return true;
    }
    return false;
}

// Matches entries under the path as well as entries whose path contains it.
std::vector<std::pair<NodeId, SyncPath>> TmpBlacklistManager::entriesOnPath(const SyncPath &path, ReplicaSide side) const {
    const std::scoped_lock lock(_mutex);
    std::vector<std::pair<NodeId, SyncPath>> found;
    for (const auto &[id, entry] : errors(side)) {
        if (CommonUtility::isDescendantOrEqual(entry.path, path) || CommonUtility::isDescendantOrEqual(path, entry.path)) {
            found.emplace_back(id, entry.path);
        }
    }
    return found;
}

TmpBlacklistManager::ErrorMap &TmpBlacklistManager::errors(ReplicaSide side) {
    return side == ReplicaSide::Local ? _localErrors : _remoteErrors;
}

const TmpBlacklistManager::ErrorMap &TmpBlacklistManager::errors(ReplicaSide side) const {
    return side == ReplicaSide::Local ? _localErrors : _remoteErrors;
}

// Copies the cache list, adds the id and writes the list back; a failed write is ignored.
void TmpBlacklistManager::insertInBlacklist(const NodeId &nodeId, ReplicaSide side) {
    NodeSet list;
    // A sync unknown to the cache leaves the list empty; the map still holds the item.
    (void)_syncNodeCache->syncNodes(syncDbId(), blacklistListType(side), list);
    list.insert(nodeId);
    (void)_syncNodeCache->update(syncDbId(), blacklistListType(side), list);
    logMessage("Item added in tmp blacklist", nodeId, side);
}

// The refusal record is kept, so a later setAside still sees the item's count.
void TmpBlacklistManager::removeFromTmpBlacklist(const NodeId &nodeId, ReplicaSide side) {
    eraseFromList(nodeId, side, false);
    errors(side).erase(nodeId);
    logMessage("Item removed from tmp blacklist", nodeId, side);
}

// At most one entry per side goes, the first met at or under the path.
void TmpBlacklistManager::removeByPath(const SyncPath &path) {
    const auto firstUnder = [&path](const ErrorMap &map) -> std::optional<NodeId> {
        for (const auto &[id, entry] : map) {
            if (CommonUtility::isDescendantOrEqual(entry.path, path)) return id;
        }
        return std::nullopt;
    };
    // Both ids are chosen before anything is removed.
    const auto localId = firstUnder(_localErrors);
    const auto remoteId = firstUnder(_remoteErrors);
    if (localId) removeFromTmpBlacklist(*localId, ReplicaSide::Local);
    if (remoteId) removeFromTmpBlacklist(*remoteId, ReplicaSide::Remote);
}

// If the cache list cannot be read, nothing is written back, even though callers still drop the
// map entry.
void TmpBlacklistManager::eraseFromList(const NodeId &nodeId, ReplicaSide side, bool writeBackAlways) {
    NodeSet list;
    if (_syncNodeCache->syncNodes(syncDbId(), blacklistListType(side), list) != ExitCode::Ok) return;
    const bool erased = list.erase(nodeId) > 0;
    if (erased || writeBackAlways) (void)_syncNodeCache->update(syncDbId(), blacklistListType(side), list);
}

void TmpBlacklistManager::logMessage(const std::string &message, const NodeId &nodeId, ReplicaSide side,
                                     const SyncPath &path) const {
    LOGW_INFO(Log::mainLogger(), "*" << syncDbId() << "* " << CommonUtility::s2ws(message) << " - node ID='"
                                     << CommonUtility::s2ws(nodeId) << "' - side='" << toStringWithCode(side)
                                     << (path.empty() ? SyncName("'") : SyncName("' - ") + formatSyncPath(path)));
}

// Returns -1 when there is no host.
int TmpBlacklistManager::syncDbId() const {
    return _host ? _host->syncDbId() : -1;
}

} // namespace ZYN
