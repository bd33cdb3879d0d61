#include "libsyncengine/db/syncdb.h"

namespace ZYN {

// Placeholder until the version upgrades land here; their owner replaces this file.
bool SyncDb::upgrade(const std::string & /*fromVersion*/, const std::string & /*toVersion*/) {
    return true;
}

} // namespace ZYN
