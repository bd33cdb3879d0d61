#pragma once

#include "libparms/db/error.h"

#include <log4cplus/logger.h>

#include <cstdint>
#include <string>

namespace ZYN {

class SyncFileItem;
class User;

// What the server tells the client, and the client-side actions that other starts ask for. The channels to the
// client stand behind this; until they exist, LoggingClientChannel writes each call to the log. Called from the
// main thread and from the sync worker threads: an implementation queues or locks as it needs.
class ClientChannel {
    public:
        virtual ~ClientChannel() = default;

        virtual void errorAdded(const Error &error) = 0;
        virtual void errorRemoved(int64_t errorDbId) = 0;
        virtual void errorsCleared(int syncDbId) = 0;
        virtual void userUpdated(const User &user) = 0;
        virtual void syncCompletedItem(int syncDbId, const SyncFileItem &item) = 0;
        virtual void conflictsFixed(int syncDbId, uint64_t count) = 0;
        virtual void showSettings() = 0;
        virtual void showSynthesis() = 0;
        virtual void authorizationCodeReceived(const std::string &code, const std::string &state) = 0;
};

// Writes each call to the log at debug level; ids and kinds only, never a code or a path of the user's.
class LoggingClientChannel : public ClientChannel {
    public:
        explicit LoggingClientChannel(log4cplus::Logger logger) : _logger(std::move(logger)) {}

        void errorAdded(const Error &error) override;
        void errorRemoved(int64_t errorDbId) override;
        void errorsCleared(int syncDbId) override;
        void userUpdated(const User &user) override;
        void syncCompletedItem(int syncDbId, const SyncFileItem &item) override;
        void conflictsFixed(int syncDbId, uint64_t count) override;
        void showSettings() override;
        void showSynthesis() override;
        void authorizationCodeReceived(const std::string &code, const std::string &state) override;

    private:
        log4cplus::Logger _logger;
};

} // namespace ZYN
