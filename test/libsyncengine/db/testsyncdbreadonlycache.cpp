/*
 * Checks that SyncDbReadOnlyCache, once loaded, gives the same answers as the database it copies.
 * Each look-up helper turns one query into a single string holding the result flag, the found flag
 * and every output. Database-backed and cache-backed answers can then be compared as plain
 * strings. The fixture builds one tree in SetUp, and expectSameAnswers asks each case through a
 * cleared cache, then through a loaded one, after deleting the rows underneath it. The remaining
 * tests cover revisions and staleness, row-by-row reloads and changesSince, refusal of the unknown
 * side, an empty or dropped table, readers running during reloads, and rows no sound write
 * produces.
 */
#include "syncdbfixture.h"

#include "libsyncengine/db/syncdbreadonlycache.h"
#include "support/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ZYN::test {

namespace {

// Quotes a present string and prints absence as none, so an empty value ('') and a missing one
// never print alike.
std::string show(const std::optional<std::string> &value) {
    return value ? "'" + *value + "'" : "none";
}

// Numbers are printed bare and absence as none, so a cleared optional can be told from a zero.
std::string show(const std::optional<int64_t> &value) {
    return value ? std::to_string(*value) : "none";
}

// Prints every field of the node on one line, so two nodes give equal strings only when every
// field matches. Type and status are printed as their integer values.
std::string show(const DbNode &node) {
    std::ostringstream out;
    out << "{" << node.nodeId() << " parent=" << show(node.parentNodeId()) << " names='" << node.nameLocal() << "','"
        << node.nameRemote() << "' ids=" << show(node.nodeIdLocal()) << "," << show(node.nodeIdRemote())
        << " times=" << show(node.created()) << "," << show(node.lastModifiedLocal()) << "," << show(node.lastModifiedRemote())
        << " type=" << static_cast<int>(node.type()) << " size=" << node.size() << " checksum=" << show(node.checksum())
        << " status=" << static_cast<int>(node.status()) << " syncing=" << node.syncing() << "}";
    return out.str();
}

// Prefix of every answer: for example show(true, false) gives "ok not-found ", and its trailing
// space separates it from the output appended after it.
std::string show(bool result, bool found) {
    return std::string(result ? "ok" : "failed") + (found ? " found " : " not-found ");
}

// One look-up, its answer written out whole (result, found and every output).
using LookUp = std::function<std::string(SyncDbReadOnlyCache &)>;

// The name labels failed expectations and is the key answerOf searches by.
struct LookUpCase {
        std::string name;
        LookUp lookUp;
};

// The node starts default-constructed, so a look-up that leaves it alone prints the default node's
// fields, as pinned for an empty remote id.
LookUp nodeBySideId(ReplicaSide side, NodeId nodeId) {
    return [=](SyncDbReadOnlyCache &c) {
        DbNode node;
        bool found = false;
        const bool ok = c.node(side, nodeId, node, found);
        return show(ok, found) + show(node);
    };
}

LookUp nodeByDbId(DbNodeId dbNodeId) {
    return [=](SyncDbReadOnlyCache &c) {
        DbNode node;
        bool found = false;
        const bool ok = c.node(dbNodeId, node, found);
        return show(ok, found) + show(node);
    };
}

// The output is seeded with "untouched", so the answer tells a look-up that leaves it alone ("ok
// not-found untouched") from one that clears it ("ok not-found ").
LookUp parent(ReplicaSide side, NodeId nodeId) {
    return [=](SyncDbReadOnlyCache &c) {
        NodeId parentId = "untouched";
        bool found = false;
        const bool ok = c.parent(side, nodeId, parentId, found);
        return show(ok, found) + parentId;
    };
}

// Seeded like the parent look-up, so a cleared path prints as nothing after the prefix and an
// untouched one prints "untouched".
LookUp pathBySideId(ReplicaSide side, NodeId nodeId) {
    return [=](SyncDbReadOnlyCache &c) {
        SyncPath path = "untouched";
        bool found = false;
        const bool ok = c.path(side, nodeId, path, found);
        return show(ok, found) + path.string();
    };
}

// Both paths are joined with " | ". For example, a parent missing gives "ok not-found  | " when
// both outputs are cleared.
LookUp pathByDbId(DbNodeId dbNodeId) {
    return [=](SyncDbReadOnlyCache &c) {
        SyncPath local = "untouched";
        SyncPath remote = "untouched";
        bool found = false;
        const bool ok = c.path(dbNodeId, local, remote, found);
        return show(ok, found) + local.string() + " | " + remote.string();
    };
}

// The optional starts holding a value, so a look-up that resets it prints none and one that leaves
// it alone prints 'untouched'.
LookUp idByPath(ReplicaSide side, SyncPath path) {
    return [=](SyncDbReadOnlyCache &c) {
        std::optional<NodeId> nodeId = NodeId("untouched");
        bool found = false;
        const bool ok = c.id(side, path, nodeId, found);
        return show(ok, found) + show(nodeId);
    };
}

LookUp idByDbId(ReplicaSide side, DbNodeId dbNodeId) {
    return [=](SyncDbReadOnlyCache &c) {
        NodeId nodeId = "untouched";
        bool found = false;
        const bool ok = c.id(side, dbNodeId, nodeId, found);
        return show(ok, found) + nodeId;
    };
}

// The set starts with a sentinel entry {-3, before, before}, so the answer shows whether ids()
// keeps or drops prior content. Lines are sorted because unordered_set iteration order is
// unspecified.
LookUp allIds() {
    return [=](SyncDbReadOnlyCache &c) {
        std::unordered_set<NodeIds, NodeIds::HashFunction> ids{NodeIds{-3, "before", "before"}};
        bool found = false;
        const bool ok = c.ids(ids, found);
        std::vector<std::string> lines;
        for (const auto &i : ids) lines.push_back(std::to_string(i.dbNodeId) + ":" + i.localNodeId + ":" + i.remoteNodeId);
        std::sort(lines.begin(), lines.end());
        std::string result = show(ok, found);
        for (const auto &line : lines) result += line + " ";
        return result;
    };
}

// Seeded with "before" and printed sorted, so only membership is compared, not order. The
// unknown-side pin "failed not-found before " shows the seed kept on refusal.
LookUp sideIdSet(ReplicaSide side) {
    return [=](SyncDbReadOnlyCache &c) {
        NodeSet ids{"before"};
        bool found = false;
        const bool ok = c.ids(side, ids, found);
        std::vector<std::string> sorted(ids.begin(), ids.end());
        std::sort(sorted.begin(), sorted.end());
        std::string result = show(ok, found);
        for (const auto &id : sorted) result += id + " ";
        return result;
    };
}

// Printed in the order returned, with no sort. The pinned walk "ok found before <root> lA ..."
// shows ids are appended after the existing "before" entry.
LookUp sideIdList(ReplicaSide side) {
    return [=](SyncDbReadOnlyCache &c) {
        std::vector<NodeId> ids{"before"};
        bool found = false;
        const bool ok = c.ids(side, ids, found);
        std::string result = show(ok, found);
        for (const auto &id : ids) result += id + " "; // walk order matters here
        return result;
    };
}

// Seeded with -7. The pinned "ok not-found 0" shows a miss writes 0 rather than leaving the seed.
LookUp dbId(ReplicaSide side, NodeId nodeId) {
    return [=](SyncDbReadOnlyCache &c) {
        DbNodeId dbNodeId = -7;
        bool found = false;
        const bool ok = c.dbId(side, nodeId, dbNodeId, found);
        return show(ok, found) + std::to_string(dbNodeId);
    };
}

// Asks for the id on the other side of the same row. The output is seeded so clearing and leaving
// it alone print differently.
LookUp corresponding(ReplicaSide side, NodeId nodeId) {
    return [=](SyncDbReadOnlyCache &c) {
        NodeId other = "untouched";
        bool found = false;
        const bool ok = c.correspondingNodeId(side, nodeId, other, found);
        return show(ok, found) + other;
    };
}

// Looks an answer up by case name, walking only as far as both vectors reach. An unknown name
// gives "no such case", so a mistyped name fails the comparison instead of indexing out of range.
std::string answerOf(const std::vector<LookUpCase> &cases, const std::vector<std::string> &answers, const std::string &name) {
    for (std::size_t i = 0; i < cases.size() && i < answers.size(); ++i) {
        if (cases[i].name == name) return answers[i];
    }
    return "no such case";
}

// A tree with a bit of everything the look-ups care about:
//   root
//   |- A/                 (remote "A")
//   |  |- B/
//   |  |  |- c.txt        (checksum, times)
//   |  |  '- C/
//   |  |     '- deep.txt
//   |  '- f.txt           (remote "f-remote.txt")
//   |- D/
//   |  |- dup             (twice, local and remote: the first one stored wins)
//   |  '- dup
//   |- é-local (NFD on both sides; the remote name is stored NFC)
//   '- Case.txt
class SyncDbReadOnlyCacheTest : public SyncDbFixture {
    protected:
        // The rows are added in this order on purpose: dup1 is stored before dup2, and the pinned
        // answers expect the first stored sibling (ldup1, rdup1) to win a name look-up.
        void SetUp() override {
            SyncDbFixture::SetUp();
            tree = insertSmallTree();
            // C and deep.txt add two more levels below B, so paths four names deep and a folder
            // met only as an ancestor can be asked.
            cDir = insertDir(tree.b, "C", "lC", "rC");
            deep = insertFile(cDir, "deep.txt", "ldeep", "rdeep");
            dup1 = insertFile(tree.d, "dup", "ldup1", "rdup1");
            dup2 = insertFile(tree.d, "dup", "ldup2", "rdup2");
            // The accented name is passed decomposed for both sides. The pinned answers then show
            // the remote side matching only the composed form.
            accent = insertFile(tree.root, std::string(nfdE) + "-local", "lacc", "racc", std::string(nfdE) + "-local");
            caseFile = insertFile(tree.root, "Case.txt", "lcase", "rcase");

            // Gives c.txt a checksum, all three times, a non-default status and syncing set, so
            // show(node) compares every optional field and not only defaults.
            DbNode withEverything;
            bool found = false;
            ASSERT_TRUE(_syncDb->node(tree.c, withEverything, found));
            withEverything.setChecksum(std::string("c0ffee"));
            withEverything.setCreated(SyncTime(100));
            withEverything.setLastModifiedLocal(SyncTime(200));
            withEverything.setLastModifiedRemote(SyncTime(300));
            withEverything.setStatus(SyncFileStatus::Conflict);
            withEverything.setSyncing(true);
            // updateNode reports through found whether the row existed; asserting it keeps a
            // silent no-op from passing.
            ASSERT_TRUE(_syncDb->updateNode(withEverything, found));
            ASSERT_TRUE(found);
            // Read once here for the root cases and the walk-order pin; value_or("") gives an
            // empty id if the root has no local one.
            rootLocalId = _syncDb->rootNode().nodeIdLocal().value_or("");
        }

