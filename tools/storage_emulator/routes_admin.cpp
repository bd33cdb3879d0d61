// Test control: users, drives and tokens; remote changes made "by another device"; faults; request records.
#include "routes.h"

#include <Poco/JSON/Parser.h>

namespace ZYN::emulator {

namespace {

using Obj = Poco::JSON::Object::Ptr;

// A new empty JSON object, held by Poco's reference-counted pointer.
Obj obj() {
    return new Poco::JSON::Object;
}

// Every admin success reply goes through this wrapper over success.
Reply ok(const Poco::Dynamic::Var &data) {
    return success(data);
}

// Shared by setup and createTokens, so both replies carry the same four token fields.
Obj tokensJson(const Tokens &tokens) {
    Obj o = obj();
    o->set("access_token", tokens.access);
    o->set("refresh_token", tokens.refresh);
    o->set("expires_in", tokens.expiresIn);
    o->set("user_id", tokens.userId);
    return o;
}

// content_base64 takes precedence over content when both are present, which lets tests send
// arbitrary bytes. With neither field, the fallback is returned; createItem uses this so a link's
// content defaults to its target.
std::string contentOf(const Obj &body, const std::string &fallback = {}) {
    if (body->has("content_base64")) return base64Decode(jsonText(body, "content_base64"));
    return jsonText(body, "content", fallback);
}

// Changes made here are attributed to a member of the drive unless the caller names a user.
int64_t actor(Emulator &emulator, const Obj &body, int64_t driveId) {
    // An explicit user_id wins, even when it is 0.
    if (body->has("user_id")) return jsonInt(body, "user_id");
    const auto members = emulator.store().driveMembers(driveId);
    // Otherwise the first member returned by driveMembers is used, and a drive with no members
    // gives 0.
    return members.empty() ? 0 : members.front();
}

// Item ids are numbered per drive, so an item is named by its drive (drive_id in the query or the body) and
// its id. Without a drive the id must belong to a single drive: tests of one drive need not name it.
ApiResult<ItemKey> itemKey(Emulator &emulator, const Request &request, const Obj &body, int64_t id) {
    // The query's drive_id is tried first, then the body's; a value of 0 counts as "no drive
    // named". Example: item id 5 with no drive_id that exists in drives 2 and 7 gives 400, while
    // id 5 that exists only in drive 2 gives the key {2, 5}.
    int64_t driveId = toInt(request.param("drive_id"), 0);
    // body is a null Obj for routes without a JSON body (rawContent, getItem, itemContent), so it
    // is read only when set.
    if (!driveId && !body.isNull()) driveId = jsonInt(body, "drive_id");
    // A named drive is used as is. Whether the item exists there is left to the store call that
    // follows.
    if (driveId) return ItemKey{driveId, id};
    const auto drives = emulator.store().drivesWithItem(id);
    if (drives.empty()) return ApiError{404, "object_not_found", "No such item", "File"};
    if (drives.size() > 1) return ApiError{400, "validation_failed", "Several drives have this item id: give drive_id", "File"};
    return ItemKey{drives.front(), id};
}

Reply createUser(Emulator &emulator, Request &request, const Obj &body) {
    const std::string email = jsonText(body, "email");
    // email is the only required field. Any refusal from createUser comes back as the store's
    // error.
    if (email.empty()) return errorReply({400, "validation_failed", "email is required"});
    const auto id = emulator.store().createUser(email, jsonText(body, "display_name"), jsonText(body, "password"),
                                                jsonText(body, "app_password"), jsonInt(body, "is_staff") != 0);
    if (!id.ok()) return errorReply(id.error());
    Obj o = obj();
    o->set("id", id.value());
    return ok(o);
}

Reply createAccount(Emulator &emulator, Request &, const Obj &body) {
    Obj o = obj();
    // The name defaults to "Account", and the reply carries only the new id.
    o->set("id", emulator.store().createAccount(jsonText(body, "name", "Account")));
    return ok(o);
}

Obj driveJson(const Drive &drive) {
    Obj o = obj();
    o->set("id", drive.id);
    o->set("root_id", drive.rootId);
    o->set("account_id", drive.accountId);
    o->set("name", drive.name);
    return o;
}

Reply createDrive(Emulator &emulator, Request &request, const Obj &body) {
    const std::string name = jsonText(body, "name", "Drive");
    int64_t account = jsonInt(body, "account_id");
    // Without account_id (or with 0), a new account named after the drive is created; for example,
    // the name Photos gives the account "Photos account".
    if (!account) account = emulator.store().createAccount(name + " account");
    const Drive d = emulator.store().createDrive(name, account, jsonInt(body, "quota"), jsonText(body, "color"));
    // A user is linked only when user_id is present, and the role defaults to admin here but to
    // user in addDriveUser.
    if (body->has("user_id")) emulator.store().addDriveUser(d.id, jsonInt(body, "user_id"), jsonText(body, "role", "admin"));
    return ok(driveJson(d));
}

Reply addDriveUser(Emulator &emulator, Request &request, const Obj &body) {
    // Both the drive from the #drive capture and the user from the body must exist before the link
    // is made.
    if (!emulator.store().drive(request.id("drive")) || !emulator.store().user(jsonInt(body, "user_id")))
        return errorReply({404, "object_not_found", "No such drive or user"});
    emulator.store().addDriveUser(request.id("drive"), jsonInt(body, "user_id"), jsonText(body, "role", "user"));
    return ok(true);
}

// One call that gives a test a ready user. It creates the user (the email has a default), a new
// account and drive named after drive_name, links the user as admin and issues tokens with
// expires_in defaulting to 7200. The reply adds drive_id, root_id and account_id to the token
// fields.
Reply setup(Emulator &emulator, Request &request, const Obj &body) {
    const std::string email = jsonText(body, "email", "user@example.test");
    const auto created = emulator.store().createUser(email, jsonText(body, "display_name"), jsonText(body, "password"),
                                                     jsonText(body, "app_password"), false);
    if (!created.ok()) return errorReply(created.error());
    const int64_t user = created.value();
    const std::string name = jsonText(body, "drive_name", "My Drive");
    const Drive d =
            emulator.store().createDrive(name, emulator.store().createAccount(name + " account"), jsonInt(body, "quota"), "");
    emulator.store().addDriveUser(d.id, user, "admin");
    Obj o = tokensJson(emulator.store().issueTokens(user, jsonInt(body, "expires_in", 7200)));
    o->set("drive_id", d.id);
    o->set("root_id", d.rootId);
    o->set("account_id", d.accountId);
    return ok(o);
}

// Drive flags shown by the drive call: maintenance time and lock.
Reply driveState(Emulator &emulator, Request &request, const Obj &body) {
    const auto d = emulator.store().drive(request.id("drive"));
    if (!d) return errorReply({404, "object_not_found", "No such drive", "Drive"});
    // Only flags present in the body are changed. Turning maintenance on stores maintenance_at, or
    // nowSeconds() when it is absent. Turning it off stores an empty string, which driveInfo reads
    // as not in maintenance.
    if (body->has("in_maintenance")) {
        const bool on = body->getValue<bool>("in_maintenance");
        emulator.store().setSetting("drive_maintenance_at:" + std::to_string(d->id),
                                    on ? std::to_string(jsonInt(body, "maintenance_at", nowSeconds())) : "");
    }
    if (body->has("is_locked")) emulator.store().setDriveLocked(d->id, body->getValue<bool>("is_locked"));
    return ok(true);
}

Reply createTokens(Emulator &emulator, Request &request, const Obj &body) {
    // The user must exist. expires_in defaults to 7200, as in setup.
    if (!emulator.store().user(jsonInt(body, "user_id"))) return errorReply({404, "object_not_found", "No such user"});
    return ok(tokensJson(emulator.store().issueTokens(jsonInt(body, "user_id"), jsonInt(body, "expires_in", 7200))));
}

Reply expireTokens(Emulator &emulator, Request &, const Obj &body) {
    Obj o = obj();
    // The reply holds whatever expireAccessTokens returns for the user; revokeTokens below does
    // the same with revokeRefreshTokens.
    o->set("expired", emulator.store().expireAccessTokens(jsonInt(body, "user_id")));
    return ok(o);
}

Reply revokeTokens(Emulator &emulator, Request &, const Obj &body) {
    Obj o = obj();
    o->set("revoked", emulator.store().revokeRefreshTokens(jsonInt(body, "user_id")));
    return ok(o);
}

// The client's item JSON from itemJson, plus the lock flag, which only these admin replies
// include.
Obj adminItem(Emulator &emulator, const Item &item) {
    Obj o = itemJson(emulator.store(), item);
    o->set("locked", item.locked);
    return o;
}

// The item after a change, or the error that refused it.
Reply adminItemReply(Emulator &emulator, const ApiResult<Item> &it) {
    if (!it.ok()) return errorReply(it.error());
    return ok(adminItem(emulator, it.value()));
}

Reply tree(Emulator &emulator, Request &request) {
    // Every item that driveItems returns for the drive, in the store's order, each with its lock
    // flag.
    if (!emulator.store().drive(request.id("drive"))) return errorReply({404, "object_not_found", "No such drive", "Drive"});
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (const auto &it : emulator.store().driveItems(request.id("drive"))) list->add(adminItem(emulator, it));
    return ok(list);
}

Reply resolve(Emulator &emulator, Request &request) {
    // The path comes from the path query parameter and is resolved within the drive from the
    // #drive capture. A miss is reported as a 404 for File.
    const auto it = emulator.store().resolvePath(request.id("drive"), request.param("path"));
    if (!it) return errorReply({404, "object_not_found", "No item at this path", "File"});
    return ok(adminItem(emulator, *it));
}

Reply createItem(Emulator &emulator, Request &request, const Obj &body) {
    // parent_id names the parent, and itemKey finds its drive, so the new item always lands in the
    // parent's drive.
    const auto parent = itemKey(emulator, request, body, jsonInt(body, "parent_id"));
    if (!parent.ok()) return errorReply(parent.error());
    NewItem spec;
    spec.driveId = parent.value().driveId;
    spec.parentId = parent.value().id;
    spec.name = jsonText(body, "name");
    // Any type other than "dir" makes a file.
    spec.dir = jsonText(body, "type", "file") == "dir";
    spec.symlink = jsonText(body, "symbolic_link");
    spec.content = contentOf(body, spec.symlink); // a link's bytes are its target, as a download gives them
    // Missing created_at and last_modified_at come through as 0.
    spec.createdAt = jsonInt(body, "created_at");
    spec.modifiedAt = jsonInt(body, "last_modified_at");
    // An item with a symbolic_link target gets the link type inode/symlink unless link_type is
    // given; other items default to an empty link type.
    spec.linkType = jsonText(body, "link_type", spec.symlink.empty() ? "" : "inode/symlink");
    spec.userId = actor(emulator, body, spec.driveId);
    return adminItemReply(emulator, emulator.store().createItem(spec));
}

Reply editItem(Emulator &emulator, Request &request, const Obj &body) {
    const auto key = itemKey(emulator, request, body, request.id("item"));
    if (!key.ok()) return errorReply(key.error());
    // Only live items can be edited; item below would also find trashed ones.
    const auto it = emulator.store().liveItem(key.value().driveId, key.value().id);
    if (!it) return errorReply({404, "object_not_found", "No such item", "File"});
    // The new content is written as a blob before the item is touched, so a write error leaves the
    // item unchanged.
    const auto blob = emulator.store().writeBlob(contentOf(body));
    if (!blob.ok()) return errorReply(blob.error());
    return adminItemReply(emulator,
                          emulator.store().updateContent(it->driveId, it->id, blob.value(), jsonInt(body, "last_modified_at"), 0,
                                                         actor(emulator, body, it->driveId), it->symlink, it->linkType));
}

// The content of a file as raw bytes, of any size: streamed to disk, never held whole.
Reply rawContent(Emulator &emulator, Request &request) {
    // The content must arrive as a stream; bodyLength is handed to writeBlob together with it.
    // Because the body is the content, the drive, modification time and author come from query
    // parameters instead of JSON.
    if (!request.bodyStream) return errorReply({400, "validation_failed", "The content must come as the request body"});
    const auto key = itemKey(emulator, request, Obj(), request.id("item"));
    if (!key.ok()) return errorReply(key.error());
    const auto it = emulator.store().liveItem(key.value().driveId, key.value().id);
    // Directories are refused with the same 404 as a missing file.
    if (!it || it->dir) return errorReply({404, "object_not_found", "No such file", "File"});
    const auto blob = emulator.store().writeBlob(*request.bodyStream, request.bodyLength);
    if (!blob.ok()) return errorReply(blob.error());
    const int64_t modifiedAt = toInt(request.param("last_modified_at"), 0);
    const auto members = emulator.store().driveMembers(it->driveId);
    // user_id from the query, else the first drive member, else 0: the same fallback that actor
    // applies to JSON bodies.
    const int64_t user = toInt(request.param("user_id"), members.empty() ? 0 : members.front());
    return adminItemReply(emulator, emulator.store().updateContent(it->driveId, it->id, blob.value(), modifiedAt, 0, user,
                                                                   it->symlink, it->linkType));
}

Reply moveItem(Emulator &emulator, Request &request, const Obj &body) {
    const auto key = itemKey(emulator, request, body, request.id("item"));
    if (!key.ok()) return errorReply(key.error());
    const auto [driveId, id] = key.value();
    // parent_id and name are read from the body and passed to the store as they are.
    return adminItemReply(emulator, emulator.store().moveItem(driveId, id, jsonInt(body, "parent_id"), jsonText(body, "name"),
                                                              actor(emulator, body, driveId)));
}

Reply renameItem(Emulator &emulator, Request &request, const Obj &body) {
    const auto key = itemKey(emulator, request, body, request.id("item"));
    if (!key.ok()) return errorReply(key.error());
    const auto [driveId, id] = key.value();
    return adminItemReply(emulator,
                          emulator.store().renameItem(driveId, id, jsonText(body, "name"), actor(emulator, body, driveId)));
}

Reply trashItem(Emulator &emulator, Request &request, const Obj &body) {
    const auto key = itemKey(emulator, request, body, request.id("item"));
    if (!key.ok()) return errorReply(key.error());
    const auto [driveId, id] = key.value();
    return adminItemReply(emulator, emulator.store().trashItem(driveId, id, actor(emulator, body, driveId)));
}

Reply restoreItem(Emulator &emulator, Request &request, const Obj &body) {
    const auto key = itemKey(emulator, request, body, request.id("item"));
    if (!key.ok()) return errorReply(key.error());
    const auto [driveId, id] = key.value();
    return adminItemReply(emulator, emulator.store().restoreItem(driveId, id, actor(emulator, body, driveId)));
}

Reply lockItem(Emulator &emulator, Request &request, const Obj &body) {
    const auto key = itemKey(emulator, request, body, request.id("item"));
    if (!key.ok()) return errorReply(key.error());
    // locked defaults to 1, so a body without it locks the item and locked: 0 unlocks it. The
    // reply is just true.
    const bool lock = jsonInt(body, "locked", 1) != 0;
    if (const auto locked = emulator.store().setLocked(key.value().driveId, key.value().id, lock); !locked.ok()) {
        return errorReply(locked.error());
    }
    return ok(true);
}

Reply getItem(Emulator &emulator, Request &request) {
    const auto key = itemKey(emulator, request, Obj(), request.id("item"));
    if (!key.ok()) return errorReply(key.error());
    // item is used rather than liveItem so trashed items are still found. trashed below is true
    // when liveItem no longer returns the item.
    const auto it = emulator.store().item(key.value().driveId, key.value().id);
    if (!it) return errorReply({404, "object_not_found", "No such item", "File"});
    Obj o = adminItem(emulator, *it);
    o->set("trashed", !emulator.store().liveItem(it->driveId, it->id).has_value());
    return ok(o);
}

// This also reads trashed files, since it uses item. Directories give 404, and the bytes are
// returned raw as application/octet-stream instead of JSON.
Reply itemContent(Emulator &emulator, Request &request) {
    const auto key = itemKey(emulator, request, Obj(), request.id("item"));
    if (!key.ok()) return errorReply(key.error());
    const auto it = emulator.store().item(key.value().driveId, key.value().id);
    if (!it || it->dir) return errorReply({404, "object_not_found", "No such file", "File"});
    auto content = emulator.store().content(*it);
    if (!content.ok()) return errorReply(content.error());
    Reply reply;
    reply.contentType = "application/octet-stream";
    reply.body = std::move(content).value();
    return reply;
}

Reply addFault(Emulator &emulator, Request &, const Obj &body) {
    // The fault set parses the body itself and may refuse it. The id in the reply is the one that
    // removeFault takes.
    const auto id = emulator.faults().add(body);
    if (!id.ok()) return errorReply(id.error());
    Obj o = obj();
    o->set("id", id.value());
    return ok(o);
}

Reply listFaults(Emulator &emulator, Request &) {
    return ok(emulator.faults().list());
}

Reply clearFaults(Emulator &emulator, Request &) {
    emulator.faults().clear();
    return ok(true);
}

Reply removeFault(Emulator &emulator, Request &request) {
    // 404 when remove reports that no fault has that id.
    if (!emulator.faults().remove(request.id("fault"))) return errorReply({404, "object_not_found", "No such fault"});
    return ok(true);
}

Reply requests(Emulator &emulator, Request &request) {
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    // The route query parameter narrows the records to one route; each record gives its sequence
    // number, status, duration and fault flag.
    for (const auto &rec : emulator.records(request.param("route"))) {
        Obj o = obj();
        o->set("seq", rec.seq);
        o->set("route", rec.route);
        o->set("method", rec.method);
        o->set("path", rec.path);
        o->set("status", rec.status);
        o->set("millis", rec.millis);
        o->set("fault", rec.fault);
        list->add(o);
    }
    return ok(list);
}

Reply clearRequests(Emulator &emulator, Request &) {
    emulator.clearRecords();
    return ok(true);
}

Reply stats(Emulator &emulator, Request &) {
    Obj o = obj();
    // pending_longpolls is the number of waits the store currently holds open.
    o->set("pending_longpolls", emulator.store().pendingWaits());
    o->set("last_seq", emulator.store().lastSeq(0));
    return ok(o);
}

Reply config(Emulator &emulator, Request &request, const Obj &body) {
    // Only keys present in the body are stored, each as a text setting: the lifetime as decimal
    // text, download_redirect as "1" or "0", client_id as given and app_versions as serialized
    // JSON.
    if (body->has("access_token_lifetime"))
        emulator.store().setSetting("access_token_lifetime", std::to_string(jsonInt(body, "access_token_lifetime")));
    if (body->has("download_redirect"))
        emulator.store().setSetting("download_redirect", body->getValue<bool>("download_redirect") ? "1" : "0");
    if (body->has("client_id")) emulator.store().setSetting("client_id", jsonText(body, "client_id"));
    if (body->has("app_versions")) emulator.store().setSetting("app_versions", toJson(body->get("app_versions")));
    return ok(true);
}

Reply logs(Emulator &emulator, Request &) {
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    // Each stored log upload as its name and size; logContent returns the bytes.
    for (const auto &[name, size] : emulator.store().logUploads()) {
        Obj o = obj();
        o->set("name", name);
        o->set("size", size);
        list->add(o);
    }
    return ok(list);
}

Reply logContent(Emulator &emulator, Request &request) {
    // The :name capture picks the upload. Its content is base64-encoded so binary logs fit in a
    // JSON reply.
    const auto content = emulator.store().logUploadContent(request.capture("name"));
    if (!content.ok()) return errorReply(content.error());
    Obj o = obj();
    o->set("name", request.capture("name"));
    o->set("content_base64", base64Encode(content.value()));
    return ok(o);
}

Reply putDownload(Emulator &emulator, Request &request) {
    // The store turns the name into a file path and may refuse it. The raw request body is then
    // written there with writeFileAtomic.
    const auto file = emulator.store().downloadPath(request.capture("name"));
    if (!file.ok()) return errorReply(file.error());
    writeFileAtomic(file.value(), request.body);
    return ok(true);
}

} // namespace

void addAdminRoutes(Emulator &emulator) {
    // Every admin route is named "admin", lives under admin/ and requires Auth::Admin. admin
    // registers handlers that read no parsed body, and adminJson registers those that do.
    const auto admin = [&emulator](const char *method, const std::string &pattern, Reply (*fn)(Emulator &, Request &)) {
        emulator.add(makeRoute("admin", method, "admin/" + pattern, Auth::Admin,
                               [&emulator, fn](Request &request) { return fn(emulator, request); }));
    };
    // A handler of a JSON body gets it parsed; a body that is not a JSON object is refused before it runs.
    const auto adminJson = [&emulator](const char *method, const std::string &pattern,
                                       Reply (*fn)(Emulator &, Request &, const Obj &)) {
        emulator.add(makeRoute("admin", method, "admin/" + pattern, Auth::Admin, [&emulator, fn](Request &request) {
            const auto body = parseObject(request.body);
            if (!body.ok()) return errorReply(body.error());
            return fn(emulator, request, body.value());
        }));
    };
    // health is the only inline handler; it answers true once the emulator is serving admin
    // routes.
    admin("GET", "health", [](Emulator &, Request &) { return ok(true); });
    adminJson("POST", "setup", setup);
    adminJson("POST", "users", createUser);
    adminJson("POST", "accounts", createAccount);
    adminJson("POST", "drives", createDrive);
    adminJson("POST", "drives/#drive/users", addDriveUser);
    admin("GET", "drives/#drive/tree", tree);
    adminJson("POST", "drives/#drive/state", driveState);
    admin("GET", "drives/#drive/resolve", resolve);
    adminJson("POST", "tokens", createTokens);
    adminJson("POST", "tokens/expire", expireTokens);
    adminJson("POST", "tokens/revoke", revokeTokens);
    adminJson("POST", "items", createItem);
    admin("GET", "items/#item", getItem);
    adminJson("DELETE", "items/#item", trashItem);
    admin("GET", "items/#item/content", itemContent);
    adminJson("PUT", "items/#item/content", editItem);
    // raw is registered with admin, not adminJson, because its body is file content rather than
    // JSON.
    admin("PUT", "items/#item/raw", rawContent);
    adminJson("POST", "items/#item/move", moveItem);
    adminJson("POST", "items/#item/rename", renameItem);
    adminJson("POST", "items/#item/lock", lockItem);
    adminJson("POST", "items/#item/restore", restoreItem);
    adminJson("POST", "faults", addFault);
    admin("GET", "faults", listFaults);
    admin("DELETE", "faults", clearFaults);
    admin("DELETE", "faults/#fault", removeFault);
    admin("GET", "requests", requests);
    admin("DELETE", "requests", clearRequests);
    admin("GET", "stats", stats);
    adminJson("POST", "config", config);
    admin("GET", "logs", logs);
    // Patterns starting with # are read with request.id, while :name captures are read as text
    // with request.capture.
    admin("GET", "logs/:name", logContent);
    admin("PUT", "downloads/:name", putDownload);
}

} // namespace ZYN::emulator
