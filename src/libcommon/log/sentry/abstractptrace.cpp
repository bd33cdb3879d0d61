/*
 * Connects trace objects to the handler. start keeps the id the handler returns; stop ends the
 * trace by that id or, when it is 0, by descriptor and sync.
 */
#include "libcommon/log/sentry/abstractptrace.h"
#include "libcommon/log/sentry/handler.h"

namespace ZYN::sentry {

void AbstractPTrace::start() {
    _pTraceId = Handler::instance()->startPTrace(_descriptor, _syncDbId);
    _isRunning = true;
}

void AbstractPTrace::stop(PTraceStatus status) {
    if (!_isRunning) return;
    if (_pTraceId != 0) {
        Handler::instance()->stopPTrace(_pTraceId, status);
        _pTraceId = 0;
    } else {
        Handler::instance()->stopPTrace(_descriptor, _syncDbId, status);
    }
    _isRunning = false;
}

void AbstractPTrace::restart() {
    stop(PTraceStatus::Ok);
    start();
}

AbstractScopedPTrace::~AbstractScopedPTrace() {
    AbstractPTrace::stop(_endStatus);
}

// With a limit of 3, the first three calls only count; the fourth ends the current span with Ok,
// opens the next one and resets the count.
void AbstractCounterScopedPTrace::start() {
    if (_counter < _counterLimit) {
        ++_counter;
        return;
    }
    AbstractPTrace::stop(PTraceStatus::Ok);
    AbstractPTrace::start();
    _counter = 0;
}

} // namespace ZYN::sentry