        // The cache belongs to _syncDb. Tests that need an independent copy build their own
        // SyncDbReadOnlyCache, as the row-by-row test does.
        SyncDbReadOnlyCache &cache() { return _syncDb->cache(); }

        // Asks every look-up through the database (cache not loaded), then through the loaded cache, and gives
        // the database's answers.
        std::vector<std::string> expectSameAnswers(const std::vector<LookUpCase> &cases) {
            // Clearing first sends the first pass to the database rather than to a copy left by an
            // earlier step.
            cache().clear();
            std::vector<std::string> fromDatabase;
            for (const auto &c : cases) fromDatabase.push_back(c.lookUp(cache()));

            // Without a loaded copy there is nothing to compare, so the database answers are still
            // returned and the caller's pinned checks still run.
            if (!cache().reloadIfNeeded()) {
                ADD_FAILURE() << "the cache did not load";
                return fromDatabase;
            }
            {
                // The loaded cache never asks the database: emptying it behind its back changes no answer.
                RawSyncDb raw(dbPath());
                // Deletes every row except the root, whose parent is null, with foreign keys off
                // so nothing is refused or cascaded. Any loaded look-up that still read the
                // database would now answer differently.
                EXPECT_EQ(raw.exec("PRAGMA foreign_keys=OFF; DELETE FROM node WHERE parentNodeId IS NOT NULL;"), SQLITE_OK);
            }
            // Compared by index, so fromDatabase must stay aligned with cases, one answer per
            // case.
            for (std::size_t i = 0; i < cases.size(); ++i) {
                EXPECT_EQ(cases[i].lookUp(cache()), fromDatabase[i]) << cases[i].name;
            }
            return fromDatabase;
        }

