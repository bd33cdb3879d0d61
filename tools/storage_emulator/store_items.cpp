// The remote tree of every drive and its change history.
#include "sqlite.h"
#include "store.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <vector>

namespace ZYN::emulator {

namespace fs = std::filesystem;

// The limit counts bytes with size(), so a name of multibyte characters reaches it before 255
// characters; every refusal is the same 400 with object type File.
ApiResult<void> validateName(const std::string &name) {
    if (!isPlainName(name) || name.size() > 255) return ApiError{400, "validation_failed", "The name is not valid", "File"};
    return {};
}

// Rebuilds the in-memory tree from drive_items: the items themselves, the parent-to-children sets,
// the live name index and each drive's next id.
void Store::loadItems() {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "SELECT id, drive_id, parent_id, name, is_dir, size, created_at, modified_at, last_modified_by, "
                 "symlink, link_type, blob, hash, color, trashed, locked FROM drive_items");
    while (st.step()) {
        // Aggregate initialisation goes by position, so the SELECT columns must stay in the order
        // of Item's fields; a new field needs its column at the same place.
        Item it{st.i64(0), st.i64(1),  st.i64(2),   st.text(3),  st.i64(4) != 0, st.i64(5),   st.i64(6),       st.i64(7),
                st.i64(8), st.text(9), st.text(10), st.text(11), st.text(12),    st.text(13), st.i64(14) != 0, st.i64(15) != 0};
        int64_t &next = _nextItemId[it.driveId];
        // The next id is kept past every loaded id and never below 2, since the root holds 1: a
        // drive with items 1, 5 and 3 ends at 6, and a drive with only its root at 2.
        next = std::max({next, it.id + 1, driveRootId + 1});
        // The root (parentId 0) is nobody's child. Trashed items stay in their parent's set, so
        // restoreItem can bring them back; readers of _children skip them by their flag.
        if (it.parentId) _children[{it.driveId, it.parentId}].insert(it.id);
        // Only untrashed items are name-indexed, so a trashed item's name is free for a new one.
        if (it.parentId && !it.trashed) indexName(it);
        const ItemKey key{it.driveId, it.id};
        _items[key] = std::move(it);
    }
}

