// The process-wide client that log statements and the crash handler reach.

#include "platform/crashreport/crashreport.h"

#include <atomic>
#include <mutex>

namespace ZYN::crashreport {

namespace {
// Taken before a client's own locks: replacing the client may destroy the previous one.
std::mutex globalMutex; // guards globalClientPtr and the stores to crashClient
std::shared_ptr<Client> globalClientPtr;
std::atomic<Client *> crashClient{nullptr};
// Whether the process-wide client exists and is enabled; written under globalMutex, read without it
// by every log statement, so that one whose line is off skips building its message.
std::atomic<bool> globalKeepsBreadcrumbs{false};
} // namespace

void setGlobalClient(std::shared_ptr<Client> client) {
    std::scoped_lock lock(globalMutex);
    crashClient.store(client.get());
    globalKeepsBreadcrumbs = client && client->isEnabled() && client->options().maxBreadcrumbs > 0;
    globalClientPtr = std::move(client);
}

void noteEnabledChange(const Client *client) {
    std::scoped_lock lock(globalMutex);
    if (globalClientPtr.get() != client) return;
    globalKeepsBreadcrumbs = client->isEnabled() && client->options().maxBreadcrumbs > 0;
}

bool keepsBreadcrumbs() {
    return globalKeepsBreadcrumbs.load(std::memory_order_relaxed);
}

std::shared_ptr<Client> globalClient() {
    std::scoped_lock lock(globalMutex);
    return globalClientPtr;
}

void clearCrashClient(Client *client) noexcept {
    Client *expected = client;
    crashClient.compare_exchange_strong(expected, nullptr);
}

void addBreadcrumb(const std::string &message, const std::string &level) {
    const auto client = globalClient();
    if (!client || !client->isEnabled()) return;
    Breadcrumb breadcrumb;
    breadcrumb.message = message;
    breadcrumb.level = level;
    client->addBreadcrumb(std::move(breadcrumb));
}

void writeCrashEvent(int signalNumber) noexcept {
    if (Client *client = crashClient.load()) client->writeCrashEvent(signalNumber);
}

} // namespace ZYN::crashreport
