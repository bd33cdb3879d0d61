// The runner killed (SIGKILL, through its test kill points) at the worst moments of propagation, then run again
// until idle: both sides must end equal to what the user made, with one database row per item.
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/support/emulator.h"
#include "runnerprocess.h"
#include "support/files.h"
#include "support/tempdir.h"

#include <Poco/JSON/Array.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <sqlite3.h>

namespace ZYN::test {
namespace {

// Path relative to the sync root -> the file's content, or nothing for a folder.
using CrashTree = std::map<std::string, std::optional<std::string>>;

std::string describe(const CrashTree &tree) {
    std::string text;
    for (const auto &[path, content] : tree) text += "\n  " + path + (content ? " \"" + content->substr(0, 40) + "\"" : "/");
    return text;
}

// One item of the drive as the emulator's admin tree gives it.
struct RemoteItem {
        std::string id;
        bool dir = false;
        std::string hash; // XXH3 of the content, files only
};

// Rows of a SQLite file, read with plain SQLite (the runner is not running when it is read).
std::vector<std::vector<std::string>> queryRows(const std::filesystem::path &file, const std::string &query) {
    std::vector<std::vector<std::string>> rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                    const auto *text = sqlite3_column_text(statement, column);
                    row.emplace_back(text ? reinterpret_cast<const char *>(text) : "");
                }
                rows.push_back(std::move(row));
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

// A fresh emulator drive, a sync folder and the runner program between them, run as a separate process each time.
class CrashSync {
    public:
        CrashSync() : _emulator({"--longpoll-max", "1"}), _account(_emulator.setupAccount()) {}

        const std::filesystem::path &localRoot() const { return _local; }
        const Emulator &emulator() const { return _emulator; }

        // One run until idle; with a kill point, the run is expected to die there.
        RunnerRun run(const std::string &killPoint = {}) const {
            RunnerProcess runner(_dir.path() / "run");
            runner.setEnv("ZYN_TEST_ABORT_AT", killPoint.empty() ? std::nullopt : std::optional<std::string>(killPoint));
            return runner.runWithSecretService(runnerArgs(_data, _local, _account, {"--until-idle", "--timeout", "120"}),
                                               _account.refreshToken + "\n");
        }

        std::string remoteId(const std::string &path) const {
            return _emulator.adminObject("GET", drivePath() + "/resolve?path=/" + path)->getValue<std::string>("id");
        }
        void addRemote(const std::string &path, const std::optional<std::string> &content) const {
            const auto slash = path.rfind('/');
            const std::string parent =
                    slash == std::string::npos ? std::to_string(_account.rootId) : remoteId(path.substr(0, slash));
            const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
            const std::string body = "{\"parent_id\":" + parent + ",\"name\":\"" + name + "\",\"type\":\"" +
                                     (content ? "file\",\"content\":\"" + *content + "\"" : "dir\"") + "}";
            (void)_emulator.admin("POST", "/admin/items", body);
        }

        // Every live item of the drive by path; a path seen twice is reported.
        std::map<std::string, RemoteItem> remoteItems() const {
            std::map<std::string, RemoteItem> items;
            const auto list = _emulator.admin("GET", drivePath() + "/tree").extract<Poco::JSON::Array::Ptr>();
            for (unsigned int i = 0; i < list->size(); ++i) {
                const auto object = list->getObject(i);
                std::string path = object->getValue<std::string>("path");
                if (!path.empty() && path.front() == '/') path.erase(0, 1);
                if (path.empty() || object->getValue<std::string>("id") == std::to_string(_account.rootId)) continue;
                RemoteItem item{object->getValue<std::string>("id"), object->getValue<std::string>("type") == "dir", {}};
                if (!item.dir) item.hash = object->getValue<std::string>("hash").substr(std::string("xxh3:").size());
                EXPECT_TRUE(items.emplace(path, item).second) << "two remote items at " << path;
            }
            return items;
        }