// Writes the whole row with INSERT OR REPLACE; bools go in as 0 or 1. Uses _db, so the caller
// holds _mutex.
void Store::saveItem(const Item &item) {
    Stmt st(_db, "INSERT OR REPLACE INTO drive_items(id, drive_id, parent_id, name, is_dir, size, created_at, modified_at, "
                 "last_modified_by, symlink, link_type, blob, hash, color, trashed, locked) "
                 "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    st.bind(1, item.id).bind(2, item.driveId).bind(3, item.parentId).bind(4, item.name).bind(5, int64_t{item.dir});
    st.bind(6, item.size).bind(7, item.createdAt).bind(8, item.modifiedAt).bind(9, item.lastModifiedBy).bind(10, item.symlink);
    st.bind(11, item.linkType).bind(12, item.blob).bind(13, item.hash).bind(14, item.color).bind(15, int64_t{item.trashed});
    st.bind(16, int64_t{item.locked}).run();
}

// Walks parent links up to the root, which has no name in the path: file "b" in folder "a" under
// the root gives "/a/b". The root and an unknown key both give "/". Trashed items on the way still
// give their names.
std::string Store::pathLocked(const ItemKey &key) const {
    std::vector<const std::string *> names;
    for (auto it = _items.find(key); it != _items.end() && it->second.parentId != 0;
         it = _items.find({key.driveId, it->second.parentId}))
        names.push_back(&it->second.name);
    if (names.empty()) return "/";
    std::string path;
    for (auto n = names.rbegin(); n != names.rend(); ++n) path += "/" + **n;
    return path;
}

// Lists the ids above the item, root first, between commas, without the item itself: file 9 in
// folder 4 under root 1 gives ",1,4,". The root and an unknown key give ",". The leading and
// trailing commas let callers search for ",id," without matching 14 for 4.
std::string Store::ancestorsLocked(const ItemKey &key) const {
    std::vector<int64_t> chain;
    const auto self = _items.find(key);
    for (auto it = self == _items.end() ? self : _items.find({key.driveId, self->second.parentId}); it != _items.end();
         it = _items.find({key.driveId, it->second.parentId}))
        chain.push_back(it->second.id);
    std::string text = ",";
    for (auto a = chain.rbegin(); a != chain.rend(); ++a) text += std::to_string(*a) + ",";
    return text;
}

// An item is live only when it and every item up to a root are untrashed, so a file under a
// trashed folder is not live though its own flag is false. A broken parent chain also counts as
// not live.
bool Store::liveLocked(const ItemKey &key) const {
    for (auto it = _items.find(key); it != _items.end(); it = _items.find({key.driveId, it->second.parentId})) {
        if (it->second.trashed) return false;
        if (it->second.parentId == 0) return true;
    }
    return false;
}

// Gives back a copy, trashed or not.
std::optional<Item> Store::item(int64_t driveId, int64_t id) {
    std::lock_guard lock(_mutex);
    const auto it = _items.find({driveId, id});
    if (it == _items.end()) return std::nullopt;
    return it->second;
}

// at() cannot throw here: liveLocked has just found the key.
std::optional<Item> Store::liveItem(int64_t driveId, int64_t id) {
    std::lock_guard lock(_mutex);
    if (!liveLocked({driveId, id})) return std::nullopt;
    return _items.at({driveId, id});
}

// Scans every loaded item; the list is sorted so callers get drives in ascending order. As every
// root has id 1, asking for 1 lists every drive with a loaded root.
std::vector<int64_t> Store::drivesWithItem(int64_t id) {
    std::lock_guard lock(_mutex);
    std::vector<int64_t> drives;
    for (const auto &[key, it] : _items)
        if (key.id == id) drives.push_back(key.driveId);
    std::sort(drives.begin(), drives.end());
    return drives;
}

std::string Store::path(int64_t driveId, int64_t id) {
    std::lock_guard lock(_mutex);
    return pathLocked({driveId, id});
}

// Direct children only, without the trashed ones; the folder's own trash state is not checked.
std::vector<Item> Store::children(int64_t driveId, int64_t dirId) {
    std::lock_guard lock(_mutex);
    std::vector<Item> list;
    if (const auto kids = _children.find({driveId, dirId}); kids != _children.end())
        for (const auto id : kids->second)
            if (const Item &kid = _items.at({driveId, id}); !kid.trashed) list.push_back(kid);
    // Folders come before files; within each group names compare byte by byte, so "B" sorts before
    // "a".
    std::sort(list.begin(), list.end(), [](const Item &a, const Item &b) { return a.dir != b.dir ? a.dir : a.name < b.name; });
    return list;
}

// cursorSeq is read under the same lock as the walk, so the list and the cursor describe one
// state: every later change has a higher seq. The seq is the highest over all drives.
std::vector<Item> Store::subtree(int64_t driveId, int64_t dirId, const std::set<int64_t> &without, int64_t &cursorSeq) {
    std::lock_guard lock(_mutex);
    cursorSeq = lastSeqLocked();
    std::vector<Item> list;
    // Depth first with an explicit stack; a folder is listed when found and its children later, so
    // each item comes after its parent. dirId itself is not listed.
    std::vector<int64_t> stack{dirId};
    while (!stack.empty()) {
        const int64_t id = stack.back();
        stack.pop_back();
        const auto kids = _children.find({driveId, id});
        if (kids == _children.end()) continue;
        for (const auto kid : kids->second) {
            const Item &it = _items.at({driveId, kid});
            // Skipping a trashed folder or an id in without also skips everything below it, as it
            // is never pushed.
            if (it.trashed || without.count(kid)) continue;
            list.push_back(it);
            if (it.dir) stack.push_back(kid);
        }
    }
    return list;
}

// Takes the root from the drive record, then lists everything below it; an unknown drive or a zero
// root gives an empty list, and the cursor is thrown away.
std::vector<Item> Store::driveItems(int64_t driveId) {
    int64_t rootId = 0;
    if (const auto d = drive(driveId)) rootId = d->rootId;
    int64_t ignored = 0;
    return rootId ? subtree(driveId, rootId, {}, ignored) : std::vector<Item>{};
}

// A file counts its size; a folder counts the sum over its untrashed descendants, so trashed items
// take no quota. A folder holding files of 10 and 5 and a trashed 100 counts 15. The key must
// exist, as at() throws otherwise.
int64_t Store::treeSizeLocked(const ItemKey &key) const {
    const Item &it = _items.at(key);
    if (!it.dir) return it.size;
    int64_t total = 0;
    if (const auto kids = _children.find(key); kids != _children.end())
        for (const auto kid : kids->second)
            if (!_items.at({key.driveId, kid}).trashed) total += treeSizeLocked({key.driveId, kid});
    return total;
}

int64_t Store::treeSize(int64_t driveId, int64_t id) {
    std::lock_guard lock(_mutex);
    return _items.count({driveId, id}) ? treeSizeLocked({driveId, id}) : 0;
}

// Finds the drive's root, the item with parentId 0, by a scan of every item, and counts its tree;
// a drive with no loaded root counts 0.
int64_t Store::usedSizeLocked(int64_t driveId) const {
    for (const auto &[key, it] : _items)
        if (key.driveId == driveId && it.parentId == 0) return treeSizeLocked(key);
    return 0;
}

int64_t Store::usedSize(int64_t driveId) {
    std::lock_guard lock(_mutex);
    return usedSizeLocked(driveId);
}

// Caller holds _mutex. A missing drive row or a quota of 0 or less means no limit. extra may be
// negative, as in a replacement: with quota 100 and 90 used, extra 15 gives 105 and is refused,
// extra -5 passes.
ApiResult<void> Store::checkQuota(int64_t driveId, int64_t extra) {
    Stmt st(_db, "SELECT quota FROM drives WHERE id=?");
    const int64_t quota = st.bind(1, driveId).step() ? st.i64(0) : 0;
    if (quota > 0 && usedSizeLocked(driveId) + extra > quota) {
        return ApiError{400, "quota_exceeded_error", "The drive is full", "Drive"};
    }
    return {};
}

// The drive is read before the lock is taken. Each step asks the live name index, so a trashed
// item is never reached and a step costs one hash lookup.
std::optional<Item> Store::resolvePath(int64_t driveId, const std::string &path) {
    const auto d = drive(driveId);
    if (!d) return std::nullopt;
    std::lock_guard lock(_mutex);
    int64_t current = d->rootId;
    for (const auto &name : splitPath(path)) {
        const auto next = childNamed({driveId, current}, name);
        if (!next) return std::nullopt;
        current = *next;
    }
    const auto found = _items.find({driveId, current});
    if (found == _items.end()) return std::nullopt;
    return found->second;
}

std::optional<int64_t> Store::childNamed(const ItemKey &parent, const std::string &name) const {
    const auto kids = _names.find(parent);
    if (kids == _names.end()) return std::nullopt;
    const auto kid = kids->second.find(name);
    if (kid == kids->second.end()) return std::nullopt;
    return kid->second;
}

// emplace keeps an existing entry, so callers check checkNameFree first; a second item of the same
// name would stay out of the index.
void Store::indexName(const Item &item) {
    _names[{item.driveId, item.parentId}].emplace(item.name, item.id);
}

// Removes the entry only when it still names this item, and drops a folder's map once it is empty.
// It looks up by the item's current parent and name, so it must run before either changes.
void Store::unindexName(const Item &item) {
    const auto kids = _names.find({item.driveId, item.parentId});
    if (kids == _names.end()) return;
    if (const auto kid = kids->second.find(item.name); kid != kids->second.end() && kid->second == item.id)
        kids->second.erase(kid);
    if (kids->second.empty()) _names.erase(kids);
}

// exceptId lets an item keep its own name, as in a rename to the same name or a restore;
// createItem passes 0, which matches no item since ids start at 1.
ApiResult<void> Store::checkNameFree(const ItemKey &parent, const std::string &name, int64_t exceptId) const {
    if (const auto kid = childNamed(parent, name); kid && *kid != exceptId) {
        return ApiError{400, "destination_already_exists", "An item with this name already exists", "File"};
    }
    return {};
}

// The pointer is into _items and is good only while the caller holds _mutex.
ApiResult<Item *> Store::mustLive(const ItemKey &key) {
    if (!liveLocked(key)) return ApiError{404, "object_not_found", "The item does not exist", "File"};
    return &_items.at(key);
}

// The lock is checked first, so a locked root reports lock_error.
ApiResult<void> Store::checkWritable(const Item &item) const {
    if (item.locked) return ApiError{400, "lock_error", "The item is locked", "File"};
    if (item.parentId == 0) return ApiError{403, "access_denied", "The root directory cannot be changed", "File"};
    return {};
}

ApiResult<fs::path> Store::blobPath(const Item &item) const {
    return blobFile(item.blob);
}

// The hash is taken from the bytes in memory; the random name lets this run without the lock.
ApiResult<Blob> Store::writeBlob(const std::string &content) {
    Blob blob{randomToken(12), static_cast<int64_t>(content.size()), xxh3Hex(content)};
    const auto file = blobFile(blob.name);
    if (!file.ok()) return file.error();
    writeFileAtomic(file.value(), content);
    return blob;
}

// Bytes go to a randomly named sibling file and are renamed into place at the end, so the blob
// name only ever shows a complete file. The hash is built piece by piece in 1 MiB reads.
ApiResult<Blob> Store::writeBlob(std::istream &content, int64_t length) {
    Blob blob{randomToken(12), 0, {}};
    const auto file = blobFile(blob.name);
    if (!file.ok()) return file.error();
    const std::filesystem::path tmp = file.value().string() + ".part-" + randomToken(6);
    XXH3_state_t *state = XXH3_createState();
    (void)XXH3_64bits_reset(state);
    bool written = true;
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        std::vector<char> piece(1 << 20);
        while (content && written) {
            content.read(piece.data(), static_cast<std::streamsize>(piece.size()));
            const auto got = content.gcount();
            // A read at the end of the stream gives 0 bytes and ends the loop.
            if (got <= 0) break;
            out.write(piece.data(), got);
            (void)XXH3_64bits_update(state, piece.data(), static_cast<size_t>(got));
            blob.size += got;
            written = static_cast<bool>(out);
        }
        // The flush makes a failed final write visible before the file closes at the end of this
        // block.
        written = written && static_cast<bool>(out.flush());
    }
    char hex[17];
    // The digest is written as 16 zero-padded lowercase hex digits.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(XXH3_64bits_digest(state)));
    XXH3_freeState(state);
    blob.hash = hex;
    std::error_code ec;
    // A disk fault is checked first and thrown as an internal error; a short stream is the
    // client's 408.
    if (!written) {
        std::filesystem::remove(tmp, ec);
        throw std::runtime_error("cannot write " + tmp.string());
    }
    // Reading runs until the end whatever length says, so a stream longer than length is refused
    // as well: with length 10, a body of 12 bytes gives size 12 and a 408. fail and eof after the
    // last read are the normal end; only bad means the stream broke.
    if (content.bad() || (length >= 0 && blob.size != length)) {
        std::filesystem::remove(tmp, ec);
        return ApiError{408, "request_timeout", "The request body stopped arriving"};
    }
    // std::filesystem::rename without an error code throws on failure.
    std::filesystem::rename(tmp, file.value());
    return blob;
}

