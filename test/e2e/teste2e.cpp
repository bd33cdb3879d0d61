#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/utility/utility.h"
#include "libcommonserver/vfs/vfs.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/syncpal/syncpal.h"
#include "support/emulator.h"
#include "support/files.h"
#include "support/settingsfixture.h"
#include "support/tempdir.h"
#include "version.h"

#include <Poco/JSON/Array.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace ZYN::test {
namespace {

constexpr int syncDbId = 1;

// What one item of a tree is, as both sides must agree on it.
struct ItemState {
        bool dir = false;
        std::string hash; // XXH3 of the contents, files only
        std::string linkTarget;
        bool operator==(const ItemState &) const = default;
};
using TreeState = std::map<std::string, ItemState>; // path relative to the sync root, '/'-separated

std::ostream &operator<<(std::ostream &out, const TreeState &tree) {
    for (const auto &[path, item] : tree)
        out << "\n  " << path << (item.dir ? "/" : "") << " " << item.hash << (item.linkTarget.empty() ? "" : " -> ")
            << item.linkTarget;
    return out;
}

// A fresh emulator drive, a temporary sync folder and a real sync between them (every worker of the engine).
class EndToEndSync {
    public:
        EndToEndSync() : _emulator({"--longpoll-max", "1"}), _settings(_emulator) {
            std::filesystem::create_directory(localRoot());
            bool ok = ParmsDb::instance()->insertSync(Sync(syncDbId, SettingsFixture::driveDbId, localRoot(), "", "",
                                                           rootId(), false, false, VirtualFileMode::Off, false,
                                                           _dbDir.path() / ".sync.db", false, "", "", 0));
            EXPECT_TRUE(ok);
            ExitInfo result;
            _syncPal = SyncPal::create(ParmsDb::instance(), std::make_shared<VfsOff>(), syncDbId, ZYNDRO_VERSION_STR, result);
            EXPECT_TRUE(_syncPal) << static_cast<int>(result.code());
            if (_syncPal) _syncPal->_addErrorCallback = [this](const Error &error) { _errors.push_back(error); };
        }
        ~EndToEndSync() {
            if (_syncPal) _syncPal->stop();
        }

        SyncPath localRoot() const { return _syncDir.path() / "sync"; }
        std::string rootId() const { return std::to_string(_settings.account().rootId); }
        const Emulator &emulator() const { return _emulator; }
        SyncPal &syncPal() { return *_syncPal; }

        void start() { _syncPal->start(); }

        // Waits until the sync has stayed idle for a while (the watcher's events and the long poll have had their
        // turn); false when it never settles.
        [[nodiscard]] bool runUntilIdle() {
            using namespace std::chrono;
            const auto giveUp = steady_clock::now() + seconds(60);
            auto idleSince = steady_clock::time_point::max();
            while (steady_clock::now() < giveUp) {
                const SyncStatus status = _syncPal->status();
                if (status == SyncStatus::Error || status == SyncStatus::Stopped) return false;
                const bool quiet = status == SyncStatus::Idle && !_syncPal->observerUpdating(ReplicaSide::Local) &&
                                   !_syncPal->observerUpdating(ReplicaSide::Remote);
                if (!quiet) {
                    idleSince = steady_clock::time_point::max();
                } else if (idleSince == steady_clock::time_point::max()) {
                    idleSince = steady_clock::now();
                } else if (steady_clock::now() - idleSince > milliseconds(2500)) {
                    return true;
                }
                std::this_thread::sleep_for(milliseconds(50));
            }
            return false;
        }

        // Remote side, through the emulator's admin routes.
        std::string remoteId(const std::string &path) const {
            return _emulator.adminObject("GET", "/admin/drives/" + std::to_string(_settings.account().driveId) +
                                                        "/resolve?path=/" + path)
                    ->getValue<std::string>("id");
        }
        std::string addRemote(const std::string &parentPath, const std::string &name, bool dir,
                              const std::string &content = "remote") const {
            const std::string parent = parentPath.empty() ? rootId() : remoteId(parentPath);
            const std::string json = "{\"parent_id\":" + parent + ",\"name\":\"" + name + "\",\"type\":\"" +
                                     (dir ? "dir" : "file") + "\"" + (dir ? "" : ",\"content\":\"" + content + "\"") + "}";
            return _emulator.adminObject("POST", "/admin/items", json)->getValue<std::string>("id");
        }