        // Rows that sound writes do not produce, written with foreign keys off.
        void insertDamagedRows() {
            // Writes through a raw connection, so the rows skip SyncDb's checks. Rows: 800 has no
            // remote id and holds 801; 810 has an empty local id and holds 811; 820 has an empty
            // remote id; 900's parent 901 does not exist and 900 holds 902; 910 and 911 are each
            // other's parent.
            RawSyncDb raw(dbPath());
            const std::string root = std::to_string(tree.root);
            ASSERT_EQ(raw.exec("PRAGMA foreign_keys=OFF;"
                               "INSERT INTO node (nodeId, parentNodeId, nameLocal, nameDrive, nodeIdLocal, nodeIdDrive, type, "
                               "size) VALUES "
                               // A folder without remote id and one with an empty local id, each holding a file.
                               "(800, " +
                               root +
                               ", 'L', 'L', 'lL', NULL, 2, 0), (801, 800, 'l.txt', 'l.txt', 'll', 'rl', 1, 0),"
                               "(810, " +
                               root +
                               ", 'R', 'R', '', 'rR', 2, 0), (811, 810, 'r.txt', 'r.txt', 'lr', 'rr', 1, 0),"
                               // A file with an empty remote id.
                               "(820, " +
                               root +
                               ", 'E', 'E', 'lE', '', 1, 5),"
                               // Parent 901 is missing.
                               "(900, 901, 'orphan', 'orphan', 'lorphan', 'rorphan', 2, 0),"
                               "(902, 900, 'below', 'below', 'lbelow', 'rbelow', 1, 0),"
                               // Parent links in a loop.
                               "(910, 911, 'x', 'x', 'lx', 'rx', 2, 0), (911, 910, 'y', 'y', 'ly', 'ry', 2, 0);"),
                      SQLITE_OK);
        }

