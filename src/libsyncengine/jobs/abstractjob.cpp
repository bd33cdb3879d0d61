/*
 * Gives each job an id unique in the process and runs its runJob once, storing the ExitInfo under
 * its own mutex before calling back. run() and endWithoutRunning() both end in callback(), which
 * copies both callbacks under their mutex and calls them outside it, additional before main. Each
 * callback is called in its own try, so a throwing callback only logs a warning.
 */
#include "abstractjob.h"

#include "libcommonserver/log/log.h"
#include "libsyncengine/requests/parameterscache.h"

#include <log4cplus/config.hxx>

namespace ZYN {

// Ids start at 0 and rise by one per job constructed, under _nextJobIdMutex, so two jobs built on
// different threads never share one.
int64_t AbstractJob::_nextJobId = 0;
std::mutex AbstractJob::_nextJobIdMutex;

AbstractJob::AbstractJob() : _logger(Log::mainLogger()) {
    const std::scoped_lock lock(_nextJobIdMutex);
    _jobId = _nextJobId++;
    // Extended logging is read once here; isExtendedLog() keeps the value it had at construction.
    if (ParametersCache::isExtendedLogEnabled()) {
        _isExtendedLog = true;
        LOG_DEBUG(_logger, "Job " << _jobId << " created");
    }
}

AbstractJob::~AbstractJob() {
    if (ParametersCache::isExtendedLogEnabled()) LOG_DEBUG(_logger, "Job " << _jobId << " deleted");
    log4cplus::threadCleanup();
}

ExitInfo AbstractJob::runSynchronously() {
    run();
    return exitInfo();
}

void AbstractJob::run() {
    _isRunning = true;
    // The result is stored before the callbacks run, so a callback reading exitInfo() sees this
    // run's result.
    setExitInfo(runJob());
    callback(_jobId);
}

void AbstractJob::abort() {
    if (ParametersCache::isExtendedLogEnabled()) LOG_DEBUG(_logger, "Aborting job " << _jobId);
    _isAborted = true;
}

ExitInfo AbstractJob::exitInfo() const {
    const std::scoped_lock lock(_exitInfoMutex);
    return _exitInfo;
}

void AbstractJob::setExitInfo(const ExitInfo &exitInfo) {
    const std::scoped_lock lock(_exitInfoMutex);
    _exitInfo = exitInfo;
}

void AbstractJob::setMainCallback(const Callback &callback) {
    const std::scoped_lock lock(_callbackMutex);
    _mainCallback = callback;
}

void AbstractJob::setAdditionalCallback(const Callback &callback) {
    const std::scoped_lock lock(_callbackMutex);
    _additionalCallback = callback;
}

void AbstractJob::callback(int64_t jobId) {
    Callback mainCallback;
    Callback additionalCallback;
    {
        const std::scoped_lock lock(_callbackMutex);
        mainCallback = _mainCallback;
        additionalCallback = _additionalCallback;
    }
    // Called outside the lock: a callback may set callbacks or drop the last reference to the job.
    if (mainCallback && additionalCallback) {
        try {
            additionalCallback(jobId);
        } catch (...) {
            LOG_WARN(_logger, "Invalid additionalCallback " << jobId);
        }
    }
    if (mainCallback) {
        // The manager releases its reference here: nothing of the job may be touched afterwards.
        try {
            mainCallback(jobId);
        } catch (...) {
            // The member logger is not used here because the main callback may already have
            // released the job.
            LOG_WARN(Log::mainLogger(), "Invalid mainCallback " << jobId);
        }
    }
}

void AbstractJob::endWithoutRunning(const ExitInfo &exitInfo) {
    setExitInfo(exitInfo);
    callback(_jobId);
}

void AbstractJob::markCanceled() {
    setExitInfo(ExitInfo(ExitCode::OperationCanceled, ExitCause::OperationCanceled));
}

} // namespace ZYN
