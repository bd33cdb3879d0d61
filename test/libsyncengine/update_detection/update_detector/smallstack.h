#pragma once

#include <pthread.h>

#include <functional>
#include <stdexcept>

namespace ZYN::test {

// Runs fn on a thread with a 64 KiB stack and waits for it: a walk that recursed once per tree level
// would overflow it within a few thousand levels, so deep-tree tests prove the walks iterate.
inline void runOnSmallStack(const std::function<void()> &fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    auto body = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    const int rc = pthread_create(&thread, &attr, body, const_cast<std::function<void()> *>(&fn));
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("pthread_create failed");
    pthread_join(thread, nullptr);
}

} // namespace ZYN::test
