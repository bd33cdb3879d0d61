// Test control: users, drives and tokens; remote changes made "by another device"; faults; request records.
#include "routes.h"

#include <Poco/JSON/Parser.h>

namespace ZYN::emulator {

namespace {

using Obj = Poco::JSON::Object::Ptr;

Obj obj() { return new Poco::JSON::Object; }

Reply ok(const Poco::Dynamic::Var &data) { return success(data); }

Obj tokensJson(const Tokens &t) {
    Obj o = obj();
    o->set("access_token", t.access);
    o->set("refresh_token", t.refresh);
    o->set("expires_in", t.expiresIn);
    o->set("user_id", t.userId);
    return o;
}

std::string contentOf(const Obj &body, const std::string &fallback = {}) {
    if (body->has("content_base64")) return base64Decode(jsonText(body, "content_base64"));
    return jsonText(body, "content", fallback);
}

// Changes made here are attributed to a member of the drive unless the caller names a user.
int64_t actor(Emulator &e, const Obj &body, int64_t itemId) {
    if (body->has("user_id")) return jsonInt(body, "user_id");
    const auto it = e.store().item(itemId);
    const auto members = it ? e.store().driveMembers(it->driveId) : std::vector<int64_t>{};
    return members.empty() ? 0 : members.front();
}

Reply createUser(Emulator &e, Request &r) {
    const auto b = parseObject(r.body);
    const std::string email = jsonText(b, "email");
    if (email.empty()) throw ApiError(400, "validation_failed", "email is required");
    Obj o = obj();
    o->set("id", e.store().createUser(email, jsonText(b, "display_name"), jsonText(b, "password"),
                                      jsonText(b, "app_password"), jsonInt(b, "is_staff") != 0));
    return ok(o);
}

Reply createAccount(Emulator &e, Request &r) {
    Obj o = obj();
    o->set("id", e.store().createAccount(jsonText(parseObject(r.body), "name", "Account")));
    return ok(o);
}

Obj driveJson(const Drive &d) {
    Obj o = obj();
    o->set("id", d.id);
    o->set("root_id", d.rootId);
    o->set("account_id", d.accountId);
    o->set("name", d.name);
    return o;
}

Reply createDrive(Emulator &e, Request &r) {
    const auto b = parseObject(r.body);
    const std::string name = jsonText(b, "name", "Drive");
    int64_t account = jsonInt(b, "account_id");
    if (!account) account = e.store().createAccount(name + " account");
    const Drive d = e.store().createDrive(name, account, jsonInt(b, "quota"), jsonText(b, "color"));
    if (b->has("user_id")) e.store().addDriveUser(d.id, jsonInt(b, "user_id"), jsonText(b, "role", "admin"));
    return ok(driveJson(d));
}

Reply addDriveUser(Emulator &e, Request &r) {
    const auto b = parseObject(r.body);
    if (!e.store().drive(r.id("drive")) || !e.store().user(jsonInt(b, "user_id")))
        throw ApiError(404, "object_not_found", "No such drive or user");
    e.store().addDriveUser(r.id("drive"), jsonInt(b, "user_id"), jsonText(b, "role", "user"));
    return ok(true);
}

Reply setup(Emulator &e, Request &r) {
    const auto b = parseObject(r.body);
    const std::string email = jsonText(b, "email", "user@example.test");
    const int64_t user = e.store().createUser(email, jsonText(b, "display_name"), jsonText(b, "password"),
                                              jsonText(b, "app_password"), false);
    const std::string name = jsonText(b, "drive_name", "My Drive");
    const Drive d = e.store().createDrive(name, e.store().createAccount(name + " account"), jsonInt(b, "quota"), "");
    e.store().addDriveUser(d.id, user, "admin");
    Obj o = tokensJson(e.store().issueTokens(user, jsonInt(b, "expires_in", 7200)));
    o->set("drive_id", d.id);
    o->set("root_id", d.rootId);
    o->set("account_id", d.accountId);
    return ok(o);
}

// Drive flags shown by the drive call: maintenance time and lock.
Reply driveState(Emulator &e, Request &r) {
    const auto b = parseObject(r.body);
    const auto d = e.store().drive(r.id("drive"));
    if (!d) throw ApiError(404, "object_not_found", "No such drive", "Drive");
    if (b->has("in_maintenance")) {
        const bool on = b->getValue<bool>("in_maintenance");
        e.store().setSetting("drive_maintenance_at:" + std::to_string(d->id),
                             on ? std::to_string(jsonInt(b, "maintenance_at", nowSeconds())) : "");
    }
    if (b->has("is_locked")) e.store().setDriveLocked(d->id, b->getValue<bool>("is_locked"));
    return ok(true);
}

Reply createTokens(Emulator &e, Request &r) {
    const auto b = parseObject(r.body);
    if (!e.store().user(jsonInt(b, "user_id"))) throw ApiError(404, "object_not_found", "No such user");
    return ok(tokensJson(e.store().issueTokens(jsonInt(b, "user_id"), jsonInt(b, "expires_in", 7200))));
}

Reply expireTokens(Emulator &e, Request &r) {
    Obj o = obj();
    o->set("expired", e.store().expireAccessTokens(jsonInt(parseObject(r.body), "user_id")));
    return ok(o);
}

Reply revokeTokens(Emulator &e, Request &r) {
    Obj o = obj();
    o->set("revoked", e.store().revokeRefreshTokens(jsonInt(parseObject(r.body), "user_id")));
    return ok(o);
}

Obj adminItem(Emulator &e, const Item &it) {
    Obj o = itemJson(e.store(), it);
    o->set("locked", it.locked);
    return o;
}

Reply tree(Emulator &e, Request &r) {
    if (!e.store().drive(r.id("drive"))) throw ApiError(404, "object_not_found", "No such drive", "Drive");
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (const auto &it : e.store().driveItems(r.id("drive"))) list->add(adminItem(e, it));
    return ok(list);
}

Reply resolve(Emulator &e, Request &r) {
    const auto it = e.store().resolvePath(r.id("drive"), r.param("path"));
    if (!it) throw ApiError(404, "object_not_found", "No item at this path", "File");
    return ok(adminItem(e, *it));
}

Reply createItem(Emulator &e, Request &r) {
    const auto b = parseObject(r.body);
    NewItem spec;
    spec.parentId = jsonInt(b, "parent_id");
    spec.name = jsonText(b, "name");
    spec.dir = jsonText(b, "type", "file") == "dir";
    spec.symlink = jsonText(b, "symbolic_link");
    spec.content = contentOf(b, spec.symlink); // a link's bytes are its target, as a download gives them
    spec.createdAt = jsonInt(b, "created_at");
    spec.modifiedAt = jsonInt(b, "last_modified_at");
    spec.linkType = jsonText(b, "link_type", spec.symlink.empty() ? "" : "inode/symlink");
    spec.userId = actor(e, b, spec.parentId);
    return ok(adminItem(e, e.store().createItem(spec)));
}

Reply editItem(Emulator &e, Request &r) {
    const auto b = parseObject(r.body);
    const auto it = e.store().liveItem(r.id("item"));
    if (!it) throw ApiError(404, "object_not_found", "No such item", "File");
    return ok(adminItem(e, e.store().updateContent(it->id, e.store().writeBlob(contentOf(b)), jsonInt(b, "last_modified_at"), 0,
                                                   actor(e, b, it->id), it->symlink, it->linkType)));
}

Reply moveItem(Emulator &e, Request &r) {
    const auto b = parseObject(r.body);
    return ok(adminItem(e, e.store().moveItem(r.id("item"), jsonInt(b, "parent_id"), jsonText(b, "name"),
                                              actor(e, b, r.id("item")))));
}

Reply renameItem(Emulator &e, Request &r) {
    const auto b = parseObject(r.body);
    return ok(adminItem(e, e.store().renameItem(r.id("item"), jsonText(b, "name"), actor(e, b, r.id("item")))));
}

Reply trashItem(Emulator &e, Request &r) {
    const auto b = parseObject(r.body);
    return ok(adminItem(e, e.store().trashItem(r.id("item"), actor(e, b, r.id("item")))));
}

Reply restoreItem(Emulator &e, Request &r) {
    const auto b = parseObject(r.body);
    return ok(adminItem(e, e.store().restoreItem(r.id("item"), actor(e, b, r.id("item")))));
}

Reply lockItem(Emulator &e, Request &r) {
    e.store().setLocked(r.id("item"), jsonInt(parseObject(r.body), "locked", 1) != 0);
    return ok(true);
}

Reply getItem(Emulator &e, Request &r) {
    const auto it = e.store().item(r.id("item"));
    if (!it) throw ApiError(404, "object_not_found", "No such item", "File");
    Obj o = adminItem(e, *it);
    o->set("trashed", !e.store().liveItem(it->id).has_value());
    return ok(o);
}

Reply itemContent(Emulator &e, Request &r) {
    const auto it = e.store().item(r.id("item"));
    if (!it || it->dir) throw ApiError(404, "object_not_found", "No such file", "File");
    Reply reply;
    reply.contentType = "application/octet-stream";
    reply.body = e.store().content(*it);
    return reply;
}

Reply addFault(Emulator &e, Request &r) {
    Obj o = obj();
    o->set("id", e.faults().add(parseObject(r.body)));
    return ok(o);
}

Reply listFaults(Emulator &e, Request &) { return ok(e.faults().list()); }

Reply clearFaults(Emulator &e, Request &) {
    e.faults().clear();
    return ok(true);
}

Reply removeFault(Emulator &e, Request &r) {
    if (!e.faults().remove(r.id("fault"))) throw ApiError(404, "object_not_found", "No such fault");
    return ok(true);
}

Reply requests(Emulator &e, Request &r) {
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (const auto &rec : e.records(r.param("route"))) {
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

Reply clearRequests(Emulator &e, Request &) {
    e.clearRecords();
    return ok(true);
}

Reply stats(Emulator &e, Request &) {
    Obj o = obj();
    o->set("pending_longpolls", e.store().pendingWaits());
    o->set("last_seq", e.store().lastSeq(0));
    return ok(o);
}

Reply config(Emulator &e, Request &r) {
    const auto b = parseObject(r.body);
    if (b->has("access_token_lifetime"))
        e.store().setSetting("access_token_lifetime", std::to_string(jsonInt(b, "access_token_lifetime")));
    if (b->has("download_redirect"))
        e.store().setSetting("download_redirect", b->getValue<bool>("download_redirect") ? "1" : "0");
    if (b->has("client_id")) e.store().setSetting("client_id", jsonText(b, "client_id"));
    if (b->has("app_versions")) e.store().setSetting("app_versions", toJson(b->get("app_versions")));
    return ok(true);
}

Reply logs(Emulator &e, Request &) {
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (const auto &[name, size] : e.store().logUploads()) {
        Obj o = obj();
        o->set("name", name);
        o->set("size", size);
        list->add(o);
    }
    return ok(list);
}

Reply putDownload(Emulator &e, Request &r) {
    writeFileAtomic(e.store().downloadPath(r.capture("name")), r.body);
    return ok(true);
}

} // namespace

void addAdminRoutes(Emulator &e) {
    const auto on = [&e](Reply (*fn)(Emulator &, Request &)) { return [&e, fn](Request &r) { return fn(e, r); }; };
    const auto admin = [&](const char *method, const std::string &pattern, Reply (*fn)(Emulator &, Request &)) {
        e.add(makeRoute("admin", method, "admin/" + pattern, Auth::Admin, on(fn)));
    };
    admin("GET", "health", [](Emulator &, Request &) { return ok(true); });
    admin("POST", "setup", setup);
    admin("POST", "users", createUser);
    admin("POST", "accounts", createAccount);
    admin("POST", "drives", createDrive);
    admin("POST", "drives/#drive/users", addDriveUser);
    admin("GET", "drives/#drive/tree", tree);
    admin("POST", "drives/#drive/state", driveState);
    admin("GET", "drives/#drive/resolve", resolve);
    admin("POST", "tokens", createTokens);
    admin("POST", "tokens/expire", expireTokens);
    admin("POST", "tokens/revoke", revokeTokens);
    admin("POST", "items", createItem);
    admin("GET", "items/#item", getItem);
    admin("DELETE", "items/#item", trashItem);
    admin("GET", "items/#item/content", itemContent);
    admin("PUT", "items/#item/content", editItem);
    admin("POST", "items/#item/move", moveItem);
    admin("POST", "items/#item/rename", renameItem);
    admin("POST", "items/#item/lock", lockItem);
    admin("POST", "items/#item/restore", restoreItem);
    admin("POST", "faults", addFault);
    admin("GET", "faults", listFaults);
    admin("DELETE", "faults", clearFaults);
    admin("DELETE", "faults/#fault", removeFault);
    admin("GET", "requests", requests);
    admin("DELETE", "requests", clearRequests);
    admin("GET", "stats", stats);
    admin("POST", "config", config);
    admin("GET", "logs", logs);
    admin("PUT", "downloads/:name", putDownload);
}

} // namespace ZYN::emulator
