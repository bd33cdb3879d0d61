/*
 * Runs a sync worker's life cycle: start() clears the last result and launches execute() on a new
 * thread, stop() only raises a flag that execute() polls, and the subclass ends each run with
 * setDone(), which records the exit code, reports failures to the host and wakes the controller.
 * waitForExit() joins the thread, and the destructor pairs a stop request with that join.
 */
#include "isyncworker.h"

#include "libcommon/log/sentry/handler.h"
#include "libsyncengine/worker_base/wakesignal.h"

#include <thread>

namespace ZYN {

ISyncWorker::ISyncWorker(std::shared_ptr<SyncWorkerHost> syncPal, const std::string &name, const std::string &shortName,
                         std::chrono::seconds startDelay, bool standalone) :
    _logger(Log::mainLogger()),
    _syncPal(std::move(syncPal)),
    _standalone(standalone),
    _name(name),
    _shortName(shortName),
    _startDelay(startDelay) {}

// The join below blocks until execute() notices the stop request and returns, so a run that never
// polls stopAsked() keeps the destructor waiting.
ISyncWorker::~ISyncWorker() {
    if (_isRunning) ISyncWorker::stop();
    waitForExit();
    LOG_SYNCPAL_DEBUG(_logger, "Worker " << _name << " destroyed");
}

int ISyncWorker::syncDbId() const {
    return _syncPal ? _syncPal->syncDbId() : -1;
}

void ISyncWorker::start() {
    if (_isRunning) {
        LOG_SYNCPAL_DEBUG(_logger, "Worker " << _name << " is already running");
        return;
    }
    LOG_SYNCPAL_DEBUG(_logger, "Worker " << _name << " start");
    init();
    // The flag is raised before the thread exists: a run that ends at once calls setDone(), which
    // lowers it, and raising it only afterwards would leave the worker marked running with no
    // thread.
    _isRunning = true;
    try {
        // Replacing _thread destroys the previous std::thread object, which ends the program if
        // that thread was never joined; hence waitForExit() must come between runs.
        _thread = std::make_unique<std::thread>([this] { execute(); });
    } catch (const std::system_error &error) {
        // No thread means no run: the worker reads as finished with a system error, not as running forever.
        LOG_SYNCPAL_WARN(_logger, "Worker " << _name << " could not start its thread: " << error.what());
        _exitCause = ExitCause::Unknown;
        _isRunning = false;
        _exitCode = ExitCode::SystemError;
    }
}

void ISyncWorker::stop() {
    if (!_isRunning) {
        LOG_SYNCPAL_DEBUG(_logger, "Worker " << _name << " is not running");
        return;
    }
    if (_stopAsked) {
        LOG_SYNCPAL_DEBUG(_logger, "Worker " << _name << " is already stopping");
        return;
    }
    LOG_SYNCPAL_DEBUG(_logger, "Worker " << _name << " stop");
    _stopAsked = true;
}

void ISyncWorker::init() {
    _stopAsked = false;
    _exitCode = ExitCode::Unknown;
    _exitCause = ExitCause::Unknown;
}

void ISyncWorker::waitForExit() {
    LOG_SYNCPAL_DEBUG(_logger, "Worker " << _name << " wait for exit");
    if (_thread && _thread->joinable()) _thread->join();
}

void ISyncWorker::setDone(ExitCode code) {
    std::ostringstream message;
    message << "Worker " << _name << " has finished with code=" << code << " cause=" << _exitCause.load();
    if (code == ExitCode::Unknown) {
        LOG_ERROR(_logger, "Worker " << _name << " exited with Unknown exit code.");
        sentry::Handler::captureMessage(SentryLevel::Warning, "Unknown exit code", "Worker exited with Unknown exit code.");
    }
    if (code != ExitCode::Ok) {
        LOG_SYNCPAL_WARN(_logger, message.str());
        // A standalone worker has no one to show the error to; its caller reads the code.
        if (_syncPal) _syncPal->addError(Error(syncDbId(), _shortName, code, _exitCause.load()));
    } else {
        LOG_SYNCPAL_DEBUG(_logger, message.str());
    }
    _stopAsked = false;
    _isRunning = false;
    _exitCode = code;
    notifyController();
}

void ISyncWorker::setWakeSignal(std::shared_ptr<WakeSignal> signal) {
    const std::scoped_lock lock(_wakeSignalMutex);
    _wakeSignal = std::move(signal);
}

void ISyncWorker::notifyController() {
    // The pointer is copied under the lock and notified outside it, so setWakeSignal() never waits
    // on a notify, and the copy keeps the signal alive if it is replaced meanwhile.
    std::shared_ptr<WakeSignal> signal;
    {
        const std::scoped_lock lock(_wakeSignalMutex);
        signal = _wakeSignal;
    }
    if (signal) signal->notify();
}

void ISyncWorker::waitForStartDelay(bool &interrupted) {
    interrupted = false;
    // One check per second: with a 3-second delay the flag is read before each of the three
    // sleeps, so a stop asked during the last second is left for execute() to notice; a zero or
    // negative delay returns at once with interrupted false.
    for (int64_t second = 0; second < _startDelay.count(); ++second) {
        if (_stopAsked) {
            interrupted = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

std::ostream &operator<<(std::ostream &stream, ExitCode code) {
    return stream << toStringWithCode(code);
}

std::ostream &operator<<(std::ostream &stream, ExitCause cause) {
    return stream << toStringWithCode(cause);
}

} // namespace ZYN
