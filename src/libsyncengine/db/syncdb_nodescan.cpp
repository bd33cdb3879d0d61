/*
 * Walks every node row with one prepared query and hands each to a caller's visitor, then reports
 * the table revision. readRow maps result positions 0 to 13 to NodeRow fields in a fixed order, so
 * the select query must return its columns in that order. One NodeRow is reused for all rows, and
 * the visitor gets it by reference, so anything it keeps must be copied before it returns. NULL
 * columns become empty optionals.
 */
#include "libsyncengine/db/syncdb.h"

#include "libcommonserver/log/log.h"

namespace ZYN {

namespace {

// Reads into the row's own members so that their buffers serve every row.
void readOptionalInt64(const Db &db, const char *id, int column, std::optional<int64_t> &value) {
    bool isNull = false;
    LOG_IF_FAIL(db.queryIsNullValue(id, column, isNull));
    if (isNull) {
        value.reset();
        return;
    }
    int64_t read = 0;
    LOG_IF_FAIL(db.queryInt64Value(id, column, read));
    value = read;
}

void readOptionalText(const Db &db, const char *id, int column, std::optional<std::string> &value) {
    bool isNull = false;
    LOG_IF_FAIL(db.queryIsNullValue(id, column, isNull));
    if (isNull) {
        value.reset();
        return;
    }
    // An existing string is kept and overwritten, so its buffer carries from one row to the next.
    if (!value) value.emplace();
    LOG_IF_FAIL(db.queryStringValue(id, column, *value));
}

void readRow(const Db &db, const char *id, SyncDb::NodeRow &row) {
    LOG_IF_FAIL(db.queryInt64Value(id, 0, row.nodeId));
    readOptionalInt64(db, id, 1, row.parentNodeId);
    LOG_IF_FAIL(db.querySyncNameValue(id, 2, row.nameLocal));
    LOG_IF_FAIL(db.querySyncNameValue(id, 3, row.nameRemote));
    readOptionalText(db, id, 4, row.nodeIdLocal);
    readOptionalText(db, id, 5, row.nodeIdRemote);
    readOptionalInt64(db, id, 6, row.created);
    readOptionalInt64(db, id, 7, row.lastModifiedLocal);
    readOptionalInt64(db, id, 8, row.lastModifiedRemote);
    // value is reset before each integer column so that every column starts from 0.
    int value = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 9, value));
    row.type = static_cast<NodeType>(value);
    LOG_IF_FAIL(db.queryInt64Value(id, 10, row.size));
    readOptionalText(db, id, 11, row.checksum);
    value = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 12, value));
    row.status = static_cast<SyncFileStatus>(value);
    value = 0;
    LOG_IF_FAIL(db.queryIntValue(id, 13, value));
    // Any non-zero stored value counts as syncing.
    row.syncing = value != 0;
}

} // namespace

bool SyncDb::visitNodes(const std::function<void(const NodeRow &row)> &visit, uint64_t &revision, bool &found) {
    const std::scoped_lock lock(_mutex);
    const char *id = SyncDbQuery::selectNode16;
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    found = false;
    NodeRow row;
    const bool ok = forEachRow(id, [&] {
        // Set on the first row; an empty table leaves found false with ok true.
        found = true;
        readRow(*this, id, row);
        visit(row);
    });
    // On failure the revision is left untouched, and the visitor may already have seen some rows.
    if (!ok) return false;
    // Rows and revision under one hold of the mutex: they describe one state of the table.
    revision = _revision;
    return true;
}

} // namespace ZYN