        // Ids of the small tree's rows (root, a, b, c, d, f) as inserted by the fixture, in the
        // layout drawn above the class.
        SmallTree tree;
        // Db ids of the rows SetUp adds beyond the small tree; zero until SetUp runs.
        DbNodeId cDir = 0;
        DbNodeId deep = 0;
        DbNodeId dup1 = 0;
        DbNodeId dup2 = 0;
        DbNodeId accent = 0;
        DbNodeId caseFile = 0;
        // Empty if the root row stores no local id.
        NodeId rootLocalId;
};

// Every look-up asked once through the database (cache not loaded) and once through the loaded cache.
TEST_F(SyncDbReadOnlyCacheTest, LoadedCacheAnswersAsTheDatabase) {
    const ReplicaSide local = ReplicaSide::Local;
    const ReplicaSide remote = ReplicaSide::Remote;
    const ReplicaSide unknown = ReplicaSide::Unknown;
    // The cases cover hits, misses, empty and unknown ids on every look-up, each side and the
    // unknown side. "both paths again" asks the same deep row twice, so a second answer built from
    // already-met ancestors must match the first.
    const std::vector<LookUpCase> cases = {
            {"node by local id", nodeBySideId(local, "lc")},
            {"node by remote id", nodeBySideId(remote, "rf")},
            {"node by a local id asked as remote", nodeBySideId(remote, "lc")},
            {"node by unknown id", nodeBySideId(local, "nowhere")},
            {"node by empty id", nodeBySideId(local, "")},
            {"node by db id", nodeByDbId(tree.c)},
            {"root node by db id", nodeByDbId(tree.root)},
            {"node by unknown db id", nodeByDbId(9999)},
            {"parent of a file", parent(local, "lc")},
            {"parent on the remote side", parent(remote, "rf")},
            {"parent of a child of the root", parent(local, "lA")},
            {"parent of the root", parent(local, rootLocalId)},
            {"parent of an unknown id", parent(remote, "nowhere")},
            {"local path", pathBySideId(local, "ldeep")},
            {"remote path with another name", pathBySideId(remote, "rf")},
            {"path of the root", pathBySideId(local, rootLocalId)},
            {"path of an unknown id", pathBySideId(local, "nowhere")},
            {"both paths", pathByDbId(tree.f)},
            {"both paths, deep", pathByDbId(deep)},
            {"both paths again (kept ancestors)", pathByDbId(deep)},
            {"both paths of a folder met as ancestor", pathByDbId(tree.b)},
            {"both paths of the root", pathByDbId(tree.root)},
            {"both paths of an unknown db id", pathByDbId(9999)},
            {"id by local path", idByPath(local, "A/B/c.txt")},
            {"id by remote path", idByPath(remote, "A/f-remote.txt")},
            {"remote name asked locally", idByPath(local, "A/f-remote.txt")},
            {"local name asked remotely", idByPath(remote, "A/f.txt")},
            {"empty path is the root", idByPath(local, "")},
            {"empty path, remote", idByPath(remote, "")},
            {"path of a folder", idByPath(remote, "A/B")},
            {"name below a file", idByPath(local, "A/B/c.txt/x")},
            {"trailing separator", idByPath(local, "A/B/")},
            {"two trailing separators", idByPath(local, "A/B//")},
            {"separators in a row", idByPath(local, "A//B/c.txt")},
            {"leading separator", idByPath(remote, "/A/B")},
            {"only separators", idByPath(local, "//")},
            {"dot names", idByPath(local, "A/./B")},
            {"other letter case", idByPath(local, "case.txt")},
            {"same letter case", idByPath(local, "Case.txt")},
            {"decomposed local name as stored", idByPath(local, std::string(nfdE) + "-local")},
            {"composed local name", idByPath(local, std::string(nfcE) + "-local")},
            {"composed remote name as stored", idByPath(remote, std::string(nfcE) + "-local")},
            {"decomposed remote name", idByPath(remote, std::string(nfdE) + "-local")},
            {"two siblings of one name, local", idByPath(local, "D/dup")},
            {"two siblings of one name, remote", idByPath(remote, "D/dup")},
            {"backslash is a name character", idByPath(local, "A\\B")},
            {"local id by db id", idByDbId(local, tree.f)},
            {"remote id by db id", idByDbId(remote, tree.f)},
            {"id of an unknown db id", idByDbId(remote, 9999)},
            {"all ids", allIds()},
            {"local ids as a set", sideIdSet(local)},
            {"remote ids as a set", sideIdSet(remote)},
            {"local ids in walk order", sideIdList(local)},
            {"remote ids in walk order", sideIdList(remote)},
            {"db id by local id", dbId(local, "lB")},
            {"db id by remote id", dbId(remote, "rdeep")},
            {"db id of an unknown id", dbId(local, "nowhere")},
            {"remote id of a local id", corresponding(local, "lf")},
            {"local id of a remote id", corresponding(remote, "rA")},
            {"corresponding of an unknown id", corresponding(local, "nowhere")},
            {"node on the unknown side", nodeBySideId(unknown, "rc")},
            {"parent on the unknown side", parent(unknown, "rc")},
            {"path on the unknown side", pathBySideId(unknown, "rf")},
            {"id by path on the unknown side", idByPath(unknown, "A/f-remote.txt")},
            {"id by db id on the unknown side", idByDbId(unknown, tree.f)},
            {"ids of the unknown side as a set", sideIdSet(unknown)},
            {"ids of the unknown side in walk order", sideIdList(unknown)},
            {"db id on the unknown side", dbId(unknown, "rdeep")},
            {"corresponding on the unknown side", corresponding(unknown, "rA")},
    };

    // Fails inside for any case where the loaded cache and the database disagree; what comes back
    // are the database's answers.
    const std::vector<std::string> fromDatabase = expectSameAnswers(cases);

    // A few answers pinned, so that both sides agreeing on nonsense would not pass.
    const auto answer = [&](const std::string &name) { return answerOf(cases, fromDatabase, name); };
    // Expected c.txt: parent b, both names c.txt, ids lc and rc, times 100/200/300 and checksum,
    // status and syncing from SetUp. Size 3 and type File come from the small tree.
    EXPECT_EQ(answer("node by local id"), "ok found " + show(DbNode(tree.c, tree.b, "c.txt", "c.txt", NodeId("lc"), NodeId("rc"),
                                                                    SyncTime(100), SyncTime(200), SyncTime(300), NodeType::File,
                                                                    3, std::string("c0ffee"), SyncFileStatus::Conflict, true)));
    EXPECT_EQ(answer("remote path with another name"), "ok found A/f-remote.txt");
    EXPECT_EQ(answer("both paths, deep"), "ok found A/B/C/deep.txt | A/B/C/deep.txt");
    EXPECT_EQ(answer("composed remote name as stored"), "ok found 'racc'");
    // The remote name is stored composed, so the decomposed spelling finds nothing and the
    // optional is left holding 'untouched'.
    EXPECT_EQ(answer("decomposed remote name"), "ok not-found 'untouched'");
    // Name matching is exact in letter case: "case.txt" misses the stored "Case.txt".
    EXPECT_EQ(answer("other letter case"), "ok not-found 'untouched'");
    EXPECT_EQ(answer("two siblings of one name, local"), "ok found 'ldup1'");
    // The empty name between the two separators is skipped and c.txt is reached. Yet "A/B//" below
    // misses, so the two shapes are handled differently.
    EXPECT_EQ(answer("separators in a row"), "ok found 'lc'");
    // A single trailing separator is asked too ("A/B/"), but only this two-separator miss is
    // pinned.
    EXPECT_EQ(answer("two trailing separators"), "ok not-found 'untouched'");
    // A miss writes 0 over the seed -7, so callers cannot read a stale id after a miss.
    EXPECT_EQ(answer("db id of an unknown id"), "ok not-found 0");
    // The walk goes level by level, the root first. Then come its children lA lD lacc lcase, then
    // lB lf ldup1 ldup2, then lc lC, then ldeep. Within a level the ids follow the order the rows
    // were inserted.
    EXPECT_EQ(answer("local ids in walk order"),
              "ok found before " + rootLocalId + " lA lD lacc lcase lB lf ldup1 ldup2 lc lC ldeep ");
    // The unknown side names no column: refused, outputs untouched.
    EXPECT_EQ(answer("parent on the unknown side"), "failed not-found untouched");
    // A refused look-up by path leaves the optional as seeded, not reset.
    EXPECT_EQ(answer("id by path on the unknown side"), "failed not-found 'untouched'");
    EXPECT_EQ(answer("ids of the unknown side as a set"), "failed not-found before ");
}

// Rows that sound writes do not produce, written with foreign keys off: both still answer alike.
TEST_F(SyncDbReadOnlyCacheTest, DamagedRowsAnsweredAsTheDatabase) {
    // Inserted before expectSameAnswers, so the database pass sees the damaged rows. The deletion
    // there then removes them, with every other non-root row.
    insertDamagedRows();

    const ReplicaSide local = ReplicaSide::Local;
    const ReplicaSide remote = ReplicaSide::Remote;
    // The empty-id cases matter because rows 810 and 820 really store an empty id: a naive
    // equality match would find them.
    const std::vector<LookUpCase> cases = {
            {"parent without a remote id", parent(remote, "rl")},
            {"parent with an empty local id", parent(local, "lr")},
            {"parent without a remote id, asked locally", parent(local, "ll")},
            {"remote id of an item without one", corresponding(local, "lL")},
            {"local id of an item with an empty one", corresponding(remote, "rR")},
            {"remote id by db id of an item without one", idByDbId(remote, 800)},
            {"both paths, parent missing", pathByDbId(900)},
            {"both paths, grandparent missing", pathByDbId(902)},
            {"local path, grandparent missing", pathBySideId(local, "lbelow")},
            {"remote path, parent missing", pathBySideId(remote, "rorphan")},
            {"both paths, parents in a loop", pathByDbId(910)},
            {"local path, parents in a loop", pathBySideId(local, "ly")},
            {"both paths below a folder without remote id", pathByDbId(801)},
            {"node whose parent is missing", nodeBySideId(local, "lorphan")},
            {"local ids in walk order", sideIdList(local)},
            {"remote ids in walk order", sideIdList(remote)},
            {"all ids", allIds()},
            // An empty id names nothing, though rows 810 and 820 store one.
            {"node by empty local id", nodeBySideId(local, "")},
            {"node by empty remote id", nodeBySideId(remote, "")},
            {"db id by empty local id", dbId(local, "")},
            {"db id by empty remote id", dbId(remote, "")},
            {"local path of an empty id", pathBySideId(local, "")},
            {"remote path of an empty id", pathBySideId(remote, "")},
            {"parent of an empty local id", parent(local, "")},
            {"parent of an empty remote id", parent(remote, "")},
            {"remote id of an empty local id", corresponding(local, "")},
            {"local id of an empty remote id", corresponding(remote, "")},
    };
    // Both passes must agree on every damaged case before the pins below are checked.
    const std::vector<std::string> fromDatabase = expectSameAnswers(cases);

    const auto answer = [&](const std::string &name) { return answerOf(cases, fromDatabase, name); };
    // rl's parent 800 has no remote id, so the output is cleared to empty rather than left
    // "untouched".
    EXPECT_EQ(answer("parent without a remote id"), "ok not-found ");
    EXPECT_EQ(answer("parent with an empty local id"), "ok not-found ");
    // The same parent is found from the local side, where 800 does have an id.
    EXPECT_EQ(answer("parent without a remote id, asked locally"), "ok found lL");
    EXPECT_EQ(answer("remote id of an item without one"), "ok not-found ");
    EXPECT_EQ(answer("local id of an item with an empty one"), "ok not-found ");
    // A missing parent makes the path unknown but is not an error: result ok, both outputs
    // cleared.
    EXPECT_EQ(answer("both paths, parent missing"), "ok not-found  | ");
    EXPECT_EQ(answer("local path, grandparent missing"), "ok not-found ");
    // A loop of parents is an error, unlike a missing one: result failed, outputs still cleared.
    EXPECT_EQ(answer("both paths, parents in a loop"), "failed not-found  | ");
    // Paths are built from names, not ids, so a folder lacking a remote id still yields the remote
    // path L/l.txt.
    EXPECT_EQ(answer("both paths below a folder without remote id"), "ok found L/l.txt | L/l.txt");
    // An empty id leaves the node at its default, which is what show(DbNode()) prints.
    EXPECT_EQ(answer("node by empty remote id"), "ok not-found " + show(DbNode()));
    EXPECT_EQ(answer("db id by empty local id"), "ok not-found 0");
    EXPECT_EQ(answer("remote path of an empty id"), "ok not-found ");
    EXPECT_EQ(answer("parent of an empty remote id"), "ok not-found untouched");
    EXPECT_EQ(answer("local id of an empty remote id"), "ok not-found untouched");
}

// The database's look-ups that the cache has no copy of: an empty id finds no row either, outputs untouched.
TEST_F(SyncDbReadOnlyCacheTest, EmptySideIdFindsNoRowInTheDatabase) {
    // Rows 810 and 820 store empty ids, so these direct database look-ups would match a row if an
    // empty id were taken as a key.
    insertDamagedRows();
    const ReplicaSide local = ReplicaSide::Local;
    const ReplicaSide remote = ReplicaSide::Remote;
    using Ask = std::function<bool(SyncDb & db, bool &found, std::string &output)>;
    // Each case runs one SyncDb call with an empty id, returns its result, sets found and prints
    // its output for comparison with the seeds below.
    const struct {
            std::string name;
            Ask ask;
    } cases[] = {
            {"checksum",
             [&](SyncDb &db, bool &found, std::string &out) {
                 // Every output starts from a seed listed in the untouched map, so any write to it
                 // is caught.
                 std::optional<std::string> cs("untouched");
                 const bool ok = db.checksum(remote, "", cs, found);
                 out = show(cs);
                 return ok;
             }},
            {"created",
             [&](SyncDb &db, bool &found, std::string &out) {
                 std::optional<SyncTime> time(-1);
                 const bool ok = db.created(local, "", time, found);
                 out = show(time);
                 return ok;
             }},
            {"lastModified",
             [&](SyncDb &db, bool &found, std::string &out) {
                 std::optional<SyncTime> time(-1);
                 const bool ok = db.lastModified(remote, "", time, found);
                 out = show(time);
                 return ok;
             }},
            {"name",
             [&](SyncDb &db, bool &found, std::string &out) {
                 SyncName name = "untouched";
                 const bool ok = db.name(remote, "", name, found);
                 out = name;
                 return ok;
             }},
            {"size",
             [&](SyncDb &db, bool &found, std::string &out) {
                 int64_t size = -1;
                 const bool ok = db.size(remote, "", size, found);
                 out = std::to_string(size);
                 return ok;
             }},
            {"type",
             [&](SyncDb &db, bool &found, std::string &out) {
                 NodeType type = NodeType::Unknown;
                 const bool ok = db.type(local, "", type, found);
                 out = std::to_string(static_cast<int>(type));
                 return ok;
             }},
            {"status",
             [&](SyncDb &db, bool &found, std::string &out) {
                 SyncFileStatus status = SyncFileStatus::Unknown;
                 const bool ok = db.status(remote, NodeId(), status, found);
                 out = std::to_string(static_cast<int>(status));
                 return ok;
             }},
            {"setStatus",
             [&](SyncDb &db, bool &found, std::string &out) {
                 // Must not change row 820, whose remote id is the empty string. Its status is
                 // read back by row id afterwards, and "lost" is printed if the row cannot be
                 // read.
                 const bool ok = db.setStatus(remote, NodeId(), SyncFileStatus::Conflict, found);
                 // Row 820 holds the empty remote id: it keeps its status.
                 SyncFileStatus status = SyncFileStatus::Unknown;
                 bool rowFound = false;
                 // selectStatus addresses the row by db id 820, so this read is unaffected by the
                 // empty-id rule under test.
                 out = db.selectStatus(820, status, rowFound) && rowFound ? std::to_string(static_cast<int>(status)) : "lost";
                 return ok;
             }},
            // Row 810's empty local id is the parent of "lr".
            {"ancestor by an empty id",
             [&](SyncDb &db, bool &found, std::string &out) {
                 bool isAncestor = false;
                 // The empty local id would name row 810, which really is lr's parent, so a true
                 // here would mean the empty id matched that row.
                 const bool ok = db.ancestor(local, "", "lr", isAncestor, found);
                 out = std::to_string(isAncestor);
                 return ok;
             }},
            {"ancestor of an empty id",
             [&](SyncDb &db, bool &found, std::string &out) {
                 bool isAncestor = false;
                 const bool ok = db.ancestor(remote, "rR", "", isAncestor, found);
                 out = std::to_string(isAncestor);
                 return ok;
             }},
            {"ancestor, both empty",
             [&](SyncDb &db, bool &found, std::string &out) {
                 bool isAncestor = false;
                 const bool ok = db.ancestor(local, "", "", isAncestor, found);
                 out = std::to_string(isAncestor);
                 return ok;
             }},
    };
    // Every expected output is its seed, except setStatus: row 820 was inserted without a status,
    // and it is expected to keep what a default DbNode holds.
    const std::map<std::string, std::string> untouched = {{"checksum", "'untouched'"},
                                                          {"created", "-1"},
                                                          {"lastModified", "-1"},
                                                          {"name", "untouched"},
                                                          {"size", "-1"},
                                                          {"type", std::to_string(static_cast<int>(NodeType::Unknown))},
                                                          {"status", std::to_string(static_cast<int>(SyncFileStatus::Unknown))},
                                                          {"setStatus", std::to_string(static_cast<int>(DbNode().status()))},
                                                          {"ancestor by an empty id", "0"},
                                                          {"ancestor of an empty id", "0"},
                                                          {"ancestor, both empty", "0"}};
    for (const auto &c : cases) {
        // found starts true so a call that never resets it fails the EXPECT_FALSE below.
        bool found = true;
        std::string output;
        EXPECT_TRUE(c.ask(*_syncDb, found, output)) << c.name;
        EXPECT_FALSE(found) << c.name;
        EXPECT_EQ(output, untouched.at(c.name)) << c.name;
    }
}

TEST_F(SyncDbReadOnlyCacheTest, StaleUntilReloadedAfterWrites) {
    // A fresh cache has revision 0 and counts as out of date until its first load.
    EXPECT_EQ(cache().cachedRevision(), 0u);
    EXPECT_FALSE(cache().isCacheUpToDate());
    ASSERT_TRUE(cache().reloadIfNeeded());
    EXPECT_TRUE(cache().isCacheUpToDate());
    EXPECT_EQ(cache().cachedRevision(), _syncDb->revision());
    // With no write since the last load, the reload keeps the copy and the revision unchanged.
    ASSERT_TRUE(cache().reloadIfNeeded()); // nothing moved: kept as it is
    EXPECT_EQ(cache().cachedRevision(), _syncDb->revision());

    const auto localPathOf = [this](const NodeId &nodeId) {
        SyncPath path;
        bool found = false;
        EXPECT_TRUE(cache().path(ReplicaSide::Local, nodeId, path, found));
        return found ? path.string() : std::string("<none>");
    };
    EXPECT_EQ(localPathOf("lc"), "A/B/c.txt");

    // The steps run in order and build on each other: B is renamed to B2, then c.txt moves from B2
    // to D, then folder A is deleted, taking f.txt with it.
    const struct {
            const char *name;
            std::function<void()> write;
            NodeId asked;
            std::string before;
            std::string after;
    } cases[] = {
            {"insert", [&] { insertFile(tree.d, "new.txt", "lnew", "rnew"); }, "lnew", "<none>", "D/new.txt"},
            {"local rename",
             [&] {
                 bool found = false;
                 // Only the local name changes, so lc's local path shows B2 while the remote names
                 // stay as they were.
                 ASSERT_TRUE(_syncDb->updateNodeLocalName(tree.b, "B2", found));
             },
             "lc", "A/B/c.txt", "A/B2/c.txt"},
            {"move",
             [&] {
                 DbNode node;
                 bool found = false;
                 ASSERT_TRUE(_syncDb->node(tree.c, node, found));
                 node.setParentNodeId(tree.d);
                 ASSERT_TRUE(_syncDb->updateNode(node, found));
             },
             "lc", "A/B2/c.txt", "D/c.txt"},
            {"status",
             [&] {
                 bool found = false;
                 ASSERT_TRUE(_syncDb->updateNodeStatus(tree.c, SyncFileStatus::Success, found));
             },
             "lc", "D/c.txt", "D/c.txt"},
            {"folder delete",
             [&] {
                 bool found = false;
                 ASSERT_TRUE(_syncDb->deleteNode(tree.a, found));
             },
             "lf", "A/f.txt", "<none>"},
    };
    // Each write must leave the cache stale but still answering from its old copy, until
    // reloadIfNeeded picks up the write.
    for (const auto &c : cases) {
        c.write();
        // A status write changes no path, yet it still marks the copy stale, as the "status" case
        // checks.
        EXPECT_FALSE(cache().isCacheUpToDate()) << c.name;
        // Before the reload the answer is the old one, not a mix. For example, after the move lc
        // still reads A/B2/c.txt.
        EXPECT_EQ(localPathOf(c.asked), c.before) << c.name << ": a loaded cache answers as loaded";
        ASSERT_TRUE(cache().reloadIfNeeded()) << c.name;
        EXPECT_TRUE(cache().isCacheUpToDate()) << c.name;
        EXPECT_EQ(localPathOf(c.asked), c.after) << c.name;
    }

    DbNode node;
    bool found = false;
    ASSERT_TRUE(cache().node(tree.c, node, found));
    // The status written in the "status" step is read from the reloaded copy, not from the
    // database.
    EXPECT_EQ(node.status(), SyncFileStatus::Success);
}

// The propagation's writes, each followed by a reload of the written rows only: every look-up answers as a
// copy read whole, and the ids the reload reports cover every row written, before and after.
TEST_F(SyncDbReadOnlyCacheTest, RowByRowReloadAnswersAsAFullRead) {
    const ReplicaSide local = ReplicaSide::Local;
    const ReplicaSide remote = ReplicaSide::Remote;
    DbNodeId created = 0;
    DbNodeId createdFolder = 0;
    // Reads a row by db id, lets the step change it, and writes it back. Both the read and the
    // write must find the row.
    const auto update = [this](DbNodeId dbNodeId, const std::function<void(DbNode &)> &change) {
        DbNode node;
        bool found = false;
        ASSERT_TRUE(_syncDb->node(dbNodeId, node, found));
        ASSERT_TRUE(found);
        change(node);
        ASSERT_TRUE(_syncDb->updateNode(node, found));
        ASSERT_TRUE(found);
    };
    // Each step lists the local ids its reload must report as changed; a step may report more than
    // it lists.
    const struct {
            const char *name;
            std::function<void()> write;
            NodeSet writtenLocalIds;
    } steps[] = {
            {"a file created", [&] { created = insertFile(tree.b, "new.txt", "lnew", "rnew"); }, {"lnew"}},
            {"a folder created with a file in it",
             [&] {
                 createdFolder = insertDir(tree.root, "N", "lN", "rN");
                 insertFile(createdFolder, "in.txt", "lin", "rin");
             },
             {"lN", "lin"}},
            {"a folder with descendants moved and renamed",
             [&] {
                 // Moving and renaming B changes every descendant's path, while only lB is
                 // required in the reported ids.
                 update(tree.b, [&](DbNode &node) {
                     node.setParentNodeId(tree.d);
                     node.setNameLocal("B2");
                     node.setNameRemote("B2");
                 });
             },
             {"lB"}},
            {"a folder with descendants deleted",
             [&] {
                 bool found = false;
                 // Deleting C must report both C and the deep.txt below it, though only C's row
                 // was named.
                 ASSERT_TRUE(_syncDb->deleteNode(cDir, found));
             },
             {"lC", "ldeep"}},
            {"a conflict rename: the local copy renamed, the row given the new local item",
             [&] {
                 // The row keeps its db id but takes a new local id, so both the old (lnew) and
                 // the new (lnew2) id must be reported.
                 update(created, [&](DbNode &node) {
                     node.setNameLocal("new (conflict).txt");
                     node.setNodeIdLocal(NodeId("lnew2"));
                 });
             },
             {"lnew", "lnew2"}},
            {"status and syncing flags",
             [&] {
                 bool found = false;
                 ASSERT_TRUE(_syncDb->updateNodeStatus(tree.f, SyncFileStatus::Success, found));
                 ASSERT_TRUE(_syncDb->updateNodeSyncing(tree.f, true, found));
             },
             {"lf"}},
            {"a file moved into a new folder, then the folder deleted",
             [&] {
                 // Two writes in one step: f moves into N, then N is deleted. lf, lN and lin must
                 // all be reported, even though f's row was written before the delete.
                 update(tree.f, [&](DbNode &node) { node.setParentNodeId(createdFolder); });
                 bool found = false;
                 ASSERT_TRUE(_syncDb->deleteNode(createdFolder, found));
             },
             {"lN", "lin", "lf"}},
    };
    // The ids include rows that are created, renamed, moved and deleted across the steps, so both
    // hits and misses are compared after each step.
    const std::vector<NodeId> askedIds = {"lA", "lB", "lc", "lf", "lD", "lC", "ldeep", "lnew", "lnew2", "lN", "lin", "lacc"};
    std::vector<LookUpCase> cases = {{"all ids", allIds()},
                                     {"local ids in walk order", sideIdList(local)},
                                     {"remote ids in walk order", sideIdList(remote)}};
    for (const NodeId &id : askedIds) {
        // The remote id is derived by swapping the leading "l" for "r": "lnew" gives "rnew".
        // "lnew2" gives "rnew2", which no row holds because the row keeps rnew, so that case
        // compares a remote miss.
        const NodeId remoteId = "r" + id.substr(1);
        cases.push_back({"node " + id, nodeBySideId(local, id)});
        cases.push_back({"node " + remoteId, nodeBySideId(remote, remoteId)});
        cases.push_back({"parent " + id, parent(local, id)});
        cases.push_back({"path " + id, pathBySideId(local, id)});
        cases.push_back({"remote path " + remoteId, pathBySideId(remote, remoteId)});
        cases.push_back({"corresponding " + id, corresponding(local, id)});
    }
    for (const char *path : {"A/B/new.txt", "D/B2/new (conflict).txt", "D/B2/C/deep.txt", "N/in.txt", "D/B2", "A/f.txt"}) {
        cases.push_back({std::string("id at ") + path, idByPath(local, path)});
        cases.push_back({std::string("remote id at ") + path, idByPath(remote, path)});
    }

    // Revision of the first copy, used at the end to ask for all changes since then at once.
    ASSERT_TRUE(cache().reloadIfNeeded());
    const uint64_t firstCopy = cache().cachedRevision();
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        // The revision of the copy in use before this step's write; changesSince is asked from
        // here.
        const uint64_t before = cache().cachedRevision();
        step.write();
        ASSERT_TRUE(cache().reloadIfNeeded());
        SyncDbReadOnlyCache::RowChanges changes;
        // True only when the reload read just the written rows rather than the whole table.
        ASSERT_TRUE(cache().changesSince(before, changes)) << "the written rows were not read alone";
        for (const NodeId &id : step.writtenLocalIds) EXPECT_TRUE(changes.localIds.contains(id)) << id;

        // A separate cache over the same database, loaded in full from scratch, which the
        // row-by-row copy must match answer for answer.
        SyncDbReadOnlyCache whole(*_syncDb);
        ASSERT_TRUE(whole.reloadIfNeeded());
        // Each look-up runs on both caches, so any difference left by a partial reload fails under
        // its case name.
        for (const auto &c : cases) EXPECT_EQ(c.lookUp(cache()), c.lookUp(whole)) << c.name;
    }
    // From an older copy, the reloads in between are told as one.
    SyncDbReadOnlyCache::RowChanges sinceFirst;
    // Asked from the first copy's revision, the changes of all seven steps come back as one set.
    ASSERT_TRUE(cache().changesSince(firstCopy, sinceFirst));
    for (const NodeId &id : {"lnew", "lN", "lB", "ldeep", "lnew2", "lf"}) EXPECT_TRUE(sinceFirst.localIds.contains(id)) << id;
    // A revision that was never a copy's is not told: the last step wrote twice between two copies.
    SyncDbReadOnlyCache::RowChanges fromNowhere;
    // The last step's two writes leave a revision between two copies that neither copy held, so
    // changesSince refuses it.
    EXPECT_FALSE(cache().changesSince(cache().cachedRevision() - 1, fromNowhere));
}