        void trashRemote(const std::string &path) const { (void)_emulator.admin("DELETE", "/admin/items/" + remoteId(path)); }

        TreeState remoteTree() const {
            TreeState tree;
            const auto items = _emulator.admin("GET", "/admin/drives/" + std::to_string(_settings.account().driveId) + "/tree")
                                       .extract<Poco::JSON::Array::Ptr>();
            for (std::size_t i = 0; i < items->size(); ++i) {
                const auto item = items->getObject(static_cast<unsigned int>(i));
                std::string path = item->getValue<std::string>("path");
                if (!path.empty() && path.front() == '/') path.erase(0, 1);
                if (path.empty() || item->getValue<std::string>("id") == rootId()) continue;
                ItemState state;
                state.dir = item->getValue<std::string>("type") == "dir";
                if (item->has("symbolic_link")) state.linkTarget = item->getValue<std::string>("symbolic_link");
                else if (!state.dir) state.hash = item->getValue<std::string>("hash").substr(std::string("xxh3:").size());
                tree[path] = state;
            }
            return tree;
        }

        TreeState localTree() const {
            TreeState tree;
            for (auto it = std::filesystem::recursive_directory_iterator(localRoot());
                 it != std::filesystem::recursive_directory_iterator(); ++it) {
                const auto &entry = *it;
                if (entry.path().filename().string().front() == '.') { // hidden items are not synced
                    if (entry.is_directory() && !entry.is_symlink()) it.disable_recursion_pending();
                    continue;
                }
                ItemState state;
                if (entry.is_symlink()) {
                    state.linkTarget = std::filesystem::read_symlink(entry.path()).string();
                } else if (entry.is_directory()) {
                    state.dir = true;
                } else {
                    EXPECT_EQ(Utility::computeFileXxHash(entry.path(), state.hash), IoError::Success);
                }
                tree[std::filesystem::relative(entry.path(), localRoot()).generic_string()] = state;
            }
            return tree;
        }

        // Every local item has a row that names the remote item at the same path.
        void expectDatabaseMatches(const TreeState &tree) const {
            const auto syncDb = _syncPal->syncDb();
            for (const auto &[path, state] : tree) {
                NodeId localId;
                ASSERT_TRUE(IoHelper::getNodeId(localRoot() / path, localId)) << path;
                DbNode row;
                bool found = false;
                ASSERT_TRUE(syncDb->node(ReplicaSide::Local, localId, row, found)) << path;
                EXPECT_TRUE(found) << "no row for " << path;
                if (found) {
                    EXPECT_EQ(row.nodeIdRemote(), std::optional<NodeId>(remoteId(path))) << path;
                }
            }
        }

        const std::vector<Error> &errors() const { return _errors; }

