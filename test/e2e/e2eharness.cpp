/*
 * Builds a real sync between a temporary folder and a fresh emulator drive for end-to-end tests,
 * and gives tests ways to change either side, wait for the sync to settle and read both trees
 * back. The constructor loads the shipped exclusion templates and inserts the sync's row in the
 * settings database before it creates the SyncPal, whose errors are gathered through its callback;
 * restart swaps in a new SyncPal on the same databases. Remote changes go through the emulator's
 * admin routes, each turning paths into ids first. Both tree readers give TreeState maps keyed by
 * the same '/'-separated relative paths, so the two sides compare directly.
 */
#include "e2eharness.h"

#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/utility/utility.h"
#include "libcommonserver/vfs/vfs.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/requests/exclusiontemplatecache.h"
#include "support/files.h"
#include "support/waitfor.h"
#include "version.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace ZYN::test {

namespace {
// A path as a query value: names may hold spaces, '&', '#' or '+'.
std::string queryValue(const std::string &text) {
    std::string encoded;
    // Poco escapes the characters given here as well as those outside the unreserved set, so "a&b
    // c" goes out as "a%26b%20c" and a '+' becomes "%2B" rather than being read back as a space.
    Poco::URI::encode(text, "!#$&'()*+,;=?@[]", encoded);
    return encoded;
}

std::string toJson(const Poco::JSON::Object &body) {
    std::ostringstream out;
    body.stringify(out);
    return out.str();
}
} // namespace

// One line per item: the path, a '/' after folders, the hash, and " -> target" for links; gtest
// prints a TreeState this way in failed comparisons.
std::ostream &operator<<(std::ostream &out, const TreeState &tree) {
    for (const auto &[path, item] : tree)
        out << "\n  " << path << (item.dir ? "/" : "") << " " << item.hash << (item.linkTarget.empty() ? "" : " -> ")
            << item.linkTarget;
    return out;
}

// gtest calls this to print one ItemState when an expectation on it fails.
void PrintTo(const ItemState &item, std::ostream *out) {
    *out << (item.dir ? "dir" : "file") << " " << item.hash << item.linkTarget;
}

EndToEndSync::EndToEndSync() : _emulator({"--longpoll-max", "1"}), _settings(_emulator) {
    // The order matters: the templates and the sync row must exist before createSyncPal, which is
    // given nothing but syncDbId to find the sync by.
    useDefaultExclusionTemplates();
    std::filesystem::create_directory(localRoot());
    bool ok = ParmsDb::instance()->insertSync(Sync(syncDbId, SettingsFixture::driveDbId, localRoot(), "", "", rootId(), false,
                                                   false, VirtualFileMode::Off, false, _dbDir.path() / ".sync.db", false, "", "",
                                                   0));
    EXPECT_TRUE(ok);
    createSyncPal();
}

void EndToEndSync::createSyncPal() {
    ExitInfo result;
    // VfsOff matches the VirtualFileMode::Off stored in the row just inserted.
    _syncPal = SyncPal::create(ParmsDb::instance(), std::make_shared<VfsOff>(), syncDbId, ZYNDRO_VERSION_STR, result);
    EXPECT_TRUE(_syncPal) << static_cast<int>(result.code());
    // The callback runs on the sync's threads and captures this, so the SyncPal must be stopped
    // before this object goes away, which the destructor does.
    if (_syncPal) _syncPal->_addErrorCallback = [this](const Error &error) { _errors.push_back(error); };
}

void EndToEndSync::restart() {
    // The old sync is stopped and dropped before a new one is created on the same databases, so
    // the two never run at once.
    if (_syncPal) _syncPal->stop();
    _syncPal.reset();
    createSyncPal();
    // A failed creation has already been reported by createSyncPal, and there is nothing to start.
    if (!_syncPal) return;
    // The new run's first whole cycle decides, not a flag left by the one before.
    _syncPal->setSyncHasFullyCompleted(false);
    _syncPal->start();
}

