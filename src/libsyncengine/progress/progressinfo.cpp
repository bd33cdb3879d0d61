/*
 * Tracks the items of a propagation, queued by normalised path with an index from operation id to
 * path, and sums them into an item counter and a byte counter. initProgress queues an item and
 * raises both totals, setProgress moves the front item of a path by percentage, and
 * setProgressComplete counts one operation's item, adds its size to _doneBytes and dequeues it.
 * Completed bytes are _doneBytes plus the partial bytes of each queue's front item.
 * updateEstimates smooths both rates and raises their peaks, which totalEstimate uses to blend the
 * byte-based remaining time with an optimistic one.
 */
#include "libsyncengine/progress/progressinfo.h"
#include "libsyncengine/progress/progressinfohost.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"

#include <algorithm>
#include <cmath>

namespace ZYN {

namespace {

// Starting peaks give totalEstimate a scale before any rate has been measured; reset() restores
// them.
constexpr double initialPeakFileRate = 10;
constexpr double initialPeakByteRate = 2e6;

// A ratio limited to [0, 1]; not a number gives 0.
double clampedRatio(double value) {
    // Needed because std::min(1.0, NaN) returns 1.0, so without this check NaN would come out as
    // 1.
    if (std::isnan(value)) return 0;
    return std::max(0.0, std::min(1.0, value));
}

} // namespace

ProgressInfo::ProgressInfo(std::shared_ptr<ProgressInfoHost> host) : _host(std::move(host)) {
    reset();
}

ProgressInfo::~ProgressInfo() {
    LOG_DEBUG(Log::mainLogger(), "~ProgressInfo");
}

void ProgressInfo::reset() {
    const std::scoped_lock lock(_mutex);
    _itemsByPath.clear();
    _pathByOperation.clear();
    _bytesProgress = Progress();
    _filesProgress = Progress();
    _doneBytes = 0;
    _peakFileRate = initialPeakFileRate;
    _peakByteRate = initialPeakByteRate;
    _estimatesRunning = false;
}

bool ProgressInfo::initProgress(const SyncFileItem &item) {
    const SyncPath &path = item.newPath() ? *item.newPath() : item.path();
    TrackedItem tracked{item, Progress()};
    // The per-item counter is in bytes: its total is the item's size and percentages scale it.
    tracked._estimator.setTotal(item.size());
    tracked._estimator.setCompleted(0);

    SyncPath normalizedPath;
    // Normalised before locking; getItemIterator normalises the same way, so any form of the path
    // finds this key.
    if (!Utility::normalizedSyncPath(path, normalizedPath)) {
        LOGW_WARN(Log::mainLogger(), "Error in Utility::normalizedSyncPath: " << formatSyncPath(path));
        return false;
    }

    const std::scoped_lock lock(_mutex);
    // Operation id 0 means none: such an item is reachable only by path, and findOperation refuses
    // 0.
    if (item.operationId() != 0) _pathByOperation[static_cast<UniqueId>(item.operationId())] = normalizedPath;
    // Items on one path queue in arrival order; calls by path see only the front one.
    _itemsByPath[normalizedPath].push_back(std::move(tracked));
    _filesProgress.setTotal(_filesProgress.total() + 1);
    _bytesProgress.setTotal(_bytesProgress.total() + item.size());
    return true;
}

bool ProgressInfo::getSyncFileItem(const SyncPath &path, SyncFileItem &item) {
    const std::scoped_lock lock(_mutex);
    const auto it = getItemIterator(path);
    if (it == _itemsByPath.end() || it->second.empty()) return false;
    item = it->second.front()._item;
    return true;
}

bool ProgressInfo::getSyncFileItem(UniqueId operationId, SyncFileItem &item) {
    const std::scoped_lock lock(_mutex);
    const auto position = findOperation(operationId);
    if (!position) return false;
    item = position->second->_item;
    return true;
}

bool ProgressInfo::setSyncFileItemRemoteId(UniqueId operationId, const NodeId &remoteNodeId) {
    const std::scoped_lock lock(_mutex);
    const auto position = findOperation(operationId);
    if (!position) {
        LOG_INFO(Log::mainLogger(), "Item not found in ProgressInfo list (normal for omitted operation): id=" << operationId);
        return true;
    }
    position->second->_item.setRemoteNodeId(remoteNodeId);
    return true;
}

bool ProgressInfo::setProgress(const SyncPath &path, int percentage) {
    const std::scoped_lock lock(_mutex);
    const auto it = getItemIterator(path);
    if (it == _itemsByPath.end() || it->second.empty()) return true;

    TrackedItem &tracked = it->second.front();
    tracked._item.setStatus(SyncFileStatus::Syncing);
    tracked._item.setProgress(percentage);
    if (_host) _host->addCompletedItem(_host->syncDbId(), tracked._item);

    if (countsAsFile(tracked._item)) {
        // Example: a 1000-byte item at 45 % gets 450; multiplying before dividing keeps small
        // percentages from truncating to 0.
        tracked._estimator.setCompleted(static_cast<int64_t>(percentage) * tracked._estimator.total() / 100);
        // The byte counter is rebuilt from its parts, so a percentage that goes back down lowers
        // it too.
        refreshCompletedBytes();
    }
    return true;
}

bool ProgressInfo::setProgressComplete(UniqueId operationId, SyncFileStatus status) {
    const std::scoped_lock lock(_mutex);
    const auto position = findOperation(operationId);
    if (!position) {
        // Never the item of another operation on the same path: that one reports its own end.
        LOG_INFO(Log::mainLogger(), "Item not found in ProgressInfo list (normal for omitted operation): id=" << operationId);
        return true;
    }
    const auto [entry, queued] = *position;

    TrackedItem &tracked = *queued;
    tracked._item.setStatus(status);
    tracked._item.setProgress(100);
    if (_host) _host->addCompletedItem(_host->syncDbId(), tracked._item);

    // An item that does not count stays in its queue until the next reset.
    if (!countsAsFile(tracked._item)) return true;

    _filesProgress.setCompleted(_filesProgress.completed() + 1);
    // Only content transfers of files that are not dehydrated add their full size; other items add
    // to the item count alone.
    if (countsBytes(tracked._item)) _doneBytes += tracked._estimator.total();
    // Erasing from the deque invalidates its iterators, so the queue is checked and its map entry
    // erased right after, and neither iterator is used again.
    _pathByOperation.erase(operationId);
    entry->second.erase(queued);
    if (entry->second.empty()) _itemsByPath.erase(entry);

    // Walking every queued path is cheap while few are queued; with many, progress reports refresh the counter.
    if (_itemsByPath.size() < 100 || _itemsByPath.size() % 1000 == 0) refreshCompletedBytes();
    return true;
}

void ProgressInfo::updateEstimates() {
    // The flag is atomic and read before locking; while it is off the rates and peaks stay frozen.
    if (!_estimatesRunning) return;
    const std::scoped_lock lock(_mutex);
    _bytesProgress.update();
    _filesProgress.update();
    _peakFileRate = std::max(_peakFileRate, _filesProgress.rate());
    _peakByteRate = std::max(_peakByteRate, _bytesProgress.rate());
}

ProgressEstimate ProgressInfo::totalEstimate() {
    const std::scoped_lock lock(_mutex);
    const ProgressEstimate files = _filesProgress.estimates();
    // With a byte total of 0 the item-based estimate stands alone.
    if (_bytesProgress.total() == 0) return files;

    const ProgressEstimate bytes = _bytesProgress.estimates();
    // a goes from 0 at half the peak item rate to 1 at 80 % of it; b from 0 at 1 % of the peak
    // byte rate to 1 at 10 % of it. Example: peak 10 and item rate 7 give a = 2/3; a byte rate
    // under 1 % of its peak gives b = 0, so w = 2/3.
    const double a = clampedRatio((_filesProgress.rate() - 0.5 * _peakFileRate) / ((0.8 - 0.5) * _peakFileRate));
    const double b = clampedRatio((_bytesProgress.rate() - 0.01 * _peakByteRate) / ((0.1 - 0.01) * _peakByteRate));
    // Close to 1 when items go fast and bytes slowly, compared with the best rates seen: many small files.
    const double w = a * (1 - b);

    ProgressEstimate result;
    result.rate = bytes.rate;
    result.remainingTime = static_cast<int64_t>((1 - w) * static_cast<double>(bytes.remainingTime) +
                                                w * static_cast<double>(optimisticRemainingTime()));
    return result;
}

int64_t ProgressInfo::completedFiles() {
    const std::scoped_lock lock(_mutex);
    return _filesProgress.completed();
}

int64_t ProgressInfo::totalFiles() {
    const std::scoped_lock lock(_mutex);
    return std::max(_filesProgress.completed(), _filesProgress.total());
}

int64_t ProgressInfo::completedBytes() {
    const std::scoped_lock lock(_mutex);
    return _bytesProgress.completed();
}

int64_t ProgressInfo::totalBytes() {
    const std::scoped_lock lock(_mutex);
    return std::max(_bytesProgress.completed(), _bytesProgress.total());
}

// Items with no instruction, a metadata-only update or an ignore are shown but not counted when
// they complete.
bool ProgressInfo::countsAsFile(const SyncFileItem &item) {
    const auto instruction = item.instruction();
    return instruction != SyncFileInstruction::None && instruction != SyncFileInstruction::UpdateMetadata &&
           instruction != SyncFileInstruction::Ignore;
}

bool ProgressInfo::countsBytes(const SyncFileItem &item) {
    const auto instruction = item.instruction();
    return item.type() != NodeType::Directory && !item.dehydrated() &&
           (instruction == SyncFileInstruction::Update || instruction == SyncFileInstruction::Get ||
            instruction == SyncFileInstruction::Put);
}

ProgressInfo::ItemMap::iterator ProgressInfo::getItemIterator(const SyncPath &path) {
    SyncPath normalizedPath;
    if (!Utility::normalizedSyncPath(path, normalizedPath)) {
        LOGW_WARN(Log::mainLogger(), "Error in Utility::normalizedSyncPath: " << formatSyncPath(path));
        return _itemsByPath.end();
    }
    return _itemsByPath.find(normalizedPath);
}

// A stale index entry whose path or item is gone also gives nothing; the queue is searched
// linearly because one path may hold several operations.
std::optional<ProgressInfo::ItemPosition> ProgressInfo::findOperation(UniqueId operationId) {
    const auto known = _pathByOperation.find(operationId);
    if (operationId == 0 || known == _pathByOperation.end()) return std::nullopt;
    const auto entry = _itemsByPath.find(known->second);
    if (entry == _itemsByPath.end()) return std::nullopt;
    auto &queue = entry->second;
    const auto queued = std::find_if(queue.begin(), queue.end(), [operationId](const TrackedItem &tracked) {
        return static_cast<UniqueId>(tracked._item.operationId()) == operationId;
    });
    if (queued == queue.end()) return std::nullopt;
    return ItemPosition{entry, queued};
}

void ProgressInfo::refreshCompletedBytes() {
    int64_t sum = _doneBytes;
    for (const auto &[path, queue] : _itemsByPath) {
        // front() has an item: entries are made together with a push_back and erased as soon as
        // their queue empties.
        const TrackedItem &first = queue.front();
        if (countsBytes(first._item)) sum += first._estimator.completed();
    }
    _bytesProgress.setCompleted(sum);
}

int64_t ProgressInfo::optimisticRemainingTime() const {
    // Remaining items at the peak item rate plus remaining bytes at the peak byte rate, in
    // milliseconds. Example: 20 items at 10/s and 4e6 bytes at 2e6/s give 2000 + 2000 = 4000 ms.
    const double files = static_cast<double>(_filesProgress.total() - _filesProgress.completed()) / _peakFileRate * 1000;
    const double bytes = static_cast<double>(_bytesProgress.total() - _bytesProgress.completed()) / _peakByteRate * 1000;
    return static_cast<int64_t>(files + bytes);
}

} // namespace ZYN
