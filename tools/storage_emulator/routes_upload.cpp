// Single-request uploads and upload sessions, for drive files and for log archives.
#include "routes.h"

#include <set>

namespace ZYN::emulator {

namespace {

constexpr int64_t singleUploadMax = 104857600;
constexpr int64_t maxChunks = 10000;

std::string linkTypeOf(const Request &r) {
    static const std::set<std::string> linkTypes{"inode/symlink", "inode/folder-symlink", "inode/hardlink",
                                                 "inode/junction", "application/x-macos"};
    std::string type = r.header("content-type");
    type = type.substr(0, type.find(';'));
    return linkTypes.count(type) ? type : std::string();
}

std::string stripHashPrefix(const std::string &hash) { return hash.starts_with("xxh3:") ? hash.substr(5) : hash; }

Reply fileReply(Store &store, const ApiResult<Item> &it) {
    if (!it.ok()) return errorReply(it.error());
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("file", itemJson(store, it.value()));
    return success(data);
}

ApiResult<void> checkConflictMode(const std::string &conflict) {
    if (!conflict.empty() && conflict != "error") return ApiError{400, "validation_failed", "Only conflict=error is supported"};
    return {};
}

// What a new file or new content is written as.
struct FileTarget {
        int64_t fileId = 0; // 0 for a new file
        int64_t dirId = 0;
        std::string name;
        int64_t created = 0;
        int64_t modified = 0;
        std::string symlink;
        std::string linkType;
};

// Stores the blob as a new file or over an existing one. The target must be a live item of the request's
// drive, else a 404; the blob is removed whenever the change is refused.
ApiResult<Item> storeFile(Store &store, const Request &r, const FileTarget &target, const Blob &blob) {
    const auto it = store.liveItem(target.fileId ? target.fileId : target.dirId);
    if (!it || it->driveId != r.id("drive")) {
        store.dropBlob(blob);
        return ApiError{404, "object_not_found", "No such item", "File"};
    }
    if (target.fileId) {
        return store.updateContent(target.fileId, blob, target.modified, target.created, r.userId, target.symlink,
                                   target.linkType);
    }
    NewItem spec;
    spec.parentId = target.dirId;
    spec.name = target.name;
    spec.blob = blob;
    spec.createdAt = target.created;
    spec.modifiedAt = target.modified;
    spec.symlink = target.symlink;
    spec.linkType = target.linkType;
    spec.userId = r.userId;
    return store.createItem(spec);
}

Reply singleUpload(Emulator &e, Request &r) {
    const int64_t size = static_cast<int64_t>(r.body.size());
    if (size > singleUploadMax) return errorReply({400, "limit_exceeded_error", "Use an upload session for this size"});
    if (hasParam(r.query, "total_size") && toInt(r.param("total_size"), -1) != size) {
        return errorReply({400, "upload_error", "total_size does not match the body"});
    }
    if (hasParam(r.query, "total_chunk_hash") && stripHashPrefix(r.param("total_chunk_hash")) != xxh3Hex(r.body)) {
        return errorReply({400, "upload_error", "total_chunk_hash does not match the body"});
    }
    if (const auto mode = checkConflictMode(r.param("conflict")); !mode.ok()) return errorReply(mode.error());
    const FileTarget target{toInt(r.param("file_id"), 0),       toInt(r.param("directory_id"), -1),
                            r.param("file_name"),               toInt(r.param("created_at"), 0),
                            toInt(r.param("last_modified_at"), 0), r.param("symbolic_link"),
                            linkTypeOf(r)};
    const auto blob = e.store().writeBlob(r.body);
    if (!blob.ok()) return errorReply(blob.error());
    return fileReply(e.store(), storeFile(e.store(), r, target, blob.value()));
}

ApiResult<UploadSession> ownSession(Emulator &e, const Request &r) {
    const auto s = e.store().session(r.capture("token"));
    if (!s || s->userId != r.userId || s->driveId != r.id("drive")) {
        return ApiError{404, "object_not_found", "No such upload session", "UploadSession"};
    }
    return *s;
}

// A session start the request may make: sizes in range, a plain name, a target of the right kind.
ApiResult<void> checkSession(Emulator &e, const Request &r, const UploadSession &s, const std::string &conflict) {
    // An empty file has no chunk at all.
    if (s.totalSize < 0 || s.totalChunks < (s.totalSize > 0 ? 1 : 0) || s.totalChunks > maxChunks) {
        return ApiError{400, "validation_failed", "total_size and total_chunks (0 to 10000) are required"};
    }
    if (const auto mode = checkConflictMode(conflict); !mode.ok()) return mode;
    if (s.driveId == 0 || !s.fileId) {
        if (const auto named = validateName(s.fileName); !named.ok()) return named;
    }
    if (s.driveId == 0) return {};
    const auto target = requireItemId(e.store(), r, s.fileId ? s.fileId : s.directoryId);
    if (!target.ok()) return target.error();
    if (s.fileId && target.value().dir) return ApiError{400, "not_a_file", "A directory cannot be overwritten", "File"};
    if (!s.fileId && !target.value().dir) {
        return ApiError{400, "destination_not_a_directory", "The parent is not a directory", "File"};
    }
    return {};
}

Reply startSession(Emulator &e, Request &r) {
    const auto parsed = parseObject(r.body);
    if (!parsed.ok()) return errorReply(parsed.error());
    const auto &body = parsed.value();
    UploadSession s;
    s.token = randomToken(24);
    s.driveId = r.id("drive");
    s.userId = r.userId;
    s.fileName = jsonText(body, "file_name");
    s.directoryId = jsonInt(body, "directory_id", 0);
    s.fileId = jsonInt(body, "file_id", 0);
    s.totalSize = jsonInt(body, "total_size", -1);
    s.totalChunks = jsonInt(body, "total_chunks", 0);
    s.lastModifiedAt = jsonInt(body, "last_modified_at", 0);
    if (const auto allowed = checkSession(e, r, s, jsonText(body, "conflict")); !allowed.ok()) {
        return errorReply(allowed.error());
    }
    if (const auto created = e.store().createSession(s); !created.ok()) return errorReply(created.error());
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("token", s.token);
    data->set("result", true);
    return success(data);
}

Reply chunk(Emulator &e, Request &r) {
    const auto own = ownSession(e, r);
    if (!own.ok()) return errorReply(own.error());
    const UploadSession &s = own.value();
    const int64_t number = toInt(r.param("chunk_number"), 0);
    if (number < 1 || number > s.totalChunks) return errorReply({400, "validation_failed", "chunk_number out of range"});
    if (toInt(r.param("chunk_size"), -1) != static_cast<int64_t>(r.body.size())) {
        return errorReply({400, "upload_error", "chunk_size does not match the body"});
    }
    const std::string hash = xxh3Hex(r.body);
    if (stripHashPrefix(r.param("chunk_hash")) != hash) return errorReply({400, "upload_error", "chunk_hash does not match"});
    if (const auto stored = e.store().putChunk(s.token, number, hash, r.body); !stored.ok()) {
        return errorReply(stored.error());
    }
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("number", number);
    data->set("received_bytes", static_cast<int64_t>(r.body.size()));
    data->set("hash", "xxh3:" + hash);
    return success(data);
}

// All chunks present, their hashes and sizes adding up; returns the file's bytes as a blob.
ApiResult<Blob> assembled(Emulator &e, const UploadSession &s, const Poco::JSON::Object::Ptr &body) {
    const auto chunks = e.store().chunks(s.token);
    if (jsonInt(body, "total_chunks", s.totalChunks) != s.totalChunks ||
        static_cast<int64_t>(chunks.size()) != s.totalChunks) {
        return ApiError{400, "upload_not_terminated_error", "Chunks are missing"};
    }
    std::string hexes;
    int64_t size = 0;
    for (const auto &[number, entry] : chunks) {
        hexes += entry.first;
        size += entry.second;
    }
    if (stripHashPrefix(jsonText(body, "total_chunk_hash")) != xxh3Hex(hexes)) {
        return ApiError{400, "upload_error", "total_chunk_hash does not match the chunks"};
    }
    if (size != s.totalSize) return ApiError{400, "upload_error", "The chunks do not add up to total_size"};
    return e.store().assembleBlob(s.token, s.totalChunks);
}

Reply finishLogUpload(Emulator &e, Request &r, const UploadSession &s, const Blob &blob) {
    if (const auto saved = e.store().saveLogUpload(s.fileName, blob, r.userId); !saved.ok()) {
        return errorReply(saved.error());
    }
    e.store().dropSession(s.token);
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("token", s.token);
    data->set("name", s.fileName);
    data->set("size", blob.size);
    return success(data);
}

Reply finish(Emulator &e, Request &r) {
    const auto own = ownSession(e, r);
    if (!own.ok()) return errorReply(own.error());
    const UploadSession &s = own.value();
    const auto parsed = parseObject(r.body);
    if (!parsed.ok()) return errorReply(parsed.error());
    const auto &body = parsed.value();
    const auto blob = assembled(e, s, body);
    if (!blob.ok()) return errorReply(blob.error());
    if (s.driveId == 0) return finishLogUpload(e, r, s, blob.value());
    const FileTarget target{s.fileId, s.directoryId, s.fileName, jsonInt(body, "created_at"),
                            jsonInt(body, "last_modified_at"), {}, {}};
    const auto it = storeFile(e.store(), r, target, blob.value());
    // A refused change keeps the session and its chunks for another try.
    if (!it.ok()) return errorReply(it.error());
    e.store().dropSession(s.token);
    return fileReply(e.store(), it);
}

Reply cancel(Emulator &e, Request &r) {
    const auto s = e.store().session(r.capture("token"));
    if (!s || s->userId != r.userId || s->driveId != r.id("drive")) {
        return errorReply({400, "object_not_found", "No such upload session", "UploadSession"});
    }
    e.store().dropSession(s->token);
    return success(true);
}

void addSessionRoutes(Emulator &e, const std::string &prefix) {
    const auto on = [&e](Reply (*fn)(Emulator &, Request &)) { return [&e, fn](Request &r) { return fn(e, r); }; };
    e.add(makeRoute("session_start", "POST", prefix + "/start", Auth::User, on(startSession)));
    e.add(makeRoute("session_chunk", "POST", prefix + "/:token/chunk", Auth::User, on(chunk)));
    e.add(makeRoute("session_finish", "POST", prefix + "/:token/finish", Auth::User, on(finish)));
    e.add(makeRoute("session_cancel", "DELETE", prefix + "/:token", Auth::User, on(cancel)));
}

} // namespace

void addUploadRoutes(Emulator &e) {
    e.add(makeRoute("upload", "POST", "#v/drive/#drive/upload", Auth::User,
                    [&e](Request &r) { return singleUpload(e, r); }));
    addSessionRoutes(e, "#v/drive/#drive/upload/session");
    addSessionRoutes(e, "#v/desktop/upload/session");
}

} // namespace ZYN::emulator
