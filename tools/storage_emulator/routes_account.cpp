// Profile, accounts, drives and their users.
#include "routes.h"

namespace ZYN::emulator {

namespace {

// 2 << 40 is 2^41 bytes (2 TiB). driveInfo reports this as the size whenever the drive's quota is
// zero or negative, so a drive with no quota never shows a size of zero.
constexpr int64_t unlimitedSize = int64_t{2} << 40; // what a drive without quota reports as its size

// Builds the user object shared by profile and driveUsers. id and user_id carry the same value.
// The avatar is the URL that avatarUrl derives from the user's id, not a stored field.
Poco::JSON::Object::Ptr userJson(const Emulator &emulator, const User &user) {
    Poco::JSON::Object::Ptr o = new Poco::JSON::Object;
    o->set("id", user.id);
    o->set("user_id", user.id);
    o->set("display_name", user.displayName);
    o->set("email", user.email);
    o->set("avatar", avatarUrl(emulator, user.id));
    o->set("is_staff", user.isStaff);
    return o;
}

// Wraps a drive's color in an object. An empty color is replaced by the fixed default, so every
// reply carries a color string.
Poco::JSON::Object::Ptr colorJson(const std::string &color) {
    Poco::JSON::Object::Ptr o = new Poco::JSON::Object;
    o->set("color", color.empty() ? "#0098ff" : color);
    return o;
}

// request.userId is the authenticated caller. If the store no longer returns that user, the reply
// is 401 rather than 404.
Reply profile(Emulator &emulator, Request &request) {
    const auto user = emulator.store().user(request.userId);
    if (!user) return errorReply({401, "not_authorized", "Unknown user"});
    return success(userJson(emulator, *user));
}

// Existence is checked before membership. An unknown account id gives 404, and a known account the
// caller does not see gives 403.
Reply account(Emulator &emulator, Request &request) {
    const int64_t id = request.id("account");
    const auto name = emulator.store().accountName(id);
    if (!name) return errorReply({404, "object_not_found", "No such account", "Account"});
    if (!emulator.store().userSeesAccount(request.userId, id))
        return errorReply({403, "access_denied", "Not a member of this account"});
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("id", id);
    data->set("name", *name);
    return success(data);
}

Reply drives(Emulator &emulator, Request &request) {
    // An optional role filter built from repeated roles[] query parameters. When none are given,
    // every drive link of the user is listed.
    const auto roles = paramsOf(request.query, "roles[]");
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    // One entry per drive link of the caller. A link whose drive the store does not return is
    // skipped instead of failing the whole reply.
    for (const auto &link : emulator.store().userDrives(request.userId)) {
        if (!roles.empty() && std::find(roles.begin(), roles.end(), link.role) == roles.end()) continue;
        const auto drive = emulator.store().drive(link.driveId);
        if (!drive) continue;
        Poco::JSON::Object::Ptr accountObj = new Poco::JSON::Object;
        accountObj->set("id", drive->accountId);
        // An account without a name gives an empty string here, not an error.
        accountObj->set("name", emulator.store().accountName(drive->accountId).value_or(""));
        Poco::JSON::Object::Ptr driveObj = new Poco::JSON::Object;
        driveObj->set("id", drive->id);
        driveObj->set("name", drive->name);
        driveObj->set("account_id", drive->accountId);
        driveObj->set("account", accountObj);
        Poco::JSON::Object::Ptr o = new Poco::JSON::Object;
        o->set("id", link.userId); // the client reads this as the user id
        o->set("drive_id", drive->id);
        o->set("user_id", link.userId);
        o->set("role", link.role);
        o->set("drive_name", drive->name);
        o->set("account_id", drive->accountId);
        o->set("drive", driveObj);
        o->set("preference", colorJson(drive->color)); // singular here, unlike the drive call
        list->add(o);
    }
    return success(list);
}

// requireDrive has already checked that the caller is linked to the drive. The link is read again
// only for its role: account_admin is true only when the role is exactly "admin".
Reply driveInfo(Emulator &emulator, Request &request) {
    const auto found = requireDrive(emulator.store(), request);
    if (!found.ok()) return errorReply(found.error());
    const Drive &drive = found.value();
    const auto link = emulator.store().driveLink(drive.id, request.userId);
    // The pack object is the same for every drive.
    Poco::JSON::Object::Ptr pack = new Poco::JSON::Object;
    pack->set("id", 1);
    pack->set("name", "solo");
    pack->set("display_name", "Solo");
    pack->set("is_free", false);
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("id", drive.id);
    data->set("name", drive.name);
    data->set("size", drive.quota > 0 ? drive.quota : unlimitedSize);
    data->set("used_size", emulator.store().usedSize(drive.id));
    data->set("account_id", drive.accountId);
    data->set("account_admin", link && link->role == "admin");
    data->set("preferences", colorJson(drive.color));
    // Maintenance is kept as a per-drive setting whose value is the start time, and driveState in
    // the admin routes writes it. An empty value means the drive is not in maintenance, and then
    // maintenance_at is left out.
    const std::string maintenanceAt = emulator.store().setting("drive_maintenance_at:" + std::to_string(drive.id));
    data->set("in_maintenance", !maintenanceAt.empty());
    if (!maintenanceAt.empty()) data->set("maintenance_at", toInt(maintenanceAt));
    data->set("is_locked", drive.locked);
    data->set("pack", pack);
    return success(data);
}

Reply driveUsers(Emulator &emulator, Request &request) {
    const auto found = requireDrive(emulator.store(), request);
    if (!found.ok()) return errorReply(found.error());
    const Drive &drive = found.value();
    std::vector<int64_t> wanted;
    // Requested ids fall back to -1 when they cannot be parsed. An unparsable id still makes the
    // filter non-empty, so members are then kept only when their id appears in the list.
    for (const auto &id : paramsOf(request.query, "user_ids[]")) wanted.push_back(toInt(id, -1));
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (const auto id : emulator.store().driveMembers(drive.id)) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), id) == wanted.end()) continue;
        // Members that the store cannot return as users are left out of the list.
        if (const auto user = emulator.store().user(id)) list->add(userJson(emulator, *user));
    }
    return success(list);
}

} // namespace

// The drive id comes from the #drive capture. A missing drive and a drive the caller is not linked
// to give the same 404, so the reply does not tell the two apart.
ApiResult<Drive> requireDrive(Store &store, const Request &request) {
    const auto drive = store.drive(request.id("drive"));
    if (!drive || !store.driveLink(drive->id, request.userId)) {
        return ApiError{404, "object_not_found", "No such drive or no access to it", "Drive"};
    }
    return *drive;
}

// Every route here requires Auth::User and uses the default Json body. The lambdas capture
// emulator by reference, so it must outlive the registered routes.
void addAccountRoutes(Emulator &emulator) {
    emulator.add(makeRoute("profile", "GET", "#v/profile", Auth::User,
                           [&emulator](Request &request) { return profile(emulator, request); }));
    emulator.add(makeRoute("account", "GET", "#v/accounts/#account", Auth::User,
                           [&emulator](Request &request) { return account(emulator, request); }));
    emulator.add(makeRoute("drives", "GET", "#v/drive/users/current/drives", Auth::User,
                           [&emulator](Request &request) { return drives(emulator, request); }));
    emulator.add(makeRoute("drive_info", "GET", "#v/drive/#drive", Auth::User,
                           [&emulator](Request &request) { return driveInfo(emulator, request); }));
    emulator.add(makeRoute("drive_users", "GET", "#v/drive/#drive/users", Auth::User,
                           [&emulator](Request &request) { return driveUsers(emulator, request); }));
}

} // namespace ZYN::emulator