// Folders and items with no blob read as empty; a file is read whole into memory.
ApiResult<std::string> Store::content(const Item &item) {
    if (item.dir || item.blob.empty()) return std::string();
    const auto file = blobPath(item);
    if (!file.ok()) return file.error();
    return readFile(file.value());
}

// The id is taken under a short lock, the bytes are written without it, and insertItem locks
// again. An id is used up even when the create is refused, so a drive's ids can have gaps; the
// first item of a drive without an entry gets 2.
ApiResult<Item> Store::createItem(const NewItem &spec) {
    int64_t id = 0;
    {
        std::lock_guard lock(_mutex);
        int64_t &next = _nextItemId[spec.driveId];
        next = std::max(next, driveRootId + 1);
        id = next++;
    }
    // Bytes go to disk before the lock is taken; a refused create removes them again.
    Blob blob;
    // Folders keep a default Blob, so their size is 0.
    if (!spec.dir && spec.blob) {
        blob = *spec.blob;
    } else if (!spec.dir) {
        auto written = writeBlob(spec.content);
        if (!written.ok()) return written.error();
        blob = std::move(written).value();
    }
    // An internal fault (the database) throws; the blob goes then too.
    try {
        auto created = insertItem(spec, id, blob);
        if (!created.ok()) dropBlob(blob);
        return created;
    } catch (...) {
        dropBlob(blob);
        throw;
    }
}

