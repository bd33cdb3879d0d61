/*
 * Keeps the settings row as an immutable shared Parameters record. A change builds a new record
 * and swaps the pointer under _mutex, so a reader holding a snapshot keeps a consistent record.
 * _extendedLog mirrors the record's flag in an atomic, so isExtendedLogEnabled does not take
 * _mutex. instance() builds the cache lazily and returns null when the constructor throws, so the
 * next call tries again. save writes the current snapshot back to the row, and reconfigures the
 * log when its settings differ from those that were stored.
 */
#include "libsyncengine/requests/parameterscache.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommonserver/log/log.h"
#include "libparms/db/parmsdb.h"

#include <stdexcept>

namespace ZYN {

std::mutex ParametersCache::_instanceMutex;
std::shared_ptr<ParametersCache> ParametersCache::_instance;

std::shared_ptr<ParametersCache> ParametersCache::instance(bool isTest) {
    {
        const std::scoped_lock lock(_instanceMutex);
        // Fast path: a cache already stored is returned without building anything.
        if (_instance) return _instance;
    }

    // Built outside the lock: reading the row logs, and nothing of that may come back here while it is held.
    std::shared_ptr<ParametersCache> cache;
    try {
        cache = std::make_shared<ParametersCache>(isTest);
    } catch (const std::exception &) {
        return nullptr;
    }

    const std::scoped_lock lock(_instanceMutex);
    // When two first calls race, the first cache stored wins and the other is dropped.
    if (!_instance) _instance = std::move(cache);
    return _instance;
}

void ParametersCache::reset() {
    const std::scoped_lock lock(_instanceMutex);
    _instance.reset();
}

bool ParametersCache::isExtendedLogEnabled() {
    const auto cache = instance();
    // A relaxed load is enough, since the flag is read on its own and no other data is read
    // through it.
    return cache ? cache->_extendedLog.load(std::memory_order_relaxed) : true;
}

ParametersCache::ParametersCache(bool isTest) {
    auto parameters = std::make_shared<Parameters>();
    if (isTest) {
        // The test record is a default Parameters with only the extended log switched on; the
        // database is never opened.
        parameters->setExtendedLog(true);
        publish(std::move(parameters));
        return;
    }

    // Not logged: without a settings database every verbose log line would ask again.
    const auto parmsDb = ParmsDb::instance();
    if (!parmsDb) throw std::runtime_error("Failed to read parameters");
    bool found = false;
    if (!parmsDb->selectParameters(*parameters, found)) {
        LOG_WARN(Log::mainLogger(), "Error in ParmsDb::selectParameters");
        throw std::runtime_error("Failed to read parameters");
    }
    // A read that succeeds but finds no row also fails construction, so no cache is kept for it.
    if (!found) {
        LOG_WARN(Log::mainLogger(), "Parameters not found");
        throw std::runtime_error("Failed to read parameters");
    }
    publish(std::move(parameters));
}

const Parameters ParametersCache::parameters() const {
    // The snapshot pointer is released once the copy is made; the record itself is never changed
    // in place.
    return *snapshot();
}

void ParametersCache::setParameters(const Parameters &parameters) {
    publish(std::make_shared<const Parameters>(parameters));
}

void ParametersCache::updateParameters(const std::function<void(Parameters &)> &change) {
    // The lock is held while change runs, so concurrent updates apply one after another on each
    // other's results. change must not call any method of this cache that takes _mutex, because
    // std::mutex is not recursive.
    const std::scoped_lock lock(_mutex);
    // The change works on a copy, so readers holding the old snapshot never see a half-changed
    // record.
    auto changed = std::make_shared<Parameters>(*_parameters);
    change(*changed);
    _extendedLog.store(changed->extendedLog(), std::memory_order_relaxed);
    _parameters = std::move(changed);
}

std::shared_ptr<const Parameters> ParametersCache::snapshot() const {
    const std::scoped_lock lock(_mutex);
    return _parameters;
}

void ParametersCache::publish(std::shared_ptr<const Parameters> parameters) {
    const std::scoped_lock lock(_mutex);
    // The pointer is dereferenced, so it must not be null.
    _extendedLog.store(parameters->extendedLog(), std::memory_order_relaxed);
    _parameters = std::move(parameters);
}

void ParametersCache::save(ExitCode *exitCode) const {
    const ExitCode code = writeToDb();
    if (exitCode) *exitCode = code;
}

ExitCode ParametersCache::writeToDb() const {
    // The snapshot is taken only after this lock, so saves run one at a time and each writes the
    // record current at its turn.
    const std::scoped_lock saveLock(_saveMutex);
    const auto parmsDb = ParmsDb::instance();
    if (!parmsDb) {
        LOG_WARN(Log::mainLogger(), "Settings database not open");
        return ExitCode::DbError;
    }

    Parameters stored;
    bool found = false;
    // The stored row is read before the write so that its log settings can be compared afterwards.
    if (!parmsDb->selectParameters(stored, found)) {
        LOG_WARN(Log::mainLogger(), "Error in ParmsDb::selectParameters");
        return ExitCode::DbError;
    }
    if (!found) {
        LOG_WARN(Log::mainLogger(), "Parameters not found");
        return ExitCode::DataError;
    }

    const auto held = snapshot();
    // found is reused here to report whether the update reached a row.
    if (!parmsDb->updateParameters(*held, found)) {
        LOG_WARN(Log::mainLogger(), "Error in ParmsDb::updateParameters");
        return ExitCode::DbError;
    }
    if (!found) {
        LOG_WARN(Log::mainLogger(), "Parameters not found");
        return ExitCode::DataError;
    }

    // Only useLog, logLevel and purgeOldLogs are compared; a change to any other field is just
    // stored.
    if (held->useLog() == stored.useLog() && held->logLevel() == stored.logLevel() &&
        held->purgeOldLogs() == stored.purgeOldLogs()) {
        return ExitCode::Ok;
    }
    // Without a log yet there is nothing to re-apply: the log starts from the stored settings.
    const auto log = Log::instance();
    // With no log instance the log is not reconfigured and the result is Ok.
    if (log && !log->configure(held->useLog(), held->logLevel(), held->purgeOldLogs())) {
        LOG_WARN(Log::mainLogger(), "Error in Log::configure");
        return ExitCode::SystemError;
    }
    return ExitCode::Ok;
}

void ParametersCache::decreaseUploadSessionParallelThreads() {
    bool lowered = false;
    int count = 0;
    // The lambda runs under _mutex, so reading the count and lowering it is one step. Example: 3
    // becomes 2 and is saved; at 1 the count stays, a warning goes to Sentry and nothing is saved.
    updateParameters([&lowered, &count](Parameters &parameters) {
        count = parameters.uploadSessionParallelJobs();
        if (count <= 1) return;
        parameters.setUploadSessionParallelJobs(--count);
        lowered = true;
    });
    if (!lowered) {
        sentry::Handler::captureMessage(SentryLevel::Warning, "ParametersCache::decreaseUploadSessionParallelThreads",
                                        "Upload session max parallel threads parameters cannot be decreased");
        return;
    }
    // save() runs after updateParameters has returned; inside the lambda its snapshot() would wait
    // on the _mutex already held.
    save();
    LOG_DEBUG(Log::mainLogger(), "Upload session max parallel threads parameters set to " << count);
}

void ParametersCache::setUploadSessionParallelThreads(int count) {
    // The count is stored as given, without a range check.
    updateParameters([count](Parameters &parameters) { parameters.setUploadSessionParallelJobs(count); });
    save();
}

} // namespace ZYN
