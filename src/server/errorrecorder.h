#pragma once

#include "libcommon/utility/types.h"
#include "libparms/db/error.h"

#include <log4cplus/logger.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ZYN {

class ClientChannel;
class ParmsDb;
class User;

// Records the errors the user sees in the error table, refreshing the time of an equal stored error instead of adding
// a row, tells the client and applies the reactions some errors call for. Called from the main thread and from the
// sync worker threads at once: one mutex serialises every operation, so two equal errors never make two rows.
// Keeps an index of the stored rows per level and sync, read from the table once and kept in step with every write of
// its own; a row removed behind its back (its sync deleted) is noticed when its refresh finds no row, and written
// again. The channel is called under the mutex and must not call back into the recorder.
class ErrorRecorder {
    public:
        ErrorRecorder(std::shared_ptr<ParmsDb> db, ClientChannel &channel, log4cplus::Logger logger);

        void addError(const Error &error);
        // Sync id 0: every server-level error. Otherwise the sync's own and item errors whose auto-resolved kind is
        // the flag. Ok, or the code of the failed read or deletion.
        ExitCode clearErrors(int syncDbId, bool autoResolved);
        // The index of a sync whose rows went with it.
        void forgetSync(int syncDbId);

        // Whether the client is told of the error at all.
        static bool isDisplayable(const Error &error);
        // Whether the program resolves the error by itself (no crash report for it).
        static bool isAutoResolved(const Error &error);

    private:
        using BucketKey = std::pair<int, int>; // level, sync id
        using Bucket = std::map<int64_t, Error>; // stored rows by row id

        // The stored rows of the error's level and sync; read from the table on first use. Null when it cannot be read.
        Bucket *bucketOf(const Error &error);
        // Refreshes the oldest stored error equal to copy and gives copy its row id; false when there is none (or its
        // row is gone) or on a failed write (failed set).
        bool refreshEqual(Bucket &bucket, Error &copy, bool &failed);
        // A node-level unreadable item makes the errors stored for the items below it moot.
        [[nodiscard]] bool removeDescendants(Bucket &bucket, const Error &copy);
        [[nodiscard]] bool userOfSync(int syncDbId, User &user);
        void disconnectUser(User &user);
        void react(const Error &copy, User &user);

        std::shared_ptr<ParmsDb> _db;
        ClientChannel &_channel;
        log4cplus::Logger _logger;
        std::mutex _mutex; // guards _buckets and serialises every operation
        std::map<BucketKey, Bucket> _buckets;
};

} // namespace ZYN