// The name check needs no shared state, so it runs before the lock. Files only are checked against
// the quota; a folder adds nothing.
ApiResult<Item> Store::insertItem(const NewItem &spec, int64_t id, const Blob &blob) {
    if (const auto named = validateName(spec.name); !named.ok()) return named.error();
    std::lock_guard lock(_mutex);
    const auto live = mustLive({spec.driveId, spec.parentId});
    if (!live.ok()) return live.error();
    const Item parent = *live.value();
    if (!parent.dir) return ApiError{400, "destination_not_a_directory", "The parent is not a directory", "File"};
    if (const auto free = checkNameFree({parent.driveId, parent.id}, spec.name, 0); !free.ok()) return free.error();
    if (!spec.dir) {
        if (const auto room = checkQuota(parent.driveId, blob.size); !room.ok()) return room.error();
    }
    const int64_t now = nowSeconds();
    Item it;
    it.id = id;
    it.driveId = parent.driveId;
    it.parentId = parent.id;
    it.name = spec.name;
    it.dir = spec.dir;
    it.size = blob.size;
    // A time of 0 or less means now.
    it.createdAt = spec.createdAt > 0 ? spec.createdAt : now;
    it.modifiedAt = spec.modifiedAt > 0 ? spec.modifiedAt : now;
    it.lastModifiedBy = spec.userId;
    it.symlink = spec.symlink;
    it.linkType = spec.linkType;
    it.blob = blob.name;
    it.hash = blob.hash;
    it.color = spec.color;
    const ItemKey key{it.driveId, id};
    // The item must be in _items before record, which rebuilds its path and ancestors from the
    // maps.
    _items[key] = it;
    _children[{parent.driveId, parent.id}].insert(id);
    indexName(it);
    saveItem(it);
    // A create has no before state, so the new path and ancestors fill both sides.
    record("file_create", it, pathLocked(key), ancestorsLocked(key), spec.userId);
    return it;
}

