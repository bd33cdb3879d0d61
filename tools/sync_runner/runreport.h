#pragma once

#include "libcommon/utility/types.h"
#include "libparms/db/error.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ZYN {

class SyncFileItem;

// What one run of the runner did: the completed items by side and kind, the conflicts and the error records,
// fed by the sync's callbacks on its worker and job threads. _mutex guards every member; the accessors copy.
class RunReport {
    public:
        enum class Side { Local, Remote };
        enum class Kind { Create, Edit, Move, Delete };
        enum class Result { Idle, Timeout, Failed };

        // Counts an item once it is complete (progress 100); an item still in progress gives nothing. Returns the
        // item's line for the watch mode.
        std::optional<std::string> addItem(const SyncFileItem &item);
        void addError(const Error &error);
        // The error records so far, in the order they came.
        std::vector<Error> errors() const;

        size_t errorCount() const;
        int64_t operationCount(Side side, Kind kind) const;
        int64_t conflictCount() const;
        // The records of the sync's workers (not of one item) that failed to reach the service.
        size_t serviceFailureCount() const;
        // The items completed with success so far, on either side.
        int64_t successCount() const;
        // What a user reads for the first recorded error that ends the sync for good, when it has such words.
        std::optional<std::string> stopMessage() const;

        // One line of JSON: the result, the operations by side and kind, the conflicts and the errors of the run.
        // A failure carries its reason.
        std::string json(Result result, const std::string &reason = {}) const;

        // The side an item changes and what it does there; nothing for an item that changes no side (Ignore).
        static std::optional<std::pair<Side, Kind>> classify(const SyncFileItem &item);
        static const char *name(Side side);
        static const char *name(Kind kind);

    private:
        mutable std::mutex _mutex; // guards every member below
        std::array<std::array<int64_t, 4>, 2> _operations{};
        int64_t _conflicts = 0;
        std::vector<Error> _errors;
};

} // namespace ZYN
