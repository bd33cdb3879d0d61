// Single-request uploads and upload sessions, for drive files and for log archives.
#include "routes.h"

#include <set>

namespace ZYN::emulator {

namespace {

// Upper bound in bytes for a one-request upload; it equals 100 × 1024 × 1024, and only a body
// strictly larger than it is sent to an upload session.
constexpr int64_t singleUploadMax = 104857600;
// Upper bound on total_chunks that checkSession accepts when a session starts.
constexpr int64_t maxChunks = 10000;

// Keeps the media type of the content-type header, without its parameters, and returns it only if
// it is one of the link kinds below, else an empty string. For example, "inode/symlink; x=1" gives
// "inode/symlink", while "text/plain" gives "". The comparison is exact, so case and spaces must
// match.
std::string linkTypeOf(const Request &request) {
    static const std::set<std::string> linkTypes{"inode/symlink", "inode/folder-symlink", "inode/hardlink", "inode/junction",
                                                 "application/x-macos"};
    std::string type = request.header("content-type");
    type = type.substr(0, type.find(';'));
    return linkTypes.count(type) ? type : std::string();
}

// Hashes may come as "xxh3:<hex>" or as bare hex; both are reduced to the hex that xxh3Hex
// produces. For example, "xxh3:ab12" becomes "ab12".
std::string stripHashPrefix(const std::string &hash) {
    return hash.starts_with("xxh3:") ? hash.substr(5) : hash;
}

// Turns a store result into the reply: the error as is, or {"file": …} inside the success
// envelope.
Reply fileReply(Store &store, const ApiResult<Item> &it) {
    if (!it.ok()) return errorReply(it.error());
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("file", itemJson(store, it.value()));
    return success(data);
}

// Accepts an absent or empty conflict parameter and "error"; any other mode is refused with 400
// before anything is written.
ApiResult<void> checkConflictMode(const std::string &conflict) {
    if (!conflict.empty() && conflict != "error") return ApiError{400, "validation_failed", "Only conflict=error is supported"};
    return {};
}

// Stores spec.blob as a new file in spec.parentId, or over fileId when that is not 0. The target must be a
// live item of the request's drive, else a 404; the blob is removed whenever the change is refused.
ApiResult<Item> storeFile(Store &store, const Request &request, int64_t fileId, const NewItem &spec) {
    const Blob &blob = *spec.blob;
    // The item looked up is the file itself when overwriting, else the parent directory, and
    // always within the drive named in the path.
    const auto it = store.liveItem(request.id("drive"), fileId ? fileId : spec.parentId);
    if (!it) {
        // Dropping the blob here means a refused upload leaves no stored bytes behind.
        store.dropBlob(blob);
        return ApiError{404, "object_not_found", "No such item", "File"};
    }
    if (fileId) {
        return store.updateContent(it->driveId, fileId, blob, spec.modifiedAt, spec.createdAt, spec.userId, spec.symlink,
                                   spec.linkType);
    }
    // Neither caller sets driveId, so the copy takes it from the looked-up parent.
    NewItem placed = spec;
    placed.driveId = it->driveId;
    return store.createItem(placed);
}

// The checks run from cheapest to dearest, and the blob is written only after all of them pass.
// total_size and total_chunk_hash are optional, but when given they must match the body.
Reply singleUpload(Emulator &emulator, Request &request) {
    const int64_t size = static_cast<int64_t>(request.body.size());
    if (size > singleUploadMax) return errorReply({400, "limit_exceeded_error", "Use an upload session for this size"});
    // An unparsable total_size reads as -1, which no body size equals. For example, total_size=abc
    // with a 10-byte body is refused.
    if (hasParam(request.query, "total_size") && toInt(request.param("total_size"), -1) != size) {
        return errorReply({400, "upload_error", "total_size does not match the body"});
    }
    if (hasParam(request.query, "total_chunk_hash") &&
        stripHashPrefix(request.param("total_chunk_hash")) != xxh3Hex(request.body)) {
        return errorReply({400, "upload_error", "total_chunk_hash does not match the body"});
    }
    if (const auto mode = checkConflictMode(request.param("conflict")); !mode.ok()) return errorReply(mode.error());
    const auto blob = emulator.store().writeBlob(request.body);
    if (!blob.ok()) return errorReply(blob.error());
    NewItem spec;
    spec.parentId = toInt(request.param("directory_id"), -1);
    spec.name = request.param("file_name");
    spec.blob = blob.value();
    spec.createdAt = toInt(request.param("created_at"), 0);
    spec.modifiedAt = toInt(request.param("last_modified_at"), 0);
    spec.symlink = request.param("symbolic_link");
    spec.linkType = linkTypeOf(request);
    spec.userId = request.userId;
    // A file_id of 0, or none, creates a new file under directory_id; any other value overwrites
    // that file.
    const int64_t fileId = toInt(request.param("file_id"), 0);
    return fileReply(emulator.store(), storeFile(emulator.store(), request, fileId, spec));
}

// The session must exist and belong to the same user and the same drive capture as the request.
// Every failure gives the same 404, so the reply does not say which test failed.
ApiResult<UploadSession> ownSession(Emulator &emulator, const Request &request) {
    const auto session = emulator.store().session(request.capture("token"));
    if (!session || session->userId != request.userId || session->driveId != request.id("drive")) {
        return ApiError{404, "object_not_found", "No such upload session", "UploadSession"};
    }
    return *session;
}

// A session start the request may make: sizes in range, a plain name, a target of the right kind.
ApiResult<void> checkSession(Emulator &emulator, const Request &request, const UploadSession &session,
                             const std::string &conflict) {
    // An empty file has no chunk at all.
    if (session.totalSize < 0 || session.totalChunks < (session.totalSize > 0 ? 1 : 0) || session.totalChunks > maxChunks) {
        // total_size defaults to -1 when absent and fails here. For example, total_size 5 with
        // total_chunks 0 fails, while total_size 0 with total_chunks 0 passes.
        return ApiError{400, "validation_failed", "total_size and total_chunks (0 to 10000) are required"};
    }
    if (const auto mode = checkConflictMode(conflict); !mode.ok()) return mode;
    // The name matters only when it names something new, either a log archive or a new drive file;
    // an overwrite keeps the file's own name.
    if (session.driveId == 0 || !session.fileId) {
        if (const auto named = validateName(session.fileName); !named.ok()) return named;
    }
    // A session with driveId 0 has no drive item to check.
    if (session.driveId == 0) return {};
    // The item checked is the file to overwrite, else the parent directory, and its lookup error
    // is passed back unchanged.
    const auto target = requireItemId(emulator.store(), request, session.fileId ? session.fileId : session.directoryId);
    if (!target.ok()) return target.error();
    if (session.fileId && target.value().dir) return ApiError{400, "not_a_file", "A directory cannot be overwritten", "File"};
    if (!session.fileId && !target.value().dir) {
        return ApiError{400, "destination_not_a_directory", "The parent is not a directory", "File"};
    }
    return {};
}

// The session is stored only after every check passes. Its token is the one that the chunk, finish
// and cancel paths carry as ":token". The driveId comes from the path, and a driveId of 0 later
// makes finish save a log archive.
Reply startSession(Emulator &emulator, Request &request) {
    const auto parsed = parseObject(request.body);
    if (!parsed.ok()) return errorReply(parsed.error());
    const auto &body = parsed.value();
    UploadSession session;
    session.token = randomToken(24);
    session.driveId = request.id("drive");
    session.userId = request.userId;
    session.fileName = jsonText(body, "file_name");
    session.directoryId = jsonInt(body, "directory_id", 0);
    session.fileId = jsonInt(body, "file_id", 0);
    session.totalSize = jsonInt(body, "total_size", -1);
    session.totalChunks = jsonInt(body, "total_chunks", 0);
    session.lastModifiedAt = jsonInt(body, "last_modified_at", 0);
    if (const auto allowed = checkSession(emulator, request, session, jsonText(body, "conflict")); !allowed.ok()) {
        return errorReply(allowed.error());
    }
    if (const auto created = emulator.store().createSession(session); !created.ok()) return errorReply(created.error());
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("token", session.token);
    data->set("result", true);
    return success(data);
}

// Each chunk is checked for its number, its declared size and its hash before anything is stored.
// A missing chunk_hash compares as an empty string and is refused.
Reply chunk(Emulator &emulator, Request &request) {
    const auto own = ownSession(emulator, request);
    if (!own.ok()) return errorReply(own.error());
    const UploadSession &session = own.value();
    const int64_t number = toInt(request.param("chunk_number"), 0);
    // Chunk numbers are 1-based, from 1 up to totalChunks.
    if (number < 1 || number > session.totalChunks) return errorReply({400, "validation_failed", "chunk_number out of range"});
    if (toInt(request.param("chunk_size"), -1) != static_cast<int64_t>(request.body.size())) {
        return errorReply({400, "upload_error", "chunk_size does not match the body"});
    }
    const std::string hash = xxh3Hex(request.body);
    if (stripHashPrefix(request.param("chunk_hash")) != hash)
        return errorReply({400, "upload_error", "chunk_hash does not match"});
    // Every chunk but the last has the same size, so each knows its place: the last one ends the file.
    const auto size = static_cast<int64_t>(request.body.size());
    // For example, with totalSize 10, totalChunks 3 and chunks of 4 bytes, chunk 1 goes at 0 and
    // chunk 2 at 4, while a 2-byte last chunk goes at 10 − 2 = 8.
    const int64_t offset = number < session.totalChunks ? (number - 1) * size : session.totalSize - size;
    // This catches a non-last chunk that runs past the end, such as chunk 2 of 6 bytes at 6, since
    // 6 + 6 > 10. It also catches a last chunk longer than the file, whose offset would be
    // negative.
    if (offset < 0 || offset + size > session.totalSize) {
        return errorReply({400, "upload_error", "The chunk does not fit in total_size"});
    }
    if (const auto stored = emulator.store().putChunk(session.token, number, offset, hash, request.body); !stored.ok()) {
        return errorReply(stored.error());
    }
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("number", number);
    data->set("received_bytes", static_cast<int64_t>(request.body.size()));
    // The reply gives back the hash in its prefixed form.
    data->set("hash", "xxh3:" + hash);
    return success(data);
}

// All chunks present, their hashes and sizes adding up; returns the file's bytes as a blob.
ApiResult<Blob> assembled(Emulator &emulator, const UploadSession &session, const Poco::JSON::Object::Ptr &body) {
    // Each entry maps a chunk number to a pair of the chunk's hex hash and its size.
    const auto chunks = emulator.store().chunks(session.token);
    // The finish body may leave out total_chunks, which then defaults to the session's value;
    // otherwise it must agree.
    if (jsonInt(body, "total_chunks", session.totalChunks) != session.totalChunks ||
        static_cast<int64_t>(chunks.size()) != session.totalChunks) {
        return ApiError{400, "upload_not_terminated_error", "Chunks are missing"};
    }
    std::string hexes;
    int64_t size = 0;
    for (const auto &[number, entry] : chunks) {
        hexes += entry.first;
        size += entry.second;
        // The places of the chunks hold only when all but the last are of one size.
        if (number < session.totalChunks && entry.second != chunks.begin()->second.second) {
            return ApiError{400, "upload_error", "The chunks before the last differ in size"};
        }
    }
    // total_chunk_hash is the xxh3 of the chunk hex hashes joined in the store's order, without
    // prefixes. For example, chunks hashed "aa…" and "bb…" need xxh3Hex("aa…bb…").
    if (stripHashPrefix(jsonText(body, "total_chunk_hash")) != xxh3Hex(hexes)) {
        return ApiError{400, "upload_error", "total_chunk_hash does not match the chunks"};
    }
    if (size != session.totalSize) return ApiError{400, "upload_error", "The chunks do not add up to total_size"};
    // The checks above run first, so the blob is built only from a complete, consistent set of
    // chunks.
    return emulator.store().assembleBlob(session.token, session.totalSize);
}

// A session without a drive ends as a log archive saved under its file name. The session is
// dropped only once the save has succeeded.
Reply finishLogUpload(Emulator &emulator, Request &request, const UploadSession &session, const Blob &blob) {
    if (const auto saved = emulator.store().saveLogUpload(session.fileName, blob, request.userId); !saved.ok()) {
        return errorReply(saved.error());
    }
    emulator.store().dropSession(session.token);
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("token", session.token);
    data->set("name", session.fileName);
    data->set("size", blob.size);
    return success(data);
}

// finish runs in this order: own session, parse the body, assemble and check the chunks, then
// either a log archive or a drive file. The times come from the finish body, not from the session.
Reply finish(Emulator &emulator, Request &request) {
    const auto own = ownSession(emulator, request);
    if (!own.ok()) return errorReply(own.error());
    const UploadSession &session = own.value();
    const auto parsed = parseObject(request.body);
    if (!parsed.ok()) return errorReply(parsed.error());
    const auto &body = parsed.value();
    const auto blob = assembled(emulator, session, body);
    if (!blob.ok()) return errorReply(blob.error());
    if (session.driveId == 0) return finishLogUpload(emulator, request, session, blob.value());
    NewItem spec;
    spec.parentId = session.directoryId;
    spec.name = session.fileName;
    spec.blob = blob.value();
    spec.createdAt = jsonInt(body, "created_at");
    spec.modifiedAt = jsonInt(body, "last_modified_at");
    spec.userId = request.userId;
    const auto it = storeFile(emulator.store(), request, session.fileId, spec);
    // A refused change keeps the session and its chunks for another try.
    if (!it.ok()) return errorReply(it.error());
    // The session is dropped only once the file is in place.
    emulator.store().dropSession(session.token);
    return fileReply(emulator.store(), it);
}

// This uses the same ownership test as ownSession, but an unknown session is answered with 400
// here rather than 404.
Reply cancel(Emulator &emulator, Request &request) {
    const auto session = emulator.store().session(request.capture("token"));
    if (!session || session->userId != request.userId || session->driveId != request.id("drive")) {
        return errorReply({400, "object_not_found", "No such upload session", "UploadSession"});
    }
    emulator.store().dropSession(session->token);
    return success(true);
}

void addSessionRoutes(Emulator &emulator, const std::string &prefix) {
    // This wraps a plain handler so that each route calls it with this emulator. The routes hold a
    // reference to the emulator, so it must outlive them.
    const auto on = [&emulator](Reply (*fn)(Emulator &, Request &)) {
        return [&emulator, fn](Request &request) { return fn(emulator, request); };
    };
    emulator.add(makeRoute("session_start", "POST", prefix + "/start", Auth::User, on(startSession)));
    emulator.add(makeRoute("session_chunk", "POST", prefix + "/:token/chunk", Auth::User, on(chunk)));
    emulator.add(makeRoute("session_finish", "POST", prefix + "/:token/finish", Auth::User, on(finish)));
    emulator.add(makeRoute("session_cancel", "DELETE", prefix + "/:token", Auth::User, on(cancel)));
}

// The bench sink (server.cpp): what arrived, as the reader summed it up.
Reply sinkSummary(Request &request) {
    // The server has already replaced the body with its size and hash, so this only echoes that
    // JSON back.
    const auto parsed = parseObject(request.body);
    if (!parsed.ok()) return errorReply(parsed.error());
    return success(parsed.value());
}

} // namespace

// The session routes are mounted twice, once under a drive and once under the desktop path, so
// that both share the same handlers.
void addUploadRoutes(Emulator &emulator) {
    emulator.add(makeRoute("bench_sink", "POST", "bench/sink", Auth::User, sinkSummary));
    emulator.add(makeRoute("upload", "POST", "#v/drive/#drive/upload", Auth::User,
                           [&emulator](Request &request) { return singleUpload(emulator, request); }));
    addSessionRoutes(emulator, "#v/drive/#drive/upload/session");
    addSessionRoutes(emulator, "#v/desktop/upload/session");
}

} // namespace ZYN::emulator
