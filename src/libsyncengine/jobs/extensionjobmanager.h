#pragma once

#include "jobmanager.h"

namespace ZYN {

// The job manager of the commands of the file-manager extensions: every job may start as soon as a thread is free.
// Made and released by the server application, which stops it at shutdown.
class ExtensionJobManager : public JobManager {
    public:
        ~ExtensionJobManager() override {
            stop();
            stopAll();
        }
};

} // namespace ZYN