// A write that names no rows sends the next reload through the whole table, and no earlier copy can be told
// what changed since.
TEST_F(SyncDbReadOnlyCacheTest, WriteOfUnnamedRowsReloadsEverything) {
    ASSERT_TRUE(cache().reloadIfNeeded());
    const uint64_t before = cache().cachedRevision();
    // Sets syncing on every row without naming any, so the next reload cannot read only the
    // written rows.
    ASSERT_TRUE(_syncDb->updateNodesSyncing(true));
    ASSERT_TRUE(cache().reloadIfNeeded());
    SyncDbReadOnlyCache::RowChanges changes;
    // Refused because that reload read the whole table, leaving no row list to report.
    EXPECT_FALSE(cache().changesSince(before, changes));
    DbNode node;
    bool found = false;
    ASSERT_TRUE(cache().node(tree.f, node, found));
    // The full reload still brought the data up to date: f now reads as syncing.
    EXPECT_TRUE(node.syncing());
}

TEST_F(SyncDbReadOnlyCacheTest, ClearedCacheAsksTheDatabase) {
    ASSERT_TRUE(cache().reloadIfNeeded());
    // Inserted after the load, then the copy is cleared, so a hit on rnew can only come from the
    // database.
    insertFile(tree.d, "new.txt", "lnew", "rnew");
    cache().clear();
    EXPECT_EQ(cache().cachedRevision(), 0u);
    EXPECT_EQ(cache().rowCount(), 0u);
    EXPECT_FALSE(cache().isCacheUpToDate());

    DbNodeId dbNodeId = 0;
    bool found = false;
    // With the copy cleared, the look-up goes to the database and finds the row inserted after the
    // last load.
    ASSERT_TRUE(cache().dbId(ReplicaSide::Remote, "rnew", dbNodeId, found));
    EXPECT_TRUE(found);
    // The cleared cache's root node equals the one SyncDb reads.
    EXPECT_EQ(cache().rootNode(), _syncDb->rootNode());
}

