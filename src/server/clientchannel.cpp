/*
 * Implements LoggingClientChannel: each ClientChannel call becomes one debug-level log line, so
 * the server can run and be traced with no client attached. No method does anything but log, and
 * each only reads its arguments.
 */
#include "clientchannel.h"

#include "libcommonserver/log/log.h"
#include "libparms/db/user.h"
#include "libsyncengine/worker_base/syncfileitem.h"

namespace ZYN {

void LoggingClientChannel::errorAdded(const Error &error) {
    LOG_DEBUG(_logger, "To the client: error added dbId=" << error.dbId() << " " << error.errorString());
}

void LoggingClientChannel::errorRemoved(int64_t errorDbId) {
    LOG_DEBUG(_logger, "To the client: error removed dbId=" << errorDbId);
}

void LoggingClientChannel::errorsCleared(int syncDbId) {
    LOG_DEBUG(_logger, "To the client: errors cleared syncDbId=" << syncDbId);
}

void LoggingClientChannel::userUpdated(const User &user) {
    LOG_DEBUG(_logger, "To the client: user updated dbId=" << user.dbId());
}

void LoggingClientChannel::syncCompletedItem(int syncDbId, const SyncFileItem &item) {
    LOG_DEBUG(_logger, "To the client: item completed syncDbId=" << syncDbId << " instruction=" << item.instruction());
}

void LoggingClientChannel::conflictsFixed(int syncDbId, uint64_t count) {
    LOG_DEBUG(_logger, "To the client: conflicts fixed syncDbId=" << syncDbId << " count=" << count);
}

void LoggingClientChannel::showSettings() {
    LOG_DEBUG(_logger, "To the client: show the settings");
}

void LoggingClientChannel::showSynthesis() {
    LOG_DEBUG(_logger, "To the client: show the activity");
}

// The code and state arguments are deliberately not logged; only the fact that a sign-in code
// arrived is recorded.
void LoggingClientChannel::authorizationCodeReceived(const std::string &, const std::string &) {
    LOG_DEBUG(_logger, "To the client: sign-in code received");
}

} // namespace ZYN
