#include "support/withoutaccessoverride.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace ZYN::test {

namespace {

// Clears the access-override capabilities from the calling thread only. The permitted set is
// cleared too: access(2) as real uid 0 would otherwise bring them back for its check.
bool dropAccessOverride(std::string &error) {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0; // the calling thread
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        error = std::string("capget: ") + std::strerror(errno);
        return false;
    }
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        data[CAP_TO_INDEX(cap)].permitted &= ~CAP_TO_MASK(cap);
        data[CAP_TO_INDEX(cap)].inheritable &= ~CAP_TO_MASK(cap);
    }
    if (syscall(SYS_capset, &header, data) != 0) {
        error = std::string("capset: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool runWithoutAccessOverride(const std::function<void()> &fn) {
    bool dropped = false;
    std::string error;
    std::thread worker([&] {
        dropped = dropAccessOverride(error);
        if (dropped) fn();
    });
    worker.join();
    if (!dropped) ADD_FAILURE() << "could not drop access-override capabilities: " << error;
    return dropped;
}

} // namespace ZYN::test