TEST_F(SyncDbReadOnlyCacheTest, UnknownSideIsRefused) {
    ASSERT_TRUE(cache().reloadIfNeeded());
    // found starts true; after eight refusals it is still true, so the unknown side leaves found
    // alone as well as every output.
    bool found = true;
    DbNode node;
    NodeId nodeId = "untouched";
    SyncPath path = "untouched";
    std::optional<NodeId> optionalId = NodeId("untouched");
    NodeSet set;
    std::vector<NodeId> list;
    EXPECT_FALSE(cache().node(ReplicaSide::Unknown, "lc", node, found));
    EXPECT_FALSE(cache().parent(ReplicaSide::Unknown, "lc", nodeId, found));
    EXPECT_FALSE(cache().path(ReplicaSide::Unknown, "lc", path, found));
    EXPECT_FALSE(cache().id(ReplicaSide::Unknown, SyncPath("A"), optionalId, found));
    EXPECT_FALSE(cache().id(ReplicaSide::Unknown, tree.c, nodeId, found));
    EXPECT_FALSE(cache().ids(ReplicaSide::Unknown, set, found));
    EXPECT_FALSE(cache().ids(ReplicaSide::Unknown, list, found));
    EXPECT_FALSE(cache().correspondingNodeId(ReplicaSide::Unknown, "lc", nodeId, found));
    // Every refused call above left found as it was, which this and the following checks confirm
    // output by output.
    EXPECT_TRUE(found);
    EXPECT_EQ(nodeId, "untouched");
    EXPECT_EQ(path, "untouched");
    EXPECT_EQ(optionalId, NodeId("untouched"));
    // The set and list started empty and stay empty: a refusal adds nothing.
    EXPECT_TRUE(set.empty());
    EXPECT_TRUE(list.empty());
}