// The blob is the caller's to give: it is removed on refusal or fault, and on success the replaced
// blob is removed instead, after the lock is released.
ApiResult<Item> Store::updateContent(int64_t driveId, int64_t id, const Blob &blob, int64_t modifiedAt, int64_t createdAt,
                                     int64_t userId, const std::string &symlink, const std::string &linkType) {
    std::string old;
    std::optional<ApiResult<Item>> updated;
    // As in createItem: the new blob goes on a refusal and on an internal fault, the old one on success.
    try {
        updated.emplace(replaceContent({driveId, id}, blob, modifiedAt, createdAt, userId, symlink, linkType, old));
    } catch (...) {
        dropBlob(blob);
        throw;
    }
    // Only the name of the old blob is known here, so size and hash stay empty.
    dropBlob(updated->ok() ? Blob{old, 0, {}} : blob);
    return *std::move(updated);
}

// The quota is charged the difference: with quota 100 and 90 used, replacing a file of 30 by one
// of 45 adds 15 and is refused. symlink and linkType are replaced each time, so an update without
// them makes a link a plain file; createdAt changes only when above 0.
ApiResult<Item> Store::replaceContent(const ItemKey &key, const Blob &blob, int64_t modifiedAt, int64_t createdAt, int64_t userId,
                                      const std::string &symlink, const std::string &linkType, std::string &oldBlob) {
    std::lock_guard lock(_mutex);
    const auto live = mustLive(key);
    if (!live.ok()) return live.error();
    Item &it = *live.value();
    if (it.dir) return ApiError{400, "not_a_file", "A directory has no content", "File"};
    if (const auto writable = checkWritable(it); !writable.ok()) return writable.error();
    if (const auto room = checkQuota(it.driveId, blob.size - it.size); !room.ok()) return room.error();
    oldBlob = it.blob;
    it.blob = blob.name;
    it.size = blob.size;
    it.hash = blob.hash;
    it.modifiedAt = modifiedAt > 0 ? modifiedAt : nowSeconds();
    if (createdAt > 0) it.createdAt = createdAt;
    it.lastModifiedBy = userId;
    it.symlink = symlink;
    it.linkType = linkType;
    saveItem(it);
    record("file_update", it, pathLocked(key), ancestorsLocked(key), userId);
    return it;
}