        CrashTree localTree() const {
            CrashTree tree;
            for (auto it = std::filesystem::recursive_directory_iterator(_local);
                 it != std::filesystem::recursive_directory_iterator(); ++it) {
                const std::string name = it->path().filename().string();
                if (name.front() == '.') { // hidden items are not synced
                    if (it->is_directory()) it.disable_recursion_pending();
                    continue;
                }
                const std::string path = std::filesystem::relative(it->path(), _local).generic_string();
                tree[path] = it->is_directory() ? std::nullopt : std::optional<std::string>(readFile(it->path()));
            }
            return tree;
        }

        // Both sides hold exactly `expected`, and the sync database has one row per item, naming both its ids.
        void expectConverged(const CrashTree &expected) const {
            const CrashTree local = localTree();
            EXPECT_TRUE(local == expected) << "local:" << describe(local) << "\nexpected:" << describe(expected);
            const auto remote = remoteItems();
            std::set<std::pair<std::string, std::string>> itemIds; // local id, remote id
            for (const auto &[path, content] : expected) {
                const auto found = remote.find(path);
                if (found == remote.end()) {
                    ADD_FAILURE() << "not on the drive: " << path;
                    continue;
                }
                EXPECT_EQ(found->second.dir, !content) << path;
                if (content) {
                    std::string localHash;
                    EXPECT_EQ(Utility::computeFileXxHash(_local / path, localHash), IoError::Success) << path;
                    EXPECT_EQ(found->second.hash, localHash) << "content differs on the drive: " << path;
                }
                NodeId localId;
                EXPECT_TRUE(IoHelper::getNodeId(_local / path, localId)) << path;
                itemIds.emplace(localId, found->second.id);
            }
            for (const auto &[path, item] : remote) EXPECT_TRUE(expected.contains(path)) << "left on the drive: " << path;

            std::set<std::pair<std::string, std::string>> rowIds;
            for (const auto &row :
                 queryRows(syncDbPath(), "SELECT nodeIdLocal, nodeIdDrive FROM node WHERE parentNodeId IS NOT NULL"))
                rowIds.emplace(row[0], row[1]);
            EXPECT_EQ(rowIds, itemIds) << "the sync database does not match the items";
        }

    private:
        std::string drivePath() const { return "/admin/drives/" + std::to_string(_account.driveId); }
        std::filesystem::path syncDbPath() const {
            const auto rows = queryRows(_data / ".parms.db", "SELECT dbPath FROM sync");
            return rows.empty() ? std::filesystem::path() : std::filesystem::path(rows.front().front());
        }