    private:
        TempDir _syncDir;
        TempDir _dbDir;
        Emulator _emulator;
        SettingsFixture _settings;
        std::shared_ptr<SyncPal> _syncPal;
        std::vector<Error> _errors;
};

void PrintTo(const ItemState &item, std::ostream *out) {
    *out << (item.dir ? "dir" : "file") << " " << item.hash << item.linkTarget;
}

struct Scenario {
        const char *name;
        // The state both sides start from (made on either side, then synced).
        std::function<void(EndToEndSync &)> prepare;
        // The change under test.
        std::function<void(EndToEndSync &)> change;
        // What both trees must hold at the end.
        std::vector<std::string> expectedPaths;
};

void PrintTo(const Scenario &scenario, std::ostream *out) {
    *out << scenario.name;
}

void localFile(EndToEndSync &sync, const std::string &path, const std::string &content = "local") {
    ASSERT_TRUE(writeFile(sync.localRoot() / path, content));
}

const std::vector<Scenario> &scenarios() {
    static const std::vector<Scenario> table = {
            {"local file created", [](EndToEndSync &) {}, [](EndToEndSync &s) { localFile(s, "a.txt"); }, {"a.txt"}},
            {"local folder created",
             [](EndToEndSync &) {},
             [](EndToEndSync &s) {
                 std::filesystem::create_directory(s.localRoot() / "d");
                 localFile(s, "d/b.txt");
             },
             {"d", "d/b.txt"}},
            {"remote file created", [](EndToEndSync &) {}, [](EndToEndSync &s) { s.addRemote("", "r.txt", false); }, {"r.txt"}},
            {"remote folder created",
             [](EndToEndSync &) {},
             [](EndToEndSync &s) {
                 s.addRemote("", "rd", true);
                 s.addRemote("rd", "in.txt", false);
             },
             {"rd", "rd/in.txt"}},
            {"local file edited", [](EndToEndSync &s) { localFile(s, "e.txt", "before"); },
             [](EndToEndSync &s) { localFile(s, "e.txt", "after, longer"); }, {"e.txt"}},
            {"remote file edited", [](EndToEndSync &s) { s.addRemote("", "e.txt", false, "before"); },
             [](EndToEndSync &s) {
                 (void) s.emulator().admin("PUT", "/admin/items/" + s.remoteId("e.txt") + "/content",
                                           R"({"content":"after, longer"})");
             },
             {"e.txt"}},
            {"local file renamed", [](EndToEndSync &s) { localFile(s, "old.txt"); },
             [](EndToEndSync &s) { std::filesystem::rename(s.localRoot() / "old.txt", s.localRoot() / "new.txt"); }, {"new.txt"}},
            {"remote file renamed", [](EndToEndSync &s) { s.addRemote("", "old.txt", false); },
             [](EndToEndSync &s) {
                 (void) s.emulator().admin("POST", "/admin/items/" + s.remoteId("old.txt") + "/rename", R"({"name":"new.txt"})");
             },
             {"new.txt"}},
            {"local file moved",
             [](EndToEndSync &s) {
                 std::filesystem::create_directory(s.localRoot() / "to");
                 localFile(s, "m.txt");
             },
             [](EndToEndSync &s) { std::filesystem::rename(s.localRoot() / "m.txt", s.localRoot() / "to" / "m.txt"); },
             {"to", "to/m.txt"}},
            {"remote file moved",
             [](EndToEndSync &s) {
                 s.addRemote("", "to", true);
                 s.addRemote("", "m.txt", false);
             },
             [](EndToEndSync &s) {
                 (void) s.emulator().admin("POST", "/admin/items/" + s.remoteId("m.txt") + "/move",
                                           "{\"parent_id\":" + s.remoteId("to") + "}");
             },
             {"to", "to/m.txt"}},
            {"local file deleted",
             [](EndToEndSync &s) {
                 localFile(s, "gone.txt");
                 localFile(s, "kept.txt");
             },
             [](EndToEndSync &s) { std::filesystem::remove(s.localRoot() / "gone.txt"); }, {"kept.txt"}},
            {"local folder deleted",
             [](EndToEndSync &s) {
                 std::filesystem::create_directories(s.localRoot() / "d" / "sub");
                 localFile(s, "d/a.txt");
                 localFile(s, "d/sub/b.txt");
             },
             [](EndToEndSync &s) { std::filesystem::remove_all(s.localRoot() / "d"); }, {}},
            {"remote file deleted",
             [](EndToEndSync &s) {
                 s.addRemote("", "gone.txt", false);
                 s.addRemote("", "kept.txt", false);
             },
             [](EndToEndSync &s) { s.trashRemote("gone.txt"); }, {"kept.txt"}},
            {"remote folder deleted",
             [](EndToEndSync &s) {
                 s.addRemote("", "d", true);
                 s.addRemote("d", "sub", true);
                 s.addRemote("d", "a.txt", false);
                 s.addRemote("d/sub", "b.txt", false);
             },
             [](EndToEndSync &s) { s.trashRemote("d"); }, {}},
    };
    return table;
}

class EndToEnd : public ::testing::TestWithParam<Scenario> {};

TEST_P(EndToEnd, BothSidesConverge) {
    const Scenario &scenario = GetParam();
    EndToEndSync sync;
    scenario.prepare(sync);
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle()) << "the first sync did not settle";
    scenario.change(sync);
    ASSERT_TRUE(sync.runUntilIdle()) << "the sync of the change did not settle";

    const TreeState local = sync.localTree();
    const TreeState remote = sync.remoteTree();
    EXPECT_EQ(local, remote) << "local:" << local << "\nremote:" << remote;
    std::vector<std::string> paths;
    for (const auto &[path, state] : local) paths.push_back(path);
    EXPECT_EQ(paths, scenario.expectedPaths) << local;
    sync.expectDatabaseMatches(local);
    for (const Error &error : sync.errors())
        ADD_FAILURE() << "error reported: " << error.workerName() << " " << static_cast<int>(error.exitCode()) << " "
                      << static_cast<int>(error.exitCause()) << " " << error.path();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, EndToEnd, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                             std::string name = info.param.name;
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

} // namespace
} // namespace ZYN::test
