// End to end: the lines of the runner's watch mode, one per completed item, name the kind, side and path of that
// item's own operation; and a file an editor replaces (written aside, renamed over) is one local edit.
#include "e2eharness.h"

#include "libcommonserver/io/iohelper.h"
#include "libsyncengine/worker_base/syncfileitem.h"
#include "runreport.h"
#include "support/files.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ZYN::test {
namespace {

// The watch lines of a sync, as the runner prints them; filled on the sync's threads.
class WatchLines {
    public:
        explicit WatchLines(SyncPal &syncPal) {
            syncPal._addCompletedItemCallback = [this](int, const SyncFileItem &item, bool) {
                const auto line = _report.addItem(item);
                const std::scoped_lock lock(_mutex);
                if (line) _lines.push_back(*line);
            };
        }
        // The lines printed since the last call.
        std::vector<std::string> take() {
            const std::scoped_lock lock(_mutex);
            return std::exchange(_lines, {});
        }

    private:
        RunReport _report;
        std::mutex _mutex; // guards _lines
        std::vector<std::string> _lines;
};

// Whether the lines are the patterns, one each, in any order ('*' stands for any text: conflict names carry a date).
bool matchOneEach(std::vector<std::string> lines, const std::vector<std::string> &patterns) {
    if (lines.size() != patterns.size()) return false;
    for (const std::string &pattern : patterns) {
        const auto it = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string &line) { return fnmatch(pattern.c_str(), line.c_str(), 0) == 0; });
        if (it == lines.end()) return false;
        lines.erase(it);
    }
    return true;
}

// A row's name as a test name: letters and digits only.
std::string testName(std::string name) {
    std::replace_if(
            name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
    return name;
}

struct WatchCase {
        const char *name;
        std::function<void(EndToEndSync &)> prepare;
        std::function<void(EndToEndSync &)> change;
        std::vector<std::string> lines;
        bool bothSidesAtOnce = false;
};

void PrintTo(const WatchCase &c, std::ostream *out) {
    *out << c.name;
}

const std::vector<WatchCase> &watchCases() {
    namespace fs = std::filesystem;
    static const std::vector<WatchCase> table = {
            {"local rename",
             [](EndToEndSync &s) { localFile(s, "a.txt"); },
             [](EndToEndSync &s) { fs::rename(s.localRoot() / "a.txt", s.localRoot() / "b.txt"); },
             {"remote move a.txt -> b.txt Success"}},
            {"local move into a folder",
             [](EndToEndSync &s) {
                 localFile(s, "a.txt");
                 fs::create_directory(s.localRoot() / "d");
             },
             [](EndToEndSync &s) { fs::rename(s.localRoot() / "a.txt", s.localRoot() / "d" / "a.txt"); },
             {"remote move a.txt -> d/a.txt Success"}},
            {"local delete",
             [](EndToEndSync &s) { localFile(s, "a.txt"); },
             [](EndToEndSync &s) { fs::remove(s.localRoot() / "a.txt"); },
             {"remote delete a.txt Success"}},
            {"remote rename",
             [](EndToEndSync &s) { localFile(s, "a.txt"); },
             [](EndToEndSync &s) { s.renameRemote("a.txt", "b.txt"); },
             {"local move a.txt -> b.txt Success"}},
            {"remote delete",
             [](EndToEndSync &s) { localFile(s, "a.txt"); },
             [](EndToEndSync &s) { s.trashRemote("a.txt"); },
             {"local delete a.txt Success"}},
            // Two operations end under one path: the delete of the old file and the download of the new one.
            {"remote file replaced by another of the same name",
             [](EndToEndSync &s) { localFile(s, "a.txt"); },
             [](EndToEndSync &s) {
                 s.trashRemote("a.txt");
                 s.addRemote("", "a.txt", false, "another file");
             },
             {"local delete a.txt Success", "local create a.txt Success"}},
            // The local file out of the way, then the drive's version under its name: two operations at one path.
            {"edited on both sides",
             [](EndToEndSync &s) { localFile(s, "a.txt", "first"); },
             [](EndToEndSync &s) {
                 localFile(s, "a.txt", "local version");
                 s.editRemote("a.txt", "drive version");
             },
             {"local move a.txt -> a_conflict_*.txt: a conflict, both sides edited the file; both versions are kept",
              "local create a.txt Success", "remote create a_conflict_*.txt Success"},
             true},
    };
    return table;
}

class EndToEndWatch : public ::testing::TestWithParam<WatchCase> {};

TEST_P(EndToEndWatch, EachLineNamesItsOwnKindSideAndPath) {
    const WatchCase &c = GetParam();
    EndToEndSync sync;
    WatchLines lines(sync.syncPal());
    c.prepare(sync);
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle()) << "the first sync did not settle";
    (void)lines.take();

    if (c.bothSidesAtOnce) {
        ASSERT_TRUE(sync.changeBothSidesAtOnce([&] { c.change(sync); }));
    } else {
        c.change(sync);
    }
    ASSERT_TRUE(sync.runUntilIdle()) << "the sync of the change did not settle";
    const auto printed = lines.take();
    EXPECT_TRUE(matchOneEach(printed, c.lines))
            << "printed:" << ::testing::PrintToString(printed) << "\nexpected:" << ::testing::PrintToString(c.lines);
}