        TempDir _dir;
        std::filesystem::path _data = _dir.path() / "data";
        std::filesystem::path _local = _dir.path() / "sync";
        Emulator _emulator;
        EmulatorAccount _account;
};

void makeLocal(const CrashSync &sync, const CrashTree &tree) {
    for (const auto &[path, content] : tree) {
        if (content)
            ASSERT_TRUE(writeFile(sync.localRoot() / path, *content)) << path;
        else
            std::filesystem::create_directories(sync.localRoot() / path);
    }
}

void makeRemote(const CrashSync &sync, const CrashTree &tree) {
    for (const auto &[path, content] : tree) sync.addRemote(path, content); // parents sort before their children
}

// A file bigger than one request may carry, so that it goes up through an upload session. Made once, and only by
// the row that uses it: every test process builds the table of rows.
const std::string &sessionSizedContent() {
    static const std::string content = [] {
        std::string made(std::size_t{105} * 1024 * 1024, '\0');
        for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<char>('a' + (i * 7919 % 26));
        return made;
    }();
    return content;
}

// What both sides hold at the end, as a tree or as the function that makes it.
struct ExpectedTree {
        ExpectedTree(std::initializer_list<CrashTree::value_type> items) : make([tree = CrashTree(items)] { return tree; }) {}
        ExpectedTree(std::function<CrashTree()> maker) : make(std::move(maker)) {}
        std::function<CrashTree()> make;
};

struct CrashCase {
        const char *name;
        const char *killPoint;
        CrashTree synced;                              // made locally and synced before the change
        std::function<void(const CrashSync &)> change; // the change whose propagation is killed
        ExpectedTree expected;                         // both sides at the end
};

void PrintTo(const CrashCase &crashCase, std::ostream *out) {
    *out << crashCase.name;
}

const std::vector<CrashCase> &crashCases() {
    static const std::vector<CrashCase> table = {
            {"download_of_a_new_file",
             "download-before-row",
             {{"keep.txt", "kept"}},
             [](const CrashSync &s) {
                 makeRemote(s, {{"new", std::nullopt}, {"new/r.txt", "remote content"}});
             },
             {{"keep.txt", "kept"}, {"new", std::nullopt}, {"new/r.txt", "remote content"}}},
            {"download_of_an_edit",
             "download-before-row",
             {{"e.txt", "before"}},
             [](const CrashSync &s) {
                 (void)s.emulator().admin("PUT", "/admin/items/" + s.remoteId("e.txt") + "/content",
                                          R"({"content":"after, longer"})");
             },
             {{"e.txt", "after, longer"}}},
            {"remote_move_of_a_local_move",
             "remote-move-before-row",
             {{"to", std::nullopt}, {"m.txt", "moved"}},
             [](const CrashSync &s) { std::filesystem::rename(s.localRoot() / "m.txt", s.localRoot() / "to" / "m.txt"); },
             {{"to", std::nullopt}, {"to/m.txt", "moved"}}},
            {"remote_rename_of_a_local_folder_rename",
             "remote-move-before-row",
             {{"old", std::nullopt}, {"old/in.txt", "inside"}},
             [](const CrashSync &s) { std::filesystem::rename(s.localRoot() / "old", s.localRoot() / "new"); },
             {{"new", std::nullopt}, {"new/in.txt", "inside"}}},
            {"upload_session_of_a_big_file",
             "upload-session-between-chunks",
             {},
             [](const CrashSync &s) {
                 makeLocal(s, {{"big.bin", sessionSizedContent()}});
             },
             std::function<CrashTree()>([] {
                 return CrashTree{{"big.bin", sessionSizedContent()}};
             })},
            {"remote_delete_of_a_local_folder_delete",
             "delete-before-row",
             {{"keep.txt", "kept"}, {"d", std::nullopt}, {"d/a.txt", "a"}, {"d/sub", std::nullopt}, {"d/sub/b.txt", "b"}},
             [](const CrashSync &s) { std::filesystem::remove_all(s.localRoot() / "d"); },
             {{"keep.txt", "kept"}}},
            {"local_delete_of_a_remote_folder_delete",
             "delete-before-row",
             {{"keep.txt", "kept"}, {"d", std::nullopt}, {"d/a.txt", "a"}, {"d/sub", std::nullopt}, {"d/sub/b.txt", "b"}},
             [](const CrashSync &s) { (void)s.emulator().admin("DELETE", "/admin/items/" + s.remoteId("d")); },
             {{"keep.txt", "kept"}}},
    };
    return table;
}

class KilledRunner : public ::testing::TestWithParam<CrashCase> {};

TEST_P(KilledRunner, RunAgainConvergesWithNothingLostOrDoubled) {
    if (!RunnerProcess::secretServiceAvailable()) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    const CrashCase &crashCase = GetParam();
    CrashSync sync;
    std::filesystem::create_directories(sync.localRoot());
    makeLocal(sync, crashCase.synced);
    const RunnerRun first = sync.run();
    ASSERT_EQ(first.exitCode, 0) << "the first sync failed: " << first.out << first.err;

    crashCase.change(sync);
    const RunnerRun killed = sync.run(crashCase.killPoint);
    // dbus-run-session hands on the runner's death by a signal as 128 + the signal.
    // Not fatal: a run that went past its kill point may have lost something, which the end state shows.
    EXPECT_EQ(killed.exitCode, 128 + SIGKILL) << "the kill point was not reached: " << killed.out << killed.err;
    EXPECT_TRUE(killed.out.empty()) << killed.out;

    const RunnerRun again = sync.run();
    EXPECT_EQ(again.exitCode, 0) << "the run after the crash did not end idle without errors: " << again.out << again.err;
    sync.expectConverged(crashCase.expected.make());
}

INSTANTIATE_TEST_SUITE_P(AtEachKillPoint, KilledRunner, ::testing::ValuesIn(crashCases()),
                         [](const ::testing::TestParamInfo<CrashCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace ZYN::test
