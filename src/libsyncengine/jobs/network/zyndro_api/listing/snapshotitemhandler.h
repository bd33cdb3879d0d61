#pragma once

#include "libsyncengine/update_detection/file_system_observer/snapshot/snapshotitem.h"

#include <log4cplus/logger.h>

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace ZYN {

// Reads the CSV text of a full remote listing, one item per call, into a caller's SnapshotItem.
// Owned by one listing job and used by one thread at a time (the observer's, after the job ended); no lock.
// The line and field buffers are kept between calls, so reading a listing allocates nothing per line
// beyond what the item itself stores.
class SnapshotItemHandler {
    public:
        enum class CsvIndex : int32_t { Id, ParentId, Name, Type, Size, CreatedAt, LastModified, CanWrite, IsLink };

        explicit SnapshotItemHandler(log4cplus::Logger logger);

        // True: one item (with its continuation lines) was consumed; it is complete unless error or ignore
        // is set. False: the listing ended; eof is set when the end line "#EOF" was read. eof is never cleared.
        bool getItem(SnapshotItem &item, std::istream &is, bool &error, bool &ignore, bool &eof);

    private:
        struct ParsingState {
                int32_t index = 0; // a CsvIndex, or past the last column for dropped extra fields
                bool readingDoubleQuotedValue = false;
                bool prevCharDoubleQuotes = false;
                bool invalid = false;      // the item broke a quoting rule
                bool escapedQuote = false; // a line of the item holds a backslash followed by a double quote
                std::string tmp;
        };

        // False when a field could not be stored (error).
        bool readSnapshotItemFields(SnapshotItem &item, std::string_view line, ParsingState &state);
        bool updateSnapshotItem(const std::string &str, int32_t index, SnapshotItem &item);
        bool readNumber(const std::string &str, const char *operation, int64_t &value);
        void logError(const char *operation, const char *kind, const std::string &str, const std::string &message);
        void invalidate(ParsingState &state, std::string_view line, const char *reason);

        bool _isFirstLine = true;
        log4cplus::Logger _logger;
        std::string _line;   // reused from line to line
        ParsingState _state; // reused from item to item (keeps the field buffer)
};

} // namespace ZYN
