// The process-wide sync job manager is stopped when the tests end, before exit. Its pool threads hold
// OpenSSL's per-thread state (error queue, random generators) once they ran a job over TLS; OpenSSL frees
// that state when a thread ends, but its own exit handler runs before static destructors would join the
// pool, and once it ran, the threads' state can no longer be freed.
#include "libsyncengine/jobs/syncjobmanager.h"

#include <gtest/gtest.h>

namespace ZYN::test {

namespace {

class SyncJobManagerShutdown : public testing::Environment {
    public:
        void TearDown() override { SyncJobManager::clear(); }
};

// gtest owns and deletes the environment.
[[maybe_unused]] testing::Environment *const syncJobManagerShutdown =
        testing::AddGlobalTestEnvironment(new SyncJobManagerShutdown);

} // namespace

} // namespace ZYN::test
