// Single-request uploads and upload sessions, for drive files and for log archives.
#include "routes.h"

#include <set>

namespace ZYN::emulator {

namespace {

constexpr int64_t kSingleUploadMax = 104857600;
constexpr int64_t kMaxChunks = 10000;

std::string linkTypeOf(const Request &r) {
    static const std::set<std::string> linkTypes{"inode/symlink", "inode/folder-symlink", "inode/hardlink",
                                                 "inode/junction", "application/x-macos"};
    std::string type = r.header("content-type");
    type = type.substr(0, type.find(';'));
    return linkTypes.count(type) ? type : std::string();
}

std::string stripHashPrefix(const std::string &hash) { return hash.starts_with("xxh3:") ? hash.substr(5) : hash; }

Reply fileReply(Store &store, const Item &it) {
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("file", itemJson(store, it));
    return success(data);
}

void checkConflictMode(const std::string &conflict) {
    if (!conflict.empty() && conflict != "error")
        throw ApiError(400, "validation_failed", "Only conflict=error is supported");
}

// The target must be a live item of the request's drive; otherwise the blob is dropped with a 404.
void checkTarget(Store &store, const Request &r, int64_t id, const Blob &blob) {
    const auto it = store.liveItem(id);
    if (it && it->driveId == r.id("drive")) return;
    store.dropBlob(blob);
    throw ApiError(404, "object_not_found", "No such item", "File");
}

// Stores the blob as a new file or over an existing one; the store removes it when refused.
Item storeFile(Store &store, const Request &r, int64_t fileId, int64_t dirId, const std::string &name,
               const Blob &blob, int64_t created, int64_t modified, const std::string &symlink,
               const std::string &linkType) {
    checkTarget(store, r, fileId ? fileId : dirId, blob);
    if (fileId) return store.updateContent(fileId, blob, modified, created, r.userId, symlink, linkType);
    NewItem spec;
    spec.parentId = dirId;
    spec.name = name;
    spec.blob = blob;
    spec.createdAt = created;
    spec.modifiedAt = modified;
    spec.symlink = symlink;
    spec.linkType = linkType;
    spec.userId = r.userId;
    return store.createItem(spec);
}

Reply singleUpload(Emulator &e, Request &r) {
    const int64_t size = static_cast<int64_t>(r.body.size());
    if (size > kSingleUploadMax) throw ApiError(400, "limit_exceeded_error", "Use an upload session for this size");
    if (hasParam(r.query, "total_size") && toInt(r.param("total_size"), -1) != size)
        throw ApiError(400, "upload_error", "total_size does not match the body");
    if (hasParam(r.query, "total_chunk_hash") && stripHashPrefix(r.param("total_chunk_hash")) != xxh3Hex(r.body))
        throw ApiError(400, "upload_error", "total_chunk_hash does not match the body");
    checkConflictMode(r.param("conflict"));
    const Item it = storeFile(e.store(), r, toInt(r.param("file_id"), 0), toInt(r.param("directory_id"), -1),
                              r.param("file_name"), e.store().writeBlob(r.body), toInt(r.param("created_at"), 0),
                              toInt(r.param("last_modified_at"), 0), r.param("symbolic_link"), linkTypeOf(r));
    return fileReply(e.store(), it);
}

UploadSession ownSession(Emulator &e, const Request &r) {
    const auto s = e.store().session(r.capture("token"));
    if (!s || s->userId != r.userId || s->driveId != r.id("drive"))
        throw ApiError(404, "object_not_found", "No such upload session", "UploadSession");
    return *s;
}

Reply startSession(Emulator &e, Request &r) {
    const auto body = parseObject(r.body);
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
    // An empty file has no chunk at all.
    if (s.totalSize < 0 || s.totalChunks < (s.totalSize > 0 ? 1 : 0) || s.totalChunks > kMaxChunks)
        throw ApiError(400, "validation_failed", "total_size and total_chunks (0 to 10000) are required");
    checkConflictMode(jsonText(body, "conflict"));
    if (s.driveId == 0 || !s.fileId) validateName(s.fileName);
    if (s.driveId != 0 && s.fileId && requireItemId(e.store(), r, s.fileId).dir)
        throw ApiError(400, "not_a_file", "A directory cannot be overwritten", "File");
    if (s.driveId != 0 && !s.fileId && !requireItemId(e.store(), r, s.directoryId).dir)
        throw ApiError(400, "destination_not_a_directory", "The parent is not a directory", "File");
    e.store().createSession(s);
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("token", s.token);
    data->set("result", true);
    return success(data);
}

Reply chunk(Emulator &e, Request &r) {
    const UploadSession s = ownSession(e, r);
    const int64_t number = toInt(r.param("chunk_number"), 0);
    if (number < 1 || number > s.totalChunks) throw ApiError(400, "validation_failed", "chunk_number out of range");
    if (toInt(r.param("chunk_size"), -1) != static_cast<int64_t>(r.body.size()))
        throw ApiError(400, "upload_error", "chunk_size does not match the body");
    const std::string hash = xxh3Hex(r.body);
    if (stripHashPrefix(r.param("chunk_hash")) != hash) throw ApiError(400, "upload_error", "chunk_hash does not match");
    e.store().putChunk(s.token, number, hash, r.body);
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("number", number);
    data->set("received_bytes", static_cast<int64_t>(r.body.size()));
    data->set("hash", "xxh3:" + hash);
    return success(data);
}

// All chunks present, their hashes and sizes adding up; returns the file's bytes as a blob.
Blob assembled(Emulator &e, const UploadSession &s, const Poco::JSON::Object::Ptr &body) {
    const auto chunks = e.store().chunks(s.token);
    if (jsonInt(body, "total_chunks", s.totalChunks) != s.totalChunks ||
        static_cast<int64_t>(chunks.size()) != s.totalChunks)
        throw ApiError(400, "upload_not_terminated_error", "Chunks are missing");
    std::string hexes;
    int64_t size = 0;
    for (const auto &[number, entry] : chunks) {
        hexes += entry.first;
        size += entry.second;
    }
    if (stripHashPrefix(jsonText(body, "total_chunk_hash")) != xxh3Hex(hexes))
        throw ApiError(400, "upload_error", "total_chunk_hash does not match the chunks");
    if (size != s.totalSize) throw ApiError(400, "upload_error", "The chunks do not add up to total_size");
    return e.store().assembleBlob(s.token, s.totalChunks);
}

Reply finish(Emulator &e, Request &r) {
    const UploadSession s = ownSession(e, r);
    const auto body = parseObject(r.body);
    const Blob blob = assembled(e, s, body);
    if (s.driveId == 0) {
        e.store().saveLogUpload(s.fileName, blob, r.userId);
        e.store().dropSession(s.token);
        Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
        data->set("token", s.token);
        data->set("name", s.fileName);
        data->set("size", blob.size);
        return success(data);
    }
    const Item it = storeFile(e.store(), r, s.fileId, s.directoryId, s.fileName, blob, jsonInt(body, "created_at"),
                              jsonInt(body, "last_modified_at"), {}, {});
    e.store().dropSession(s.token);
    return fileReply(e.store(), it);
}

Reply cancel(Emulator &e, Request &r) {
    const auto s = e.store().session(r.capture("token"));
    if (!s || s->userId != r.userId || s->driveId != r.id("drive"))
        throw ApiError(400, "object_not_found", "No such upload session", "UploadSession");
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
