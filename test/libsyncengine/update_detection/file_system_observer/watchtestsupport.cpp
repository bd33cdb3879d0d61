/*
 * Helpers for inotify overflow tests: they size a burst of creations from the kernel's queue limit
 * and create that many empty files.
 */
#include "watchtestsupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace ZYN::test {

int overflowingBurstSize() {
    int maxQueued = 16384;
    if (FILE *limit = fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        if (fscanf(limit, "%d", &maxQueued) != 1) maxQueued = 16384;
        fclose(limit);
    }
    // With the fallback 16384 this gives 20384; the result never goes below 20000 or above 400000.
    return std::max(20000, std::min(maxQueued + 4000, 400000));
}

bool createEmptyFiles(const SyncPath &folder, const std::string &prefix, int count) {
    for (int i = 0; i < count; ++i) {
        const int fd = open((folder / (prefix + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        close(fd);
    }
    return true;
}

} // namespace ZYN::test
