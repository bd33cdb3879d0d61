#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ZYN::test {

// Waits for an outcome that another thread brings about (a queued job, a sync); false when it has not come within
// the bound, which only keeps a broken run from hanging.
[[nodiscard]] inline bool waitFor(const std::function<bool()> &done, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace ZYN::test
