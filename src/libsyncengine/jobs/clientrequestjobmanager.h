#pragma once

#include "jobmanager.h"

namespace ZYN {

// The job manager of the client-request jobs of the client channel: every job may start as soon as a thread is free.
// Made and released by the server application, which stops it at shutdown.
class ClientRequestJobManager : public JobManager {
    public:
        ~ClientRequestJobManager() override {
            stop();
            stopAll();
        }
};

} // namespace ZYN
