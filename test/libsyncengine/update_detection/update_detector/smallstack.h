#pragma once

#include <link.h>
#include <pthread.h>

#include <functional>
#include <stdexcept>

namespace ZYN::test {

// Runs fn on a thread with a 64 KiB stack and waits for it: a walk that recursed once per tree level
// would overflow it within a few thousand levels, so deep-tree tests prove the walks iterate.
inline void runOnSmallStack(const std::function<void()> &fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // glibc carves the static TLS of every loaded library out of the thread's stack: add it, or a binary with
    // much TLS fails to start the thread at all.
    std::size_t tls = 0;
    dl_iterate_phdr(
            [](dl_phdr_info *info, std::size_t, void *data) {
                for (int i = 0; i < info->dlpi_phnum; ++i) {
                    const auto &header = info->dlpi_phdr[i];
                    if (header.p_type == PT_TLS) *static_cast<std::size_t *>(data) += header.p_memsz + header.p_align;
                }
                return 0;
            },
            &tls);
    pthread_attr_setstacksize(&attr, 64 * 1024 + ((tls + 4095) / 4096) * 4096);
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