INSTANTIATE_TEST_SUITE_P(Operations, EndToEndWatch, ::testing::ValuesIn(watchCases()),
                         [](const ::testing::TestParamInfo<WatchCase> &info) { return testName(info.param.name); });

// A file replaced by a new one under its name (a new inode): how editors save, and how a download lands.
struct Replacement {
        const char *name;
        std::function<void(EndToEndSync &, const std::string &content)> replace;
        const char *line; // the one watch line of each replacement
};

void PrintTo(const Replacement &replacement, std::ostream *out) {
    *out << replacement.name;
}

const std::vector<Replacement> &replacements() {
    namespace fs = std::filesystem;
    static const std::vector<Replacement> table = {
            // Written aside under a name the templates exclude, then renamed over.
            {"temporary excluded",
             [](EndToEndSync &s, const std::string &content) {
                 localFile(s, "a.txt.tmp", content);
                 fs::rename(s.localRoot() / "a.txt.tmp", s.localRoot() / "a.txt");
             },
             "remote edit a.txt Success"},
            // The same with a name the sync takes in: it sees the temporary come, then move onto the file.
            {"temporary synced",
             [](EndToEndSync &s, const std::string &content) {
                 localFile(s, ".goutputstream-1Q2W3E", content);
                 fs::rename(s.localRoot() / ".goutputstream-1Q2W3E", s.localRoot() / "a.txt");
             },
             "remote edit a.txt Success"},
            // The old file moved to an excluded backup name, the new one written, the backup removed.
            {"backup moved aside",
             [](EndToEndSync &s, const std::string &content) {
                 fs::rename(s.localRoot() / "a.txt", s.localRoot() / "a.txt~");
                 localFile(s, "a.txt", content);
                 fs::remove(s.localRoot() / "a.txt~");
             },
             "remote edit a.txt Success"},
            // The drive's edit, which the download writes aside and renames over the local file.
            {"drive edit downloaded", [](EndToEndSync &s, const std::string &content) { s.editRemote("a.txt", content); },
             "local edit a.txt Success"},
    };
    return table;
}

// Birth times count whole seconds: a file made within the second of the one it replaces shares its birth time and
// would hide the new one. Waits until that second is over.
void waitForNextSecondAfterBirthOf(const SyncPath &path) {
    FileStat stat;
    IoError ioError = IoError::Unknown;
    ASSERT_TRUE(IoHelper::getFileStat(path, &stat, ioError));
    ASSERT_EQ(ioError, IoError::Success);
    ASSERT_TRUE(waitFor([&] { return std::time(nullptr) > stat.creationTime; }));
}

// A file replaced twice (the second new file may get the inode number the first one freed). Each replacement is one
// edit: the other side takes the content, the drive's file keeps its id, and nothing is left to do afterwards, not
// even after a restart. The shipped templates leave the editors' temporaries (*.tmp, *~) out.
class ReplacedFile : public ::testing::TestWithParam<Replacement> {};

TEST_P(ReplacedFile, IsOneEditPropagatedOnce) {
    const Replacement &replacement = GetParam();
    EndToEndSync sync;
    WatchLines lines(sync.syncPal());
    localFile(sync, "a.txt", "first version");
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle()) << "the first sync did not settle";
    const std::string remoteId = sync.remoteId("a.txt");
    (void)lines.take();

    for (const std::string content : {"the edited version, longer", "edited again"}) {
        SCOPED_TRACE(content);
        waitForNextSecondAfterBirthOf(sync.localRoot() / "a.txt");
        replacement.replace(sync, content);
        ASSERT_TRUE(sync.runUntilIdle()) << "the sync of the edit did not settle";
        const TreeState local = sync.localTree();
        const TreeState remote = sync.remoteTree();
        EXPECT_EQ(local, remote) << "local:" << local << "\nremote:" << remote;
        EXPECT_EQ(readFile(sync.localRoot() / "a.txt"), content);
        EXPECT_EQ(sync.remoteId("a.txt"), remoteId) << "an edit keeps the drive's item";
        sync.expectDatabaseMatches(local);
        const auto edited = lines.take();
        EXPECT_TRUE(matchOneEach(edited, {replacement.line})) << ::testing::PrintToString(edited);
    }

    sync.syncPal().stop();
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle()) << "the restarted sync did not settle";
    const auto later = lines.take();
    EXPECT_TRUE(later.empty()) << ::testing::PrintToString(later);
    EXPECT_EQ(sync.remoteId("a.txt"), remoteId);
    for (const Error &error : sync.errors())
        ADD_FAILURE() << "error reported: " << error.workerName() << " " << static_cast<int>(error.exitCode()) << " "
                      << static_cast<int>(error.exitCause()) << " " << error.path();
}

INSTANTIATE_TEST_SUITE_P(Replacements, ReplacedFile, ::testing::ValuesIn(replacements()),
                         [](const ::testing::TestParamInfo<Replacement> &info) { return testName(info.param.name); });

} // namespace
} // namespace ZYN::test
