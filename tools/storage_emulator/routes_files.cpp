// Item information, folder pages, download, changes to single items, search and links.
#include "routes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace ZYN::emulator {

namespace {

// Handles calls on single drive items: metadata, paged folder listings, size totals, thumbnails,
// share links, new directories, content download, trash, move, rename, existence checks and name
// search. Each handler first resolves its drive or item through requireDrive or requireItem, which
// return only what liveItem yields for the request's drive. It then asks the Store to read or
// change the item and turns the result into JSON through itemJson, itemReply or success. A
// download either sends the blob directly or, when the download_redirect setting is 1, redirects
// to the storage route. That route needs no token and accepts a request only when it carries a
// signature derived from storage_secret and the item's hash.
Poco::JSON::Object::Ptr capabilities() {
    Poco::JSON::Object::Ptr caps = new Poco::JSON::Object;
    for (const char *key : {"can_read", "can_write", "can_share", "can_rename", "can_delete", "can_move"}) caps->set(key, true);
    return caps;
}

Reply fileInfo(Emulator &emulator, Request &request) {
    const auto it = requireItem(emulator.store(), request, "file");
    if (!it.ok()) return errorReply(it.error());
    return success(itemJson(emulator.store(), it.value()));
}

// Returns one page of dirId's children in the order children gives them. per_page is clamped to
// 1..1000 with default 10, and page is at least 1. With 25 children and per_page 10, page 3 holds
// indexes 20 to 24 and pages is 3. A page past the end has an empty data array but still reports
// the real total.
Reply page(Emulator &emulator, Request &request, int64_t dirId) {
    const int64_t perPage = std::clamp<int64_t>(toInt(request.param("per_page"), 10), 1, 1000);
    const int64_t pageNo = std::max<int64_t>(toInt(request.param("page"), 1), 1);
    // Only the first type[] value is examined. When it is dir, files are dropped before counting,
    // so total and pages describe the filtered list.
    const bool dirsOnly = paramOf(request.query, "type[]") == "dir";
    std::vector<Item> items = emulator.store().children(request.id("drive"), dirId);
    if (dirsOnly) std::erase_if(items, [](const Item &it) { return !it.dir; });
    const int64_t total = static_cast<int64_t>(items.size());
    Poco::JSON::Array::Ptr data = new Poco::JSON::Array;
    for (int64_t i = (pageNo - 1) * perPage; i < std::min(total, pageNo * perPage); ++i)
        data->add(itemJson(emulator.store(), items[static_cast<size_t>(i)]));
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
    body->set("result", "success");
    body->set("data", data);
    body->set("total", total);
    // Ceiling division that never goes below 1, so an empty folder still reports one page.
    body->set("pages", std::max<int64_t>(1, (total + perPage - 1) / perPage));
    body->set("page", pageNo);
    body->set("items_per_page", perPage);
    return jsonReply(body);
}

Reply rootPage(Emulator &emulator, Request &request) {
    const auto drive = requireDrive(emulator.store(), request);
    if (!drive.ok()) return errorReply(drive.error());
    // The root listing pages the drive's rootId through the same code as any folder.
    return page(emulator, request, drive.value().rootId);
}

Reply dirPage(Emulator &emulator, Request &request) {
    const auto dir = requireItem(emulator.store(), request, "file");
    if (!dir.ok()) return errorReply(dir.error());
    // Listing a file is 400 not_a_directory, not an empty page.
    if (!dir.value().dir) return errorReply({400, "not_a_directory", "The item is not a directory", "File"});
    return page(emulator, request, dir.value().id);
}

Reply sizes(Emulator &emulator, Request &request) {
    const auto found = requireItem(emulator.store(), request, "file");
    if (!found.ok()) return errorReply(found.error());
    const Item &it = found.value();
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("id", it.id);
    // treeSize is asked for the item's total together with whatever lies under it.
    data->set("size", emulator.store().treeSize(it.driveId, it.id));
    return success(data);
}

Reply thumbnail(Emulator &emulator, Request &request) {
    const auto it = requireItem(emulator.store(), request, "file");
    if (!it.ok()) return errorReply(it.error());
    // Directories have no thumbnail, and every file gets the same PNG whatever its content.
    if (it.value().dir) return errorReply({404, "object_not_found", "No thumbnail", "File"});
    Reply reply;
    reply.contentType = "image/png";
    reply.body = tinyPng();
    return reply;
}

// The url is the emulator's base address followed by the path the Store returned, and right is
// always public.
Poco::JSON::Object::Ptr linkJson(Emulator &emulator, const std::string &path) {
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("url", emulator.baseUrl() + path);
    data->set("right", "public");
    return data;
}

Reply createLink(Emulator &emulator, Request &request) {
    const auto it = requireItem(emulator.store(), request, "file");
    if (!it.ok()) return errorReply(it.error());
    // Any error from createShareLink is passed through unchanged. On success the path it returned
    // becomes the url.
    const auto link = emulator.store().createShareLink(it.value().driveId, it.value().id);
    if (!link.ok()) return errorReply(link.error());
    return success(linkJson(emulator, link.value()));
}

Reply getLink(Emulator &emulator, Request &request) {
    const auto it = requireItem(emulator.store(), request, "file");
    if (!it.ok()) return errorReply(it.error());
    // Reading a link never creates one. Without an existing link the answer is 404.
    const auto link = emulator.store().shareLink(it.value().driveId, it.value().id);
    if (!link) return errorReply({404, "object_not_found", "No share link", "ShareLink"});
    return success(linkJson(emulator, *link));
}

// The new directory goes into the drive and parent given by the addressed item. Name and color
// come from the JSON body and the caller's user id is passed along. Checks on the name, or on a
// parent that is not a directory, are left to createItem.
Reply makeDirectory(Emulator &emulator, Request &request) {
    const auto parent = requireItem(emulator.store(), request, "file");
    if (!parent.ok()) return errorReply(parent.error());
    const auto body = parseObject(request.body);
    if (!body.ok()) return errorReply(body.error());
    NewItem spec;
    spec.driveId = parent.value().driveId;
    spec.parentId = parent.value().id;
    spec.name = jsonText(body.value(), "name");
    spec.dir = true;
    spec.color = jsonText(body.value(), "color");
    spec.userId = request.userId;
    return itemReply(emulator.store(), emulator.store().createItem(spec));
}

// Signature for the storage route: the first 32 hex characters of SHA-256 over storage_secret,
// drive id, item id and content hash joined by colons. Because the hash is part of it, new content
// changes the signature and earlier redirect addresses stop matching.
std::string storageSignature(Store &store, const Item &item) {
    return sha256Hex(store.setting("storage_secret") + ":" + std::to_string(item.driveId) + ":" + std::to_string(item.id) + ":" +
                     item.hash)
            .substr(0, 32);
}

Reply contentReply(Store &store, const Item &item) {
    Reply reply;
    reply.contentType = item.linkType.empty() ? "application/octet-stream" : item.linkType;
    // An item with no blob gets an empty body with the default status, so zero-byte files are
    // answered without touching disk.
    if (item.blob.empty()) return reply;
    const auto path = store.blobPath(item);
    if (!path.ok()) return errorReply(path.error());
    // The shared_ptr lets the reply keep the stream open after this function returns.
    auto file = std::make_shared<std::ifstream>(path.value(), std::ios::binary);
    if (!*file) return errorReply({404, "object_not_found", "The content is gone", "File"});
    // The size is measured by seeking to the end, then the stream is put back at byte 0 so that
    // reading starts from the beginning.
    file->seekg(0, std::ios::end);
    reply.fileSize = static_cast<int64_t>(file->tellg());
    file->seekg(0);
    reply.file = std::move(file);
    return reply;
}

Reply download(Emulator &emulator, Request &request) {
    const auto found = requireItem(emulator.store(), request, "file");
    if (!found.ok()) return errorReply(found.error());
    const Item &it = found.value();
    if (it.dir) return errorReply({400, "not_a_file", "Directories cannot be downloaded", "File"});
    // Any setting value other than exactly 1 sends the content in this reply.
    if (emulator.store().setting("download_redirect") != "1") return contentReply(emulator.store(), it);
    Reply reply;
    reply.status = 302;
    // The target carries drive, item and signature, for example /storage/7/42?sig= followed by 32
    // hex characters. storage computes the signature again when the request arrives.
    reply.headers.emplace_back("Location", emulator.baseUrl() + "/storage/" + std::to_string(it.driveId) + "/" +
                                                   std::to_string(it.id) + "?sig=" + storageSignature(emulator.store(), it));
    return reply;
}

Reply storage(Emulator &emulator, Request &request) {
    const auto it = emulator.store().liveItem(request.id("drive"), request.id("file"));
    // This route runs without a user token, so the signature check is the only condition on
    // access. An unknown item, a directory and a wrong sig all get the same 404, which does not
    // say which check failed.
    if (!it || it->dir || !constantTimeEqual(request.param("sig"), storageSignature(emulator.store(), *it))) {
        return errorReply({404, "object_not_found", "No such object"});
    }
    return contentReply(emulator.store(), *it);
}

Reply remove(Emulator &emulator, Request &request) {
    const auto found = requireItem(emulator.store(), request, "file");
    if (!found.ok()) return errorReply(found.error());
    // The reply reports status trashed for the id that trashItem returns.
    const auto it = emulator.store().trashItem(found.value().driveId, found.value().id, request.userId);
    if (!it.ok()) return errorReply(it.error());
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("id", it.value().id);
    data->set("status", "trashed");
    return success(data);
}

Reply move(Emulator &emulator, Request &request) {
    const auto it = requireItem(emulator.store(), request, "file");
    if (!it.ok()) return errorReply(it.error());
    // The destination is resolved from the dest capture and must also be live in the request's
    // drive.
    const auto dest = requireItem(emulator.store(), request, "dest");
    if (!dest.ok()) return errorReply(dest.error());
    const std::string conflict = request.param("conflict", "error");
    // Only conflict=error, the default, is accepted. Other policies are refused before the body is
    // parsed.
    if (conflict != "error") return errorReply({400, "validation_failed", "Only conflict=error is supported"});
    const auto body = parseObject(request.body);
    if (!body.ok()) return errorReply(body.error());
    // An optional new name comes from the body alongside the move.
    return itemReply(emulator.store(), emulator.store().moveItem(it.value().driveId, it.value().id, dest.value().id,
                                                                 jsonText(body.value(), "name"), request.userId));
}

Reply rename(Emulator &emulator, Request &request) {
    const auto it = requireItem(emulator.store(), request, "file");
    if (!it.ok()) return errorReply(it.error());
    const auto body = parseObject(request.body);
    if (!body.ok()) return errorReply(body.error());
    // The new name comes from the JSON body, and its checks are left to renameItem.
    return itemReply(emulator.store(), emulator.store().renameItem(it.value().driveId, it.value().id,
                                                                   jsonText(body.value(), "name"), request.userId));
}

Reply exists(Emulator &emulator, Request &request) {
    const auto body = parseObject(request.body);
    if (!body.ok()) return errorReply(body.error());
    // The body must hold an ids array, and a missing one is 400 validation_failed.
    if (!body.value()->getArray("ids")) return errorReply({400, "validation_failed", "The body needs an array ids"});
    const auto ids = jsonIds(body.value(), "ids");
    if (!ids.ok()) return errorReply(ids.error());
    Poco::JSON::Array::Ptr data = new Poco::JSON::Array;
    for (const auto &id : ids.value()) {
        // An id that does not parse is looked up as -1.
        const auto it = emulator.store().liveItem(request.id("drive"), toInt(id, -1));
        Poco::JSON::Object::Ptr o = new Poco::JSON::Object;
        o->set("id", id);
        // true only for a live item whose parent_id is non-zero, so an item with parent 0 counts
        // as absent. The id is echoed back as it was sent.
        o->set("result", it && it->parentId != 0);
        data->add(o);
    }
    return success(data);
}

std::string lowerText(std::string text) {
    // Lower-cases byte by byte. The unsigned char cast keeps tolower defined for bytes above 127.
    for (auto &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

Reply search(Emulator &emulator, Request &request) {
    // Case-insensitive substring search over every item driveItems returns. The name parameter
    // takes precedence over query, and an empty needle matches nothing.
    const std::string needle = lowerText(request.param("name", request.param("query")));
    const int64_t perPage = std::clamp<int64_t>(toInt(request.param("per_page"), 50), 1, 1000);
    const std::string cursor = request.param("cursor");
    // Cursors have the form o followed by an offset. Anything else, including no cursor, starts at
    // 0, and a negative offset is raised to 0.
    const int64_t offset = cursor.starts_with("o") ? std::max<int64_t>(toInt(cursor.substr(1), 0), 0) : 0;
    std::vector<std::pair<int, Item>> hits;
    const auto drive = requireDrive(emulator.store(), request);
    if (!drive.ok()) return errorReply(drive.error());
    for (auto &it : emulator.store().driveItems(drive.value().id)) {
        const std::string name = lowerText(it.name);
        if (needle.empty() || name.find(needle) == std::string::npos) continue;
        // Rank 0 is an exact name, 1 a prefix and 2 a match elsewhere. For the needle doc, doc
        // comes before docs, which comes before my doc.
        hits.emplace_back(name == needle ? 0 : name.starts_with(needle) ? 1 : 2, std::move(it));
    }
    std::stable_sort(hits.begin(), hits.end(), [](const auto &a, const auto &b) {
        // Within one rank, items are ordered by the byte order of the name as stored, not the
        // lower-cased one.
        return a.first != b.first ? a.first < b.first : a.second.name < b.second.name;
    });
    Poco::JSON::Array::Ptr data = new Poco::JSON::Array;
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(hits.size()), offset + perPage);
    for (int64_t i = offset; i < end; ++i) data->add(itemJson(emulator.store(), hits[static_cast<size_t>(i)].second));
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
    body->set("result", "success");
    body->set("data", data);
    body->set("has_more", end < static_cast<int64_t>(hits.size()));
    // The next cursor is o followed by the end index, for example o50 after a first page of 50,
    // and an empty string marks the last page. An offset past the end gives no data and has_more
    // false.
    body->set("cursor", end < static_cast<int64_t>(hits.size()) ? "o" + std::to_string(end) : std::string());
    return jsonReply(body);
}

} // namespace

// Converts an item into the JSON shape every file route shares. created_at is also sent as
// added_at. Files add size, a hash prefixed with xxh3:, and a MIME type that falls back to
// application/octet-stream. Links get symbolic_link, with a fixed value when the stored target is
// empty. status is locked or empty, and capabilities grant every action.
Poco::JSON::Object::Ptr itemJson(Store &store, const Item &item) {
    Poco::JSON::Object::Ptr o = new Poco::JSON::Object;
    o->set("id", item.id);
    o->set("name", item.name);
    o->set("type", item.dir ? "dir" : "file");
    o->set("parent_id", item.parentId);
    o->set("drive_id", item.driveId);
    o->set("path", store.path(item.driveId, item.id));
    o->set("created_at", item.createdAt);
    o->set("added_at", item.createdAt);
    o->set("last_modified_at", item.modifiedAt);
    o->set("last_modified_by", item.lastModifiedBy);
    if (!item.dir) {
        o->set("size", item.size);
        o->set("hash", "xxh3:" + item.hash);
        o->set("mime_type", item.linkType.empty() ? "application/octet-stream" : item.linkType);
    }
    if (item.isLink()) o->set("symbolic_link", item.symlink.empty() ? "%02%03" : item.symlink);
    if (!item.color.empty()) o->set("color", item.color);
    o->set("status", item.locked ? "locked" : "");
    o->set("capabilities", capabilities());
    return o;
}

// Common ending for handlers that return a Store result: errors pass through unchanged, and
// success wraps the item's JSON.
Reply itemReply(Store &store, const ApiResult<Item> &item) {
    if (!item.ok()) return errorReply(item.error());
    return success(itemJson(store, item.value()));
}

// capture names the path segment that holds the id, such as file or dest.
ApiResult<Item> requireItem(Store &store, const Request &request, const std::string &capture) {
    return requireItemId(store, request, request.id(capture));
}

ApiResult<Item> requireItemId(Store &store, const Request &request, int64_t id) {
    const auto it = store.liveItem(request.id("drive"), id);
    // Anything liveItem does not return for the request's drive is 404 object_not_found.
    if (!it) return ApiError{404, "object_not_found", "No such item", "File"};
    return *it;
}

void addFileRoutes(Emulator &emulator) {
    // Wraps a plain handler into a route lambda. Because emulator is captured by reference, it
    // must outlive the routes.
    const auto on = [&emulator](Reply (*fn)(Emulator &, Request &)) {
        return [&emulator, fn](Request &request) { return fn(emulator, request); };
    };
    const std::string files = "#v/drive/#drive/files";
    emulator.add(makeRoute("search", "GET", files + "/search/default", Auth::User, on(search)));
    emulator.add(makeRoute("exists", "POST", files + "/exists", Auth::User, on(exists)));
    emulator.add(makeRoute("file_list", "GET", files, Auth::User, on(rootPage)));
    emulator.add(makeRoute("file_info", "GET", files + "/#file", Auth::User, on(fileInfo)));
    emulator.add(makeRoute("delete", "DELETE", files + "/#file", Auth::User, on(remove)));
    emulator.add(makeRoute("file_list", "GET", files + "/#file/files", Auth::User, on(dirPage)));
    emulator.add(makeRoute("sizes", "GET", files + "/#file/sizes", Auth::User, on(sizes)));
    emulator.add(makeRoute("thumbnail", "GET", files + "/#file/thumbnail", Auth::User, on(thumbnail), Body::Other));
    emulator.add(makeRoute("link_create", "POST", files + "/#file/link", Auth::User, on(createLink)));
    emulator.add(makeRoute("link_get", "GET", files + "/#file/link", Auth::User, on(getLink)));
    emulator.add(makeRoute("mkdir", "POST", files + "/#file/directory", Auth::User, on(makeDirectory)));
    emulator.add(makeRoute("download", "GET|HEAD", files + "/#file/download", Auth::User, on(download), Body::Other));
    emulator.add(makeRoute("move", "POST", files + "/#file/move/#dest", Auth::User, on(move)));
    emulator.add(makeRoute("rename", "POST", files + "/#file/rename", Auth::User, on(rename)));
    // storage is the only route here without a user token. The download redirect sends clients to
    // it, and the signature takes the place of the token.
    emulator.add(makeRoute("storage", "GET|HEAD", "storage/#drive/#file", Auth::None, on(storage), Body::Other));
}

} // namespace ZYN::emulator