// Source and destination are keys in one drive, so a move never crosses drives. The destination's
// own lock flag is not checked, and modifiedAt is left as it was.
ApiResult<Item> Store::moveItem(int64_t driveId, int64_t id, int64_t parentId, const std::string &newName, int64_t userId) {
    std::lock_guard lock(_mutex);
    const ItemKey key{driveId, id};
    const auto live = mustLive(key);
    if (!live.ok()) return live.error();
    Item &it = *live.value();
    if (const auto writable = checkWritable(it); !writable.ok()) return writable.error();
    const auto liveDest = mustLive({driveId, parentId});
    if (!liveDest.ok()) return liveDest.error();
    const Item dest = *liveDest.value();
    if (!dest.dir) {
        return ApiError{400, "destination_not_a_directory", "The destination is not a directory of this drive", "File"};
    }
    // Moving folder 4 into folder 9 whose ancestors are ",1,4,7," finds ",4," and is refused.
    if (parentId == id || ancestorsLocked({driveId, parentId}).find("," + std::to_string(id) + ",") != std::string::npos) {
        return ApiError{400, "conflict_error", "An item cannot move below itself", "File"};
    }
    // An empty newName keeps the current name.
    const std::string name = newName.empty() ? it.name : newName;
    if (const auto named = validateName(name); !named.ok()) return named.error();
    if (const auto free = checkNameFree({driveId, parentId}, name, id); !free.ok()) return free.error();
    const std::string pathBefore = pathLocked(key);
    const std::string ancBefore = ancestorsLocked(key);
    // A move to the same parent is recorded as a rename.
    const bool sameParent = it.parentId == parentId;
    // Unindexing must come before parentId and name change, since it looks up the old ones.
    _children[{driveId, it.parentId}].erase(id);
    unindexName(it);
    it.parentId = parentId;
    it.name = name;
    it.lastModifiedBy = userId;
    _children[{driveId, parentId}].insert(id);
    indexName(it);
    saveItem(it);
    record(sameParent ? "file_rename" : "file_move", it, pathBefore, ancBefore, userId);
    return it;
}

// The lock is released before moveItem, which takes _mutex itself; std::mutex cannot be locked
// twice by one thread.
ApiResult<Item> Store::renameItem(int64_t driveId, int64_t id, const std::string &name, int64_t userId) {
    int64_t parent = 0;
    {
        std::lock_guard lock(_mutex);
        const auto live = mustLive({driveId, id});
        if (!live.ok()) return live.error();
        parent = live.value()->parentId;
    }
    return moveItem(driveId, id, parent, name, userId);
}

// Only the item's own flag is set; its descendants stop being live through liveLocked. It stays in
// its parent's children set, and its name is freed.
ApiResult<Item> Store::trashItem(int64_t driveId, int64_t id, int64_t userId) {
    std::lock_guard lock(_mutex);
    const ItemKey key{driveId, id};
    const auto live = mustLive(key);
    if (!live.ok()) return live.error();
    Item &it = *live.value();
    if (const auto writable = checkWritable(it); !writable.ok()) return writable.error();
    const std::string pathBefore = pathLocked(key);
    const std::string ancBefore = ancestorsLocked(key);
    it.trashed = true;
    unindexName(it);
    saveItem(it);
    record("file_trash", it, pathBefore, ancBefore, userId);
    return it;
}

// Only an item flagged itself can come back; one inside a trashed folder gives 404, and so does a
// child whose folder is still trashed, until the folder is restored.
ApiResult<Item> Store::restoreItem(int64_t driveId, int64_t id, int64_t userId) {
    std::lock_guard lock(_mutex);
    const ItemKey key{driveId, id};
    const auto found = _items.find(key);
    if (found == _items.end() || !found->second.trashed) {
        return ApiError{404, "object_not_found", "The item is not in the trash", "File"};
    }
    Item &it = found->second;
    // Back to its old place only.
    if (const auto parent = mustLive({driveId, it.parentId}); !parent.ok()) return parent.error();
    if (const auto free = checkNameFree({driveId, it.parentId}, it.name, id); !free.ok()) return free.error();
    it.trashed = false;
    it.lastModifiedBy = userId;
    indexName(it);
    saveItem(it);
    record("file_restore", it, pathLocked(key), ancestorsLocked(key), userId);
    return it;
}

