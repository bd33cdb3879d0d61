#pragma once

#include <log4cplus/logger.h>

#include <QObject>

#include <cstdint>

namespace ZYN {

class Vfs;

// One worker of a back end's hydration or dehydration pool; runs on its own thread.
class VfsWorker : public QObject {
        Q_OBJECT

    public:
        VfsWorker(Vfs *vfs, uint64_t type, uint64_t num, const log4cplus::Logger &logger);

    public Q_SLOTS:
        // Serves the queue of its kind until the queue is stopped.
        void start();

    private:
        Vfs *_vfs;
        uint64_t _type;
        uint64_t _num;
        log4cplus::Logger _logger;
};

} // namespace ZYN