TEST_F(SyncDbReadOnlyCacheTest, EmptyOrUnreadableTableLeavesItUnloaded) {
    {
        RawSyncDb raw(dbPath());
        // Deletes every row, the root included, with foreign keys off.
        ASSERT_EQ(raw.exec("PRAGMA foreign_keys=OFF; DELETE FROM node;"), SQLITE_OK);
    }
    // With no rows there is nothing to copy: the reload fails and the revision stays 0.
    EXPECT_FALSE(cache().reloadIfNeeded());
    EXPECT_EQ(cache().cachedRevision(), 0u);
    {
        RawSyncDb raw(dbPath());
        // Without the table the read itself fails; the cache stays unloaded with no rows.
        ASSERT_EQ(raw.exec("DROP TABLE node;"), SQLITE_OK);
    }
    EXPECT_FALSE(cache().reloadIfNeeded());
    EXPECT_EQ(cache().cachedRevision(), 0u);
    // No partial copy is kept from the failed read.
    EXPECT_EQ(cache().rowCount(), 0u);
}

// Readers never see a half-built copy: every answer is the one before or the one after a reload.
TEST_F(SyncDbReadOnlyCacheTest, ReloadWhileWorkersRead) {
    // Loaded before the readers start, so every answer they get comes from some copy.
    ASSERT_TRUE(cache().reloadIfNeeded());
    constexpr int rounds = 30;
    std::atomic<bool> stop = false;
    std::atomic<int> wrongAnswers = 0;
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        // Four readers ask two look-ups in a loop until stop is set. The inserts only add new
        // names n0.. under D, so neither answer can legitimately change.
        readers.emplace_back([&] {
            while (!stop) {
                SyncPath path;
                bool found = false;
                if (!cache().path(ReplicaSide::Local, "ldeep", path, found) || !found || path != "A/B/C/deep.txt") {
                    ++wrongAnswers;
                }
                std::optional<NodeId> nodeId;
                // The first stored sibling wins the name look-up, so "D/dup" on the remote side
                // must keep answering rdup1 through every reload.
                if (!cache().id(ReplicaSide::Remote, SyncPath("D/dup"), nodeId, found) || !found || nodeId != NodeId("rdup1")) {
                    ++wrongAnswers;
                }
            }
        });
    }
    for (int i = 0; i < rounds; ++i) {
        // Each round writes and reloads while the readers run, 30 reloads in all.
        insertFile(tree.d, "n" + std::to_string(i), "ln" + std::to_string(i), "rn" + std::to_string(i));
        ASSERT_TRUE(cache().reloadIfNeeded());
    }
    // Readers are stopped and joined before the count is read, so no increment lands after the
    // check.
    stop = true;
    for (auto &reader : readers) reader.join();
    EXPECT_EQ(wrongAnswers, 0);

    std::vector<NodeId> ids;
    bool found = false;
    ASSERT_TRUE(cache().ids(ReplicaSide::Local, ids, found));
    // The last id inserted appears exactly once, so the repeated reloads neither lost nor
    // duplicated rows.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "ln" + std::to_string(rounds - 1)), 1);
}

