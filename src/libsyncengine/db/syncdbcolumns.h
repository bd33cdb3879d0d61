#pragma once

#include "libcommonserver/db/db.h"
#include "libcommonserver/log/log.h"
#include "libsyncengine/db/syncdb.h"

#include <optional>
#include <string>
#include <string_view>

// The column lists of the node table that SyncDb selects, each beside the one reader of its rows, and the
// column readers they are made of. A failed read is logged and gives the reader's empty value: it can only
// fail when the statement stands on no row.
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

// Read into an existing value, so that its buffer serves row after row.
inline void readOptionalInt64(const Db &db, std::string_view id, int column, std::optional<int64_t> &value) {
    if (isNullAt(db, id, column)) {
        value.reset();
        return;
    }
    value = int64At(db, id, column);
}

inline void readOptionalText(const Db &db, std::string_view id, int column, std::optional<std::string> &value) {
    if (isNullAt(db, id, column)) {
        value.reset();
        return;
    }
    if (!value) value.emplace();
    LOG_IF_FAIL(db.queryStringValue(id, column, *value));
}

inline std::optional<int64_t> optionalInt64At(const Db &db, std::string_view id, int column) {
    std::optional<int64_t> value;
    readOptionalInt64(db, id, column, value);
    return value;
}

inline std::optional<std::string> optionalTextAt(const Db &db, std::string_view id, int column) {
    std::optional<std::string> value;
    readOptionalText(db, id, column, value);
    return value;
}

inline dbtype optionalValue(const std::optional<int64_t> &value) {
    return value ? dbtype(*value) : dbtype(std::monostate());
}

inline dbtype optionalValue(const std::optional<std::string> &value) {
    return value ? dbtype(*value) : dbtype(std::monostate());
}

// --- every column of a row: the selects by database id, by side id, of renamed rows and of all rows ---
struct NodeColumns {
        static constexpr std::string_view list = "nodeId, parentNodeId, nameLocal, nameDrive, nodeIdLocal, nodeIdDrive, "
                                                 "created, lastModifiedLocal, lastModifiedDrive, type, size, checksum, "
                                                 "status, syncing";
        enum Index : int {
            nodeId,
            parentNodeId,
            nameLocal,
            nameRemote,
            nodeIdLocal,
            nodeIdRemote,
            created,
            lastModifiedLocal,
            lastModifiedRemote,
            type,
            size,
            checksum,
            status,
            syncing
        };

        static int sideId(ReplicaSide side) { return side == ReplicaSide::Local ? nodeIdLocal : nodeIdRemote; }
        static int name(ReplicaSide side) { return side == ReplicaSide::Local ? nameLocal : nameRemote; }
        static int lastModified(ReplicaSide side) { return side == ReplicaSide::Local ? lastModifiedLocal : lastModifiedRemote; }
};

// The reader of NodeColumns: into the members of row, whose buffers are reused.
inline void readNodeRow(const Db &db, std::string_view id, SyncDb::NodeRow &row) {
    using C = NodeColumns;
    row.nodeId = int64At(db, id, C::nodeId);
    readOptionalInt64(db, id, C::parentNodeId, row.parentNodeId);
    LOG_IF_FAIL(db.querySyncNameValue(id, C::nameLocal, row.nameLocal));
    LOG_IF_FAIL(db.querySyncNameValue(id, C::nameRemote, row.nameRemote));
    readOptionalText(db, id, C::nodeIdLocal, row.nodeIdLocal);
    readOptionalText(db, id, C::nodeIdRemote, row.nodeIdRemote);
    readOptionalInt64(db, id, C::created, row.created);
    readOptionalInt64(db, id, C::lastModifiedLocal, row.lastModifiedLocal);
    readOptionalInt64(db, id, C::lastModifiedRemote, row.lastModifiedRemote);
    row.type = static_cast<NodeType>(intAt(db, id, C::type));
    row.size = int64At(db, id, C::size);
    readOptionalText(db, id, C::checksum, row.checksum);
    row.status = static_cast<SyncFileStatus>(intAt(db, id, C::status));
    row.syncing = intAt(db, id, C::syncing) != 0;
}

inline DbNode readDbNode(const Db &db, std::string_view id) {
    SyncDb::NodeRow row;
    readNodeRow(db, id, row);
    return DbNode(row.nodeId, row.parentNodeId, row.nameLocal, row.nameRemote, row.nodeIdLocal, row.nodeIdRemote, row.created,
                  row.lastModifiedLocal, row.lastModifiedRemote, row.type, row.size, row.checksum, row.status, row.syncing);
}

// --- the links of a row: the root select, the children, the steps of a path and the parent walks ---
struct LinkColumns {
        static constexpr std::string_view list = "nodeId, parentNodeId, nodeIdLocal, nodeIdDrive, type";
        enum Index : int { nodeId, parentNodeId, nodeIdLocal, nodeIdRemote, type };
};

struct NodeLinks {
        DbNodeId nodeId = 0;
        std::optional<DbNodeId> parentNodeId;
        std::optional<NodeId> nodeIdLocal;
        std::optional<NodeId> nodeIdRemote;
        NodeType type = NodeType::Unknown;

        const std::optional<NodeId> &sideId(ReplicaSide side) const {
            return side == ReplicaSide::Local ? nodeIdLocal : nodeIdRemote;
        }
};

// The reader of LinkColumns.
inline NodeLinks readNodeLinks(const Db &db, std::string_view id) {
    using C = LinkColumns;
    NodeLinks links;
    links.nodeId = int64At(db, id, C::nodeId);
    links.parentNodeId = optionalInt64At(db, id, C::parentNodeId);
    links.nodeIdLocal = optionalTextAt(db, id, C::nodeIdLocal);
    links.nodeIdRemote = optionalTextAt(db, id, C::nodeIdRemote);
    links.type = static_cast<NodeType>(intAt(db, id, C::type));
    return links;
}

// --- the names from a row up to the root, the row first (the recursive chain selects) ---
struct NameChainColumns {
        enum Index : int { nameLocal, nameRemote, depth, parentNodeId };
};

} // namespace ZYN::syncdbcolumns
