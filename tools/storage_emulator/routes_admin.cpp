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

Reply createUser(Emulator &e, Request &r, const Obj &b) {
    const std::string email = jsonText(b, "email");
    if (email.empty()) return errorReply({400, "validation_failed", "email is required"});
    const auto id = e.store().createUser(email, jsonText(b, "display_name"), jsonText(b, "password"),
                                         jsonText(b, "app_password"), jsonInt(b, "is_staff") != 0);
    if (!id.ok()) return errorReply(id.error());
    Obj o = obj();
    o->set("id", id.value());
    return ok(o);
}

Reply createAccount(Emulator &e, Request &, const Obj &b) {
    Obj o = obj();
    o->set("id", e.store().createAccount(jsonText(b, "name", "Account")));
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

Reply createDrive(Emulator &e, Request &r, const Obj &b) {
    const std::string name = jsonText(b, "name", "Drive");
    int64_t account = jsonInt(b, "account_id");
    if (!account) account = e.store().createAccount(name + " account");
    const Drive d = e.store().createDrive(name, account, jsonInt(b, "quota"), jsonText(b, "color"));
    if (b->has("user_id")) e.store().addDriveUser(d.id, jsonInt(b, "user_id"), jsonText(b, "role", "admin"));
    return ok(driveJson(d));
}

Reply addDriveUser(Emulator &e, Request &r, const Obj &b) {
    if (!e.store().drive(r.id("drive")) || !e.store().user(jsonInt(b, "user_id")))
        return errorReply({404, "object_not_found", "No such drive or user"});
    e.store().addDriveUser(r.id("drive"), jsonInt(b, "user_id"), jsonText(b, "role", "user"));
    return ok(true);
}

Reply setup(Emulator &e, Request &r, const Obj &b) {
    const std::string email = jsonText(b, "email", "user@example.test");
    const auto created = e.store().createUser(email, jsonText(b, "display_name"), jsonText(b, "password"),
                                              jsonText(b, "app_password"), false);
    if (!created.ok()) return errorReply(created.error());
    const int64_t user = created.value();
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
Reply driveState(Emulator &e, Request &r, const Obj &b) {
    const auto d = e.store().drive(r.id("drive"));
    if (!d) return errorReply({404, "object_not_found", "No such drive", "Drive"});
    if (b->has("in_maintenance")) {
        const bool on = b->getValue<bool>("in_maintenance");
        e.store().setSetting("drive_maintenance_at:" + std::to_string(d->id),
                             on ? std::to_string(jsonInt(b, "maintenance_at", nowSeconds())) : "");
    }
    if (b->has("is_locked")) e.store().setDriveLocked(d->id, b->getValue<bool>("is_locked"));
    return ok(true);
}

Reply createTokens(Emulator &e, Request &r, const Obj &b) {
    if (!e.store().user(jsonInt(b, "user_id"))) return errorReply({404, "object_not_found", "No such user"});
    return ok(tokensJson(e.store().issueTokens(jsonInt(b, "user_id"), jsonInt(b, "expires_in", 7200))));
}

Reply expireTokens(Emulator &e, Request &, const Obj &b) {
    Obj o = obj();
    o->set("expired", e.store().expireAccessTokens(jsonInt(b, "user_id")));
    return ok(o);
}

Reply revokeTokens(Emulator &e, Request &, const Obj &b) {
    Obj o = obj();
    o->set("revoked", e.store().revokeRefreshTokens(jsonInt(b, "user_id")));
    return ok(o);
}

Obj adminItem(Emulator &e, const Item &it) {
    Obj o = itemJson(e.store(), it);
    o->set("locked", it.locked);
    return o;
}

// The item after a change, or the error that refused it.
Reply adminItemReply(Emulator &e, const ApiResult<Item> &it) {
    if (!it.ok()) return errorReply(it.error());
    return ok(adminItem(e, it.value()));
}

Reply tree(Emulator &e, Request &r) {
    if (!e.store().drive(r.id("drive"))) return errorReply({404, "object_not_found", "No such drive", "Drive"});
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (const auto &it : e.store().driveItems(r.id("drive"))) list->add(adminItem(e, it));
    return ok(list);
}

Reply resolve(Emulator &e, Request &r) {
    const auto it = e.store().resolvePath(r.id("drive"), r.param("path"));
    if (!it) return errorReply({404, "object_not_found", "No item at this path", "File"});
    return ok(adminItem(e, *it));
}

Reply createItem(Emulator &e, Request &r, const Obj &b) {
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
    return adminItemReply(e, e.store().createItem(spec));
}

Reply editItem(Emulator &e, Request &r, const Obj &b) {
    const auto it = e.store().liveItem(r.id("item"));
    if (!it) return errorReply({404, "object_not_found", "No such item", "File"});
    const auto blob = e.store().writeBlob(contentOf(b));
    if (!blob.ok()) return errorReply(blob.error());
    return adminItemReply(e, e.store().updateContent(it->id, blob.value(), jsonInt(b, "last_modified_at"), 0,
                                                     actor(e, b, it->id), it->symlink, it->linkType));
}

Reply moveItem(Emulator &e, Request &r, const Obj &b) {
    return adminItemReply(e, e.store().moveItem(r.id("item"), jsonInt(b, "parent_id"), jsonText(b, "name"),
                                                actor(e, b, r.id("item"))));
}

Reply renameItem(Emulator &e, Request &r, const Obj &b) {
    return adminItemReply(e, e.store().renameItem(r.id("item"), jsonText(b, "name"), actor(e, b, r.id("item"))));
}

Reply trashItem(Emulator &e, Request &r, const Obj &b) {
    return adminItemReply(e, e.store().trashItem(r.id("item"), actor(e, b, r.id("item"))));
}

Reply restoreItem(Emulator &e, Request &r, const Obj &b) {
    return adminItemReply(e, e.store().restoreItem(r.id("item"), actor(e, b, r.id("item"))));
}

Reply lockItem(Emulator &e, Request &r, const Obj &b) {
    if (const auto locked = e.store().setLocked(r.id("item"), jsonInt(b, "locked", 1) != 0); !locked.ok()) {
        return errorReply(locked.error());
    }
    return ok(true);
}

Reply getItem(Emulator &e, Request &r) {
    const auto it = e.store().item(r.id("item"));
    if (!it) return errorReply({404, "object_not_found", "No such item", "File"});
    Obj o = adminItem(e, *it);
    o->set("trashed", !e.store().liveItem(it->id).has_value());
    return ok(o);
}

Reply itemContent(Emulator &e, Request &r) {
    const auto it = e.store().item(r.id("item"));
    if (!it || it->dir) return errorReply({404, "object_not_found", "No such file", "File"});
    auto content = e.store().content(*it);
    if (!content.ok()) return errorReply(content.error());
    Reply reply;
    reply.contentType = "application/octet-stream";
    reply.body = std::move(content).value();
    return reply;
}

Reply addFault(Emulator &e, Request &, const Obj &b) {
    const auto id = e.faults().add(b);
    if (!id.ok()) return errorReply(id.error());
    Obj o = obj();
    o->set("id", id.value());
    return ok(o);
}

Reply listFaults(Emulator &e, Request &) { return ok(e.faults().list()); }

Reply clearFaults(Emulator &e, Request &) {
    e.faults().clear();
    return ok(true);
}

Reply removeFault(Emulator &e, Request &r) {
    if (!e.faults().remove(r.id("fault"))) return errorReply({404, "object_not_found", "No such fault"});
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

Reply config(Emulator &e, Request &r, const Obj &b) {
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
    const auto file = e.store().downloadPath(r.capture("name"));
    if (!file.ok()) return errorReply(file.error());
    writeFileAtomic(file.value(), r.body);
    return ok(true);
}

} // namespace

void addAdminRoutes(Emulator &e) {
    const auto admin = [&e](const char *method, const std::string &pattern, Reply (*fn)(Emulator &, Request &)) {
        e.add(makeRoute("admin", method, "admin/" + pattern, Auth::Admin, [&e, fn](Request &r) { return fn(e, r); }));
    };
    // A handler of a JSON body gets it parsed; a body that is not a JSON object is refused before it runs.
    const auto adminJson = [&e](const char *method, const std::string &pattern,
                                Reply (*fn)(Emulator &, Request &, const Obj &)) {
        e.add(makeRoute("admin", method, "admin/" + pattern, Auth::Admin, [&e, fn](Request &r) {
            const auto body = parseObject(r.body);
            if (!body.ok()) return errorReply(body.error());
            return fn(e, r, body.value());
        }));
    };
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
    admin("PUT", "downloads/:name", putDownload);
}

} // namespace ZYN::emulator
