// Full listing as gzip CSV with a cursor, incremental listing of actions, and the long poll.
#include "routes.h"

#include <Poco/JSON/Array.h>

#include <optional>
#include <set>
#include <sstream>

namespace ZYN::emulator {

namespace {

// Serves the sync listing. A full snapshot of a folder tree comes back as CSV, and then lists of
// incremental actions and a long poll both resume from the cursor that snapshot returned. A cursor
// holds the drive, the listed root and the last action sequence seen, and is refused for any other
// drive. Each action is judged against the root and the caller's excluded ids by looking for the
// comma-wrapped id in its ancestor strings before and after the change, so a move across the edge
// of the tree becomes a move in or a move out. The Store supplies the snapshot's sequence, the
// action log after a sequence, and a wait for a matching action.
struct Cursor {
        int64_t drive = 0;
        int64_t root = 0;
        int64_t seq = 0;
};

// Text form is zc1-drive-root-seq, so drive 7, root 12 and seq 340 give zc1-7-12-340.
std::string encodeCursor(const Cursor &cursor) {
    return "zc1-" + std::to_string(cursor.drive) + "-" + std::to_string(cursor.root) + "-" + std::to_string(cursor.seq);
}

// The text is split on '-', so a negative number adds fields and fails the count of four. Each
// number field must pass isDecimal, and the drive field must equal the request's drive. Any
// failure is 400 invalid_cursor.
ApiResult<Cursor> decodeCursor(const std::string &text, int64_t drive) {
    std::vector<std::string> fields;
    std::istringstream in(text);
    for (std::string field; std::getline(in, field, '-');) fields.push_back(field);
    const bool valid = fields.size() == 4 && fields[0] == "zc1" && isDecimal(fields[1]) && isDecimal(fields[2]) &&
                       isDecimal(fields[3]) && toInt(fields[1]) == drive;
    if (!valid) return ApiError{400, "invalid_cursor", "The cursor is not valid for this drive"};
    return Cursor{toInt(fields[1]), toInt(fields[2]), toInt(fields[3])};
}

// Reads the without_ids list from the JSON body. Ids that do not parse become -1.
ApiResult<std::set<int64_t>> withoutIds(const std::string &body) {
    const auto object = parseObject(body);
    if (!object.ok()) return object.error();
    const auto listed = jsonIds(object.value(), "without_ids");
    if (!listed.ok()) return listed.error();
    std::set<int64_t> ids;
    for (const auto &id : listed.value()) ids.insert(toInt(id, -1));
    return ids;
}

// ancestors is a comma-wrapped list of ids. The item counts as inside only when root is in that
// list, the item itself is not excluded, and no excluded id is among its ancestors. Wrapping the
// needle in commas keeps id 1 from matching 12.
bool inTree(const std::string &ancestors, int64_t id, int64_t root, const std::set<int64_t> &without) {
    if (ancestors.find("," + std::to_string(root) + ",") == std::string::npos || without.count(id)) return false;
    for (const auto w : without)
        if (ancestors.find("," + std::to_string(w) + ",") != std::string::npos) return false;
    return true;
}

// What a listing rooted at root sees of an action: entering the tree is a move, leaving it a move out.
std::optional<std::string> classify(const Action &action, int64_t root, const std::set<int64_t> &without) {
    // For a move, being inside afterwards wins, so entering the tree or moving within it reports
    // file_move. Being inside only before reports file_move_out, and being outside both times
    // drops the action.
    const bool before = inTree(action.ancestorsBefore, action.fileId, root, without);
    const bool after = inTree(action.ancestorsAfter, action.fileId, root, without);
    if (action.action == "file_move") {
        if (after) return std::string("file_move");
        if (before) return std::string("file_move_out");
        return std::nullopt;
    }
    // A trash is judged by where the item was before; every other action by where it ends up.
    if (action.action == "file_trash") return before ? std::optional<std::string>(action.action) : std::nullopt;
    return after ? std::optional<std::string>(action.action) : std::nullopt;
}

// Renames and both kinds of move send the old path as path and the new one as destination. A trash
// also reports the old path, and every other action the new one. Directories omit size, and
// capabilities carry only can_write.
Poco::JSON::Object::Ptr actionJson(const Action &action, const std::string &kind) {
    const bool moved = kind == "file_move" || kind == "file_move_out" || kind == "file_rename";
    Poco::JSON::Object::Ptr o = new Poco::JSON::Object;
    o->set("action", kind);
    o->set("file_id", action.fileId);
    o->set("parent_id", action.parentId);
    o->set("path", moved || kind == "file_trash" ? action.pathBefore : action.pathAfter);
    if (moved) o->set("destination", action.pathAfter);
    o->set("created_at", action.createdAt);
    o->set("last_modified_at", action.modifiedAt);
    o->set("file_type", action.dir ? "dir" : "file");
    if (!action.dir) o->set("size", action.size);
    if (!action.symlink.empty()) o->set("symbolic_link", action.symlink);
    Poco::JSON::Object::Ptr caps = new Poco::JSON::Object;
    caps->set("can_write", true);
    o->set("capabilities", caps);
    return o;
}

// Quotes a name only when it contains a comma, a double quote or a line break, and doubles any
// inner quotes, so a"b,c becomes "a""b,c".
std::string csvName(const std::string &name) {
    if (name.find_first_of(",\"\n\r") == std::string::npos) return name;
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// One row per item under a fixed header. Directories leave size empty, can_write is always 1, and
// the body always ends with an #EOF line.
std::string csvOf(const std::vector<Item> &items) {
    std::string csv = "id,parent_id,name,type,size,created_at,last_modified_at,can_write,is_link\n";
    for (const auto &it : items) {
        csv += std::to_string(it.id) + "," + std::to_string(it.parentId) + "," + csvName(it.name) + "," +
               (it.dir ? "dir" : "file") + "," + (it.dir ? "" : std::to_string(it.size)) + "," + std::to_string(it.createdAt) +
               "," + std::to_string(it.modifiedAt) + ",1," + (it.isLink() ? "1" : "0") + "\n";
    }
    return csv + "#EOF\n";
}

Reply fullListing(Emulator &emulator, Request &request) {
    const auto found = requireDrive(emulator.store(), request);
    if (!found.ok()) return errorReply(found.error());
    const Drive &drive = found.value();
    // directory_id must name a live directory in this drive. A missing or non-numeric value is
    // looked up as -1.
    const auto dir = emulator.store().liveItem(drive.id, toInt(request.param("directory_id"), -1));
    if (!dir) return errorReply({404, "object_not_found", "No such directory", "File"});
    if (!dir->dir) return errorReply({400, "not_a_directory", "The item is not a directory", "File"});
    const auto without = withoutIds(request.body);
    if (!without.ok()) return errorReply(without.error());
    int64_t seq = 0;
    // subtree sets seq to the sequence the snapshot matches. That value goes into the cursor
    // header so that continueListing resumes right after it.
    std::vector<Item> items = emulator.store().subtree(drive.id, dir->id, without.value(), seq);
    // Any value other than true keeps only direct children. The cursor still names the same root,
    // so later actions cover the whole subtree.
    if (request.param("recursive", "true") != "true")
        std::erase_if(items, [&](const Item &it) { return it.parentId != dir->id; });
    Reply reply;
    reply.contentType = "text/csv; charset=utf-8";
    reply.body = csvOf(items);
    // Compressed whenever accept-encoding contains gzip anywhere in its text.
    if (request.header("accept-encoding").find("gzip") != std::string::npos) {
        reply.body = gzip(reply.body);
        reply.headers.emplace_back("Content-Encoding", "gzip");
    }
    reply.headers.emplace_back("X-Zyndro-Cursor", encodeCursor({drive.id, dir->id, seq}));
    return reply;
}

Reply continueListing(Emulator &emulator, Request &request) {
    const auto found = requireDrive(emulator.store(), request);
    if (!found.ok()) return errorReply(found.error());
    const Drive &drive = found.value();
    auto decoded = decodeCursor(request.param("cursor"), drive.id);
    if (!decoded.ok()) return errorReply(decoded.error());
    Cursor cursor = decoded.value();
    const auto listed = withoutIds(request.body);
    if (!listed.ok()) return errorReply(listed.error());
    const std::set<int64_t> &without = listed.value();
    // Up to limit actions are reported, with limit clamped to 1..1000 and default 1000.
    const size_t limit = static_cast<size_t>(std::clamp<int64_t>(toInt(request.param("limit"), 1000), 1, 1000));
    Poco::JSON::Array::Ptr actions = new Poco::JSON::Array;
    bool more = true;
    // Batches are sized to the room left. Filtered-out actions do not count toward limit, so
    // several batches may be read when most actions fall outside the tree, and the loop ends on an
    // empty batch.
    while (more && actions->size() < limit) {
        const auto batch = emulator.store().actionsAfter(drive.id, cursor.seq, static_cast<int>(limit - actions->size()));
        more = !batch.empty();
        for (const auto &a : batch) {
            if (const auto kind = classify(a, cursor.root, without)) actions->add(actionJson(a, *kind));
            // The cursor moves past every action read, including ones filtered out, so they are
            // not read again.
            cursor.seq = a.seq;
        }
    }
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("cursor", encodeCursor(cursor));
    // has_more asks for one more action after the final seq, whether or not that action would pass
    // the filter.
    data->set("has_more", !emulator.store().actionsAfter(drive.id, cursor.seq, 1).empty());
    data->set("actions", actions);
    return success(data);
}

// Waits until an action after the cursor touches the tree or the deadline passes, and reports only
// whether one appeared; the cursor is not moved. without_ids is not read here, so the filter uses
// an empty set.
Reply longPoll(Emulator &emulator, Request &request) {
    const auto found = requireDrive(emulator.store(), request);
    if (!found.ok()) return errorReply(found.error());
    const Drive &drive = found.value();
    const auto decoded = decodeCursor(request.param("cursor"), drive.id);
    if (!decoded.ok()) return errorReply(decoded.error());
    const Cursor cursor = decoded.value();
    std::string timeout = request.param("timeout", "50s");
    // timeout may be given as 30s or as 30. The trailing s is dropped, text that does not parse
    // falls back to 50, and the result is clamped to 0..longPollMaxSeconds. With a maximum of 10,
    // 50s waits 10 seconds.
    if (timeout.ends_with('s')) timeout.pop_back();
    const int64_t seconds = std::clamp<int64_t>(toInt(timeout, 50), 0, emulator.options().longPollMaxSeconds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const std::set<int64_t> none;
    const bool changes = emulator.store().waitForAction(
            drive.id, cursor.seq, [&](const Action &a) { return classify(a, cursor.root, none).has_value(); }, deadline);
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
    body->set("result", "success");
    body->set("changes", changes);
    return jsonReply(body);
}

} // namespace

void addListingRoutes(Emulator &emulator) {
    const std::string listing = "#v/drive/#drive/files/listing";
    // All three routes need a user token. The full listing uses Body::Other because it replies
    // with CSV.
    emulator.add(makeRoute(
            "listing_full", "POST", listing + "/full", Auth::User,
            [&emulator](Request &request) { return fullListing(emulator, request); }, Body::Other));
    emulator.add(makeRoute("listing_continue", "POST", listing + "/continue", Auth::User,
                           [&emulator](Request &request) { return continueListing(emulator, request); }));
    emulator.add(makeRoute("longpoll", "GET", listing + "/longpoll", Auth::User,
                           [&emulator](Request &request) { return longPoll(emulator, request); }));
}

} // namespace ZYN::emulator