EndToEndSync::~EndToEndSync() {
    if (_syncPal) _syncPal->stop();
    // The template cache is static and outlives this object, so it is reset for whichever test
    // comes next.
    ExclusionTemplateCache::reset();
}

// The templates a real installation starts with: the shipped list, taken in by the settings database's own loader (the
// one it runs when it opens), and a template cache that reads them from there.
void EndToEndSync::useDefaultExclusionTemplates() {
    const auto parmsDb = ParmsDb::instance();
    std::error_code error;
    // The settings database's list file may already exist, hence the overwrite; a copy failure
    // lands in error instead of throwing.
    std::filesystem::copy_file(ZYN_DEFAULT_EXCLUDE_LIST, parmsDb->excludeListFilePath(),
                               std::filesystem::copy_options::overwrite_existing, error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(parmsDb->updateExclusionTemplates());
    // Reset after the update so that the cache reads the templates freshly loaded into the
    // database.
    ExclusionTemplateCache::reset();
}

bool EndToEndSync::runUntilIdle(std::chrono::seconds bound) {
    using namespace std::chrono;
    const auto giveUp = steady_clock::now() + bound;
    // The mark is taken once, before the loop, so every slice below waits for the same request.
    const uint64_t mark = _syncPal->askQuietCycle();
    while (steady_clock::now() < giveUp) {
        // A sync that ends on its own does not end the wait: look at it now and then.
        if (_syncPal->waitQuietCycle(mark, std::min(giveUp, steady_clock::now() + milliseconds(250)))) return true;
        const SyncStatus status = _syncPal->status();
        // A sync in Error or Stopped will never report a quiet cycle, so the wait ends at once
        // with false instead of running out the bound.
        if (status == SyncStatus::Error || status == SyncStatus::Stopped) return false;
    }
    return false;
}

std::string EndToEndSync::remoteId(const std::string &path) const {
    return _emulator
            .adminObject("GET", "/admin/drives/" + std::to_string(_settings.account().driveId) +
                                        "/resolve?path=" + queryValue("/" + path))
            ->getValue<std::string>("id");
}

std::string EndToEndSync::addRemote(const std::string &parentPath, const std::string &name, bool dir,
                                    const std::string &content) const {
    // An empty parentPath means the drive's root; any other parent is looked up by path, so it
    // must already exist on the drive.
    const std::string parent = parentPath.empty() ? rootId() : remoteId(parentPath);
    const std::string json = "{\"parent_id\":" + parent + ",\"name\":\"" + name + "\",\"type\":\"" + (dir ? "dir" : "file") +
                             "\"" + (dir ? "" : ",\"content\":\"" + content + "\"") + "}";
    return _emulator.adminObject("POST", "/admin/items", json)->getValue<std::string>("id");
}

void EndToEndSync::trashRemote(const std::string &path) const {
    (void)_emulator.admin("DELETE", "/admin/items/" + remoteId(path));
}

void EndToEndSync::editRemote(const std::string &path, const std::string &content) const {
    Poco::JSON::Object body;
    body.set("content", content);
    (void)_emulator.admin("PUT", "/admin/items/" + remoteId(path) + "/content", toJson(body));
}

void EndToEndSync::moveRemote(const std::string &path, const std::string &parentPath, const std::string &newName) const {
    Poco::JSON::Object body;
    // The emulator takes parent_id as a number, while ids are kept here as decimal strings; with
    // no newName the item keeps its name.
    body.set("parent_id", std::stoll(parentPath.empty() ? rootId() : remoteId(parentPath)));
    if (!newName.empty()) body.set("name", newName);
    (void)_emulator.admin("POST", "/admin/items/" + remoteId(path) + "/move", toJson(body));
}

void EndToEndSync::renameRemote(const std::string &path, const std::string &newName) const {
    Poco::JSON::Object body;
    body.set("name", newName);
    (void)_emulator.admin("POST", "/admin/items/" + remoteId(path) + "/rename", toJson(body));
}

bool EndToEndSync::changeBothSidesAtOnce(const std::function<void()> &change) {
    // The change runs only once the sync really is paused; if it never pauses, nothing is changed.
    _syncPal->pause();
    if (!waitFor([this] { return _syncPal->isPaused(); })) return false;
    change();
    const bool seen = waitFor(
            [this] { return _syncPal->snapshotUpdated(ReplicaSide::Local) && _syncPal->snapshotUpdated(ReplicaSide::Remote); });
    // The sync is resumed even when the observers saw nothing, so a false result never leaves it
    // paused.
    _syncPal->unpause();
    return seen;
}

TreeState EndToEndSync::remoteTree() const {
    TreeState tree;
    const auto items = _emulator.admin("GET", "/admin/drives/" + std::to_string(_settings.account().driveId) + "/tree")
                               .extract<Poco::JSON::Array::Ptr>();
    for (std::size_t i = 0; i < items->size(); ++i) {
        const auto item = items->getObject(static_cast<unsigned int>(i));
        std::string path = item->getValue<std::string>("path");
        if (!path.empty() && path.front() == '/') path.erase(0, 1);
        // The root comes back with the empty path or the root's id and is no item of the tree; the
        // "xxh3:" prefix is dropped below so that hashes match computeFileXxHash on the local
        // side.
        if (path.empty() || item->getValue<std::string>("id") == rootId()) continue;
        ItemState state;
        state.dir = item->getValue<std::string>("type") == "dir";
        if (item->has("symbolic_link"))
            state.linkTarget = item->getValue<std::string>("symbolic_link");
        else if (!state.dir)
            state.hash = item->getValue<std::string>("hash").substr(std::string("xxh3:").size());
        tree[path] = state;
    }
    return tree;
}

TreeState EndToEndSync::localTree() const {
    TreeState tree;
    for (auto it = std::filesystem::recursive_directory_iterator(localRoot());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const auto &entry = *it;
        if (entry.path().filename().string().front() == '.') { // hidden items are not synced
            // A hidden real folder is skipped with all it holds; a hidden link is only skipped,
            // since the iterator does not follow links into folders.
            if (entry.is_directory() && !entry.is_symlink()) it.disable_recursion_pending();
            continue;
        }
        ItemState state;
        // Links are tested first: is_directory follows the link, so without this order a link to a
        // folder would be taken for a folder.
        if (entry.is_symlink()) {
            state.linkTarget = std::filesystem::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            state.dir = true;
        } else {
            // A hashing failure fails the test, but the item is still recorded, with whatever hash
            // was set.
            EXPECT_EQ(Utility::computeFileXxHash(entry.path(), state.hash), IoError::Success);
        }
        // Relative and '/'-separated, so the key has the same form as remoteTree's paths.
        tree[std::filesystem::relative(entry.path(), localRoot()).generic_string()] = state;
    }
    return tree;
}

void EndToEndSync::expectDatabaseMatches(const TreeState &tree) const {
    const auto syncDb = _syncPal->syncDb();
    for (const auto &[path, state] : tree) {
        NodeId localId;
        // ASSERT returns from this function at the first path whose local id or row lookup fails,
        // so the paths after it go unchecked.
        ASSERT_TRUE(IoHelper::getNodeId(localRoot() / path, localId)) << path;
        DbNode row;
        bool found = false;
        ASSERT_TRUE(syncDb->node(ReplicaSide::Local, localId, row, found)) << path;
        EXPECT_TRUE(found) << "no row for " << path;
        if (found) {
            // The row, found through the local id, must name the id the emulator now gives for the
            // same path.
            EXPECT_EQ(row.nodeIdRemote(), std::optional<NodeId>(remoteId(path))) << path;
        }
    }
}

void localFile(EndToEndSync &sync, const std::string &path, const std::string &content) {
    // The ASSERT returns only from this helper; the calling test keeps running with the failure
    // recorded.
    ASSERT_TRUE(writeFile(sync.localRoot() / path, content));
}

} // namespace ZYN::test
