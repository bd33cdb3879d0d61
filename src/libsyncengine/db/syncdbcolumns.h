#pragma once

#include "libcommonserver/db/db.h"
#include "libcommonserver/log/log.h"

#include <initializer_list>
#include <optional>
#include <string>

// Column readers and binding shared by the node operations of SyncDb. A failed read is logged and
// gives the reader's empty value: it can only fail when the statement stands on no row.
namespace ZYN::syncdbcolumns {

inline int64_t int64At(const Db &db, std::string_view id, int column) {
    int64_t value = 0;
    LOG_IF_FAIL(db.queryInt64Value(id, column, value));
    return value;
}

inline int intAt(const Db &db, std::string_view id, int column) {
    int value = 0;
    LOG_IF_FAIL(db.queryIntValue(id, column, value));
    return value;
}

inline std::string textAt(const Db &db, std::string_view id, int column) {
    std::string value;
    LOG_IF_FAIL(db.queryStringValue(id, column, value));
    return value;
}

inline SyncName nameAt(const Db &db, std::string_view id, int column) {
    SyncName value;
    LOG_IF_FAIL(db.querySyncNameValue(id, column, value));
    return value;
}

inline bool isNullAt(const Db &db, std::string_view id, int column) {
    bool isNull = false;
    LOG_IF_FAIL(db.queryIsNullValue(id, column, isNull));
    return isNull;
}

inline std::optional<int64_t> optionalInt64At(const Db &db, std::string_view id, int column) {
    if (isNullAt(db, id, column)) return std::nullopt;
    return int64At(db, id, column);
}

inline std::optional<std::string> optionalTextAt(const Db &db, std::string_view id, int column) {
    if (isNullAt(db, id, column)) return std::nullopt;
    return textAt(db, id, column);
}

inline dbtype optionalValue(const std::optional<int64_t> &value) {
    return value ? dbtype(*value) : dbtype(std::monostate());
}

inline dbtype optionalValue(const std::optional<std::string> &value) {
    return value ? dbtype(*value) : dbtype(std::monostate());
}

// Binds the values from firstIndex on. A statement is never run with a value that did not take: on a
// failed bind the statement is reset and false returned.
inline bool bindValues(Db &db, const log4cplus::Logger &logger, std::string_view id, std::initializer_list<dbtype> values,
                       int firstIndex = 1) {
    int index = firstIndex;
    for (const auto &value : values) {
        if (!db.queryBindValue(id, index, value)) {
            LOG_WARN(logger, "Error binding query: " << id << " at index " << index);
            LOG_IF_FAIL(db.queryResetAndClearBindings(id));
            return false;
        }
        ++index;
    }
    return true;
}

inline bool resetAndBind(Db &db, const log4cplus::Logger &logger, std::string_view id,
                         std::initializer_list<dbtype> values) {
    LOG_IF_FAIL(db.queryResetAndClearBindings(id));
    return bindValues(db, logger, id, values);
}

} // namespace ZYN::syncdbcolumns
