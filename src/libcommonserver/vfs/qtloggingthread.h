#pragma once

#include <QThread>

namespace ZYN {

// A thread for long-lived workers: after its event loop ends it releases the logging library's
// per-thread state, so a thread that logged leaves nothing behind.
class QtLoggingThread : public QThread {
        Q_OBJECT

    public:
        using QThread::QThread;

    protected:
        void run() override;
};

} // namespace ZYN