// Rows that sound writes cannot produce: the cache still answers without crashing or looping.
TEST_F(SyncDbReadOnlyCacheTest, DamagedRowsAreAnsweredSafely) {
    {
        RawSyncDb raw(dbPath());
        // Adds an orphan (parent 901 missing), two folders that are each other's parent, and
        // empties B's remote id.
        ASSERT_EQ(raw.exec("PRAGMA foreign_keys=OFF;"
                           "INSERT INTO node (nodeId, parentNodeId, nameLocal, nameDrive, nodeIdLocal, nodeIdDrive, type, size)"
                           " VALUES (900, 901, 'orphan', 'orphan', 'lorphan', 'rorphan', 1, 0);"
                           "INSERT INTO node (nodeId, parentNodeId, nameLocal, nameDrive, nodeIdLocal, nodeIdDrive, type, size)"
                           " VALUES (910, 911, 'x', 'x', 'lx', 'rx', 2, 0), (911, 910, 'y', 'y', 'ly', 'ry', 2, 0);"
                           "UPDATE node SET nodeIdDrive='' WHERE nodeIdLocal='lB';"),
                  SQLITE_OK);
    }
    ASSERT_TRUE(cache().reloadIfNeeded());

    bool found = true;
    SyncPath local;
    SyncPath remote;
    // A missing ancestor is not an error: the call succeeds and reports not found.
    ASSERT_TRUE(cache().path(900, local, remote, found));
    EXPECT_FALSE(found) << "an ancestor is missing";
    // A loop of parents makes the call fail instead of walking forever.
    ASSERT_FALSE(cache().path(910, local, remote, found)) << "a loop of parents";

    DbNode node;
    // A row is found by its own id even when no path from the root reaches it.
    ASSERT_TRUE(cache().node(ReplicaSide::Local, "lorphan", node, found));
    EXPECT_TRUE(found);

    NodeId other = "untouched";
    // lB's remote id is now empty, so it counts as absent: not found, and the output is cleared to
    // "", not left untouched.
    ASSERT_TRUE(cache().correspondingNodeId(ReplicaSide::Local, "lB", other, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(other, "");
    NodeId parentId = "untouched";
    // rc's parent B has no usable remote id, so the parent is not found and the output is cleared.
    ASSERT_TRUE(cache().parent(ReplicaSide::Remote, "rc", parentId, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(parentId, "");

    // Neither unreachable rows nor the subtree of an item missing on a side are listed.
    std::vector<NodeId> remoteIds;
    ASSERT_TRUE(cache().ids(ReplicaSide::Remote, remoteIds, found));
    EXPECT_TRUE(found);
    // The remote walk skips rows unreachable from the root, B with its empty id, everything below
    // B (such as rc), and the empty id itself.
    for (const char *id : {"rorphan", "rx", "ry", "rc", "", "rB"}) {
        EXPECT_EQ(std::count(remoteIds.begin(), remoteIds.end(), id), 0) << id;
    }
    // f, B's sibling under A, is still listed once, so only B's subtree was cut from the walk.
    EXPECT_EQ(std::count(remoteIds.begin(), remoteIds.end(), "rf"), 1);
}

} // namespace

} // namespace ZYN::test
