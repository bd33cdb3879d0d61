/*
 * Runs the event loop, then frees log4cplus's per-thread state.
 */
#include "qtloggingthread.h"

#include <log4cplus/config.hxx>

namespace ZYN {

void QtLoggingThread::run() {
    QThread::run();
    log4cplus::threadCleanup();
}

} // namespace ZYN
