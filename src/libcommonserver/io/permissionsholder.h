#pragma once

#include "libcommonserver/io/iohelper.h"

#include <log4cplus/logger.h>

namespace ZYN {

// Gives the current user full access to an item for the object's lifetime. Holders of one path share one
// record; the last one to end puts back the rights that the first one found. Any thread: the records are
// guarded by one mutex of permissionsholder.cpp.
class PermissionsHolder {
    public:
        explicit PermissionsHolder(const SyncPath &path, log4cplus::Logger logger = IoHelper::logger());
        ~PermissionsHolder();
        PermissionsHolder(const PermissionsHolder &) = delete;
        PermissionsHolder &operator=(const PermissionsHolder &) = delete;

    private:
        SyncPath _path;
        log4cplus::Logger _logger;
        bool _counted = false;
};

} // namespace ZYN