// No action is recorded and no waiter woken. checkWritable is not used, so a root can be locked
// and a locked item unlocked.
ApiResult<void> Store::setLocked(int64_t driveId, int64_t id, bool locked) {
    std::lock_guard lock(_mutex);
    const auto live = mustLive({driveId, id});
    if (!live.ok()) return live.error();
    Item &it = *live.value();
    it.locked = locked;
    saveItem(it);
    return {};
}

// Caller holds _mutex. seq is not bound, so the database assigns it; the after path and ancestors
// come from the current maps. Woken waiters run only once the caller releases the mutex.
void Store::record(const std::string &action, const Item &item, const std::string &pathBefore, const std::string &ancestorsBefore,
                   int64_t userId) {
    Stmt st(_db, "INSERT INTO actions(drive_id, action, file_id, parent_id, path_before, path_after, anc_before, "
                 "anc_after, is_dir, size, created_at, modified_at, symlink, user_id, at) "
                 "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    st.bind(1, item.driveId).bind(2, action).bind(3, item.id).bind(4, item.parentId).bind(5, pathBefore);
    const ItemKey key{item.driveId, item.id};
    st.bind(6, pathLocked(key)).bind(7, ancestorsBefore).bind(8, ancestorsLocked(key)).bind(9, int64_t{item.dir});
    st.bind(10, item.size).bind(11, item.createdAt).bind(12, item.modifiedAt).bind(13, item.symlink).bind(14, userId);
    st.bind(15, nowSeconds()).run();
    _changed.notify_all();
}

// The highest seq over all drives, 0 when there are none.
int64_t Store::lastSeqLocked() {
    Stmt st(_db, "SELECT COALESCE(MAX(seq), 0) FROM actions");
    st.step();
    return st.i64(0);
}

// The drive is ignored; seq is shared by all drives, so one drive's actions have gaps.
int64_t Store::lastSeq(int64_t) {
    std::lock_guard lock(_mutex);
    return lastSeqLocked();
}

std::vector<Action> Store::actionsAfterLocked(int64_t driveId, int64_t seq, int limit) {
    Stmt st(_db, "SELECT seq, action, file_id, parent_id, path_before, path_after, anc_before, anc_after, is_dir, "
                 "size, created_at, modified_at, symlink FROM actions WHERE drive_id=? AND seq>? ORDER BY seq LIMIT ?");
    st.bind(1, driveId).bind(2, seq).bind(3, int64_t{limit});
    std::vector<Action> list;
    while (st.step())
        list.push_back(Action{st.i64(0), st.text(1), st.i64(2), st.i64(3), st.text(4), st.text(5), st.text(6), st.text(7),
                              st.i64(8) != 0, st.i64(9), st.i64(10), st.i64(11), st.text(12)});
    return list;
}

std::vector<Action> Store::actionsAfter(int64_t driveId, int64_t seq, int limit) {
    std::lock_guard lock(_mutex);
    return actionsAfterLocked(driveId, seq, limit);
}

// Scans batches of 500 after seq, moving seq past each batch, then waits for a change or the
// deadline; a wake or a spurious return rescans from the last seq seen. wanted runs under _mutex,
// so it must not call Store methods.
bool Store::waitForAction(int64_t driveId, int64_t seq, const std::function<bool(const Action &)> &wanted,
                          std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(_mutex);
    ++_waiting;
    bool found = false;
    while (!found && !_stopping) {
        for (auto batch = actionsAfterLocked(driveId, seq, 500); !batch.empty() && !found;
             batch = actionsAfterLocked(driveId, seq, 500)) {
            for (const auto &a : batch) found = found || wanted(a);
            seq = batch.back().seq;
        }
        // wait_until releases the mutex while it waits.
        if (found || _changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    // After a timeout or a stop, one last scan catches actions recorded since the previous one.
    if (!found)
        for (const auto &a : actionsAfterLocked(driveId, seq, 100000)) found = found || wanted(a);
    --_waiting;
    return found;
}

// _stopping is never reset: once it is set, every later waitForAction returns after a single scan
// without waiting.
void Store::wakeAll() {
    std::lock_guard lock(_mutex);
    _stopping = true;
    _changed.notify_all();
}

int Store::pendingWaits() {
    std::lock_guard lock(_mutex);
    return _waiting;
}

} // namespace ZYN::emulator
