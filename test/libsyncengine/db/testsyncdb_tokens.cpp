/*
 * Checks SyncDb's upload-session token table. An insert returns the new row id,
 * selectAllUploadSessionTokens reads every row, and rows are deleted by id, by token text or all
 * at once. None of these writes may raise the revision counter.
 */
#include "syncdbfixture.h"

#include "libparms/db/uploadsessiontoken.h"

#include <gtest/gtest.h>

#include <vector>

namespace ZYN::test {

namespace {

class SyncDbTokenTest : public SyncDbFixture {
    protected:
        int64_t insert(const std::string &token) {
            // The id stays -1 only if insertUploadSessionToken never sets it.
            int64_t dbId = -1;
            EXPECT_TRUE(_syncDb->insertUploadSessionToken(UploadSessionToken(token), dbId));
            return dbId;
        }

        std::vector<UploadSessionToken> all() {
            std::vector<UploadSessionToken> list{UploadSessionToken(99, "stale")}; // comes back replaced
            EXPECT_TRUE(_syncDb->selectAllUploadSessionTokens(list));
            return list;
        }
};

TEST_F(SyncDbTokenTest, AddListDeleteAndEmpty) {
    const uint64_t revisionBefore = _syncDb->revision();
    EXPECT_TRUE(all().empty());
    EXPECT_EQ(insert("Tok/en-1_aB"), 1);
    EXPECT_EQ(insert("token-2"), 2);
    EXPECT_EQ(all(), (std::vector<UploadSessionToken>{{1, "Tok/en-1_aB"}, {2, "token-2"}}));

    struct Case {
            int64_t dbId;
            bool found;
    };
    // Id 1 is deleted twice. The first call finds the row; the second call and the unused id 42
    // both succeed without finding one.
    for (const Case c : {Case{1, true}, Case{1, false}, Case{42, false}}) {
        bool found = !c.found;
        ASSERT_TRUE(_syncDb->deleteUploadSessionTokenByDbId(c.dbId, found)) << c.dbId;
        EXPECT_EQ(found, c.found) << c.dbId;
    }
    EXPECT_EQ(all(), (std::vector<UploadSessionToken>{{2, "token-2"}}));

    ASSERT_TRUE(_syncDb->deleteAllUploadSessionToken());
    EXPECT_TRUE(all().empty());
    EXPECT_EQ(insert("token-3"), 1); // ids start again once the table is empty
    EXPECT_EQ(_syncDb->revision(), revisionBefore);
}

TEST_F(SyncDbTokenTest, ASessionDeletingByTokenNeverTakesAnotherSessionsRow) {
    // Session A records its token, a clean-up empties the table, session B gets A's old row id.
    const int64_t idOfA = insert("session-A");
    ASSERT_TRUE(_syncDb->deleteAllUploadSessionToken());
    const int64_t idOfB = insert("session-B");
    // With the ids equal, the row id cannot tell the two sessions apart, so the delete must match
    // on the token text.
    ASSERT_EQ(idOfA, idOfB);

    bool found = true;
    ASSERT_TRUE(_syncDb->deleteUploadSessionTokenByToken("session-A", found));
    EXPECT_FALSE(found);
    EXPECT_EQ(all(), (std::vector<UploadSessionToken>{{idOfB, "session-B"}}));

    ASSERT_TRUE(_syncDb->deleteUploadSessionTokenByToken("session-B", found));
    EXPECT_TRUE(found);
    EXPECT_TRUE(all().empty());
}

TEST_F(SyncDbTokenTest, LargeRowIdReadsBackWhole) {
    // 3000000000 is above the 32-bit signed range, so it only reads back whole if the id is read
    // as 64 bits. The next insert then continues at 3000000001.
    ASSERT_EQ(RawSyncDb(dbPath()).exec("INSERT INTO upload_session_token (dbId, token) VALUES (3000000000, 'big');"), SQLITE_OK);
    EXPECT_EQ(all(), (std::vector<UploadSessionToken>{{3000000000, "big"}}));
    EXPECT_EQ(insert("next"), 3000000001);
}

} // namespace

} // namespace ZYN::test
