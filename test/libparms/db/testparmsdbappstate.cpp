/*
 * Tests the app_state table that ParmsDb keeps: one row per key, created with default values in a
 * new database. Values are stored as text and converted on read into whichever AppStateValue
 * alternative the caller's variable already holds. The fixture opens a ParmsDb in SetUp. Its
 * stored and storeRaw helpers read and write the text directly through a separate raw connection,
 * bypassing ParmsDb's conversions. The tests cover the defaults, reopening, the empty-value rules
 * of insertAppState, round trips that include failing conversions, and keys that have no row.
 */
#include "testparmsdb_fixture.h"

#include <algorithm>
#include <cctype>

namespace ZYN::test {
namespace {

class ParmsDbAppStateTest : public ParmsDbTest {
    protected:
        void SetUp() override {
            ParmsDbTest::SetUp();
            _db = open();
            ASSERT_TRUE(_db);
        }

        std::string stored(AppStateKey key) {
            CheckedRawDb raw(dbPath());
            // toInt(key) is the integer stored in the key column.
            return raw.value("SELECT value FROM app_state WHERE key=" + std::to_string(toInt(key)) + ";");
        }

        void storeRaw(AppStateKey key, const std::string &value) {
            CheckedRawDb raw(dbPath());
            raw.exec("UPDATE app_state SET value='" + value + "' WHERE key=" + std::to_string(toInt(key)) + ";");
        }

        static bool isAppUid(const std::string &text) {
            // The app UID is expected to be exactly 25 ASCII letters or digits. The lambda takes
            // unsigned char because std::isalnum is undefined for negative char values.
            return text.size() == 25 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c); });
        }

        std::shared_ptr<ParmsDb> _db;
};

TEST_F(ParmsDbAppStateTest, ANewDatabaseHoldsEveryKeyWithItsDefault) {
    CheckedRawDb raw(dbPath());
    const auto rows = raw.rows("SELECT key, value FROM app_state ORDER BY key;");
    ASSERT_EQ(rows.size(), 9u);
    // Rows are sorted by key, so index i is key i. The "<uid>" slot is never compared; isAppUid
    // checks that entry instead.
    const std::vector<std::string> expected = {"0", "0", "0", "", "0", "0", "", "<uid>", "0"};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], std::to_string(i));
        if (i == static_cast<size_t>(toInt(AppStateKey::AppUid))) {
            EXPECT_TRUE(isAppUid(rows[i][1])) << rows[i][1];
        } else {
            EXPECT_EQ(rows[i][1], expected[i]) << "key " << i;
        }
    }
}

TEST_F(ParmsDbAppStateTest, ReopeningKeepsValuesAndRenewsOnlyAnEmptiedAppUid) {
    bool found = false;
    ASSERT_TRUE(_db->updateAppState(AppStateKey::LogUploadToken, std::string("token"), found));
    ASSERT_TRUE(found);
    const std::string uid = stored(AppStateKey::AppUid);

    reopen(_db);
    EXPECT_EQ(stored(AppStateKey::AppUid), uid);
    EXPECT_EQ(stored(AppStateKey::LogUploadToken), "token");

    storeRaw(AppStateKey::AppUid, "");
    storeRaw(AppStateKey::NoUpdate, "");
    // On opening, only an emptied AppUid is generated anew. NoUpdate, emptied the same way, stays
    // empty.
    reopen(_db);
    const std::string renewed = stored(AppStateKey::AppUid);
    EXPECT_TRUE(isAppUid(renewed)) << renewed;
    EXPECT_NE(renewed, uid);
    EXPECT_EQ(stored(AppStateKey::NoUpdate), "");
}

TEST_F(ParmsDbAppStateTest, InsertRefusesAnEmptyValueAndTheMarkerStoresEmpty) {
    CheckedRawDb raw(dbPath());
    // Unknown has no row in a new database. An empty value is refused, and the count shows that no
    // row was added.
    EXPECT_FALSE(_db->insertAppState(AppStateKey::Unknown, ""));
    EXPECT_EQ(raw.count("app_state"), 9);

    EXPECT_TRUE(_db->insertAppState(AppStateKey::Unknown, ParmsDb::appStateEmptyValueMarker));
    EXPECT_EQ(stored(AppStateKey::Unknown), "");

    // An existing value is overwritten only when it is empty and asked for.
    EXPECT_TRUE(_db->insertAppState(AppStateKey::Unknown, "first"));
    // An insert on an existing row still returns true but keeps the stored value.
    EXPECT_EQ(stored(AppStateKey::Unknown), "");
    EXPECT_TRUE(_db->insertAppState(AppStateKey::Unknown, "second", true));
    EXPECT_EQ(stored(AppStateKey::Unknown), "second");
    EXPECT_TRUE(_db->insertAppState(AppStateKey::Unknown, "third", true));
    // The overwrite applies only while the stored value is empty, so "second" stays.
    EXPECT_EQ(stored(AppStateKey::Unknown), "second");
}

struct ReadCase {
        AppStateKey key;
        AppStateValue readInto;
        AppStateValue expected;
};

TEST_F(ParmsDbAppStateTest, DefaultsReadIntoTheAlternativeTheCallerHolds) {
    // The same stored default text becomes the type the variable already holds: "0" read into
    // LogUploadState gives None, and "0" read into a string stays the text "0".
    const std::vector<ReadCase> cases = {
            {AppStateKey::LogUploadState, LogUploadState::Failed, LogUploadState::None},
            {AppStateKey::LastServerSelfRestartDate, int64_t{5}, int64_t{0}},
            {AppStateKey::LogUploadPercent, 5, 0},
            {AppStateKey::LastLogUploadArchivePath, std::string("x"), std::string()},
            {AppStateKey::NoUpdate, std::string("x"), std::string("0")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(toString(c.key));
        AppStateValue value = c.readInto;
        bool found = false;
        ASSERT_TRUE(_db->selectAppState(c.key, value, found));
        EXPECT_TRUE(found);
        EXPECT_EQ(value, c.expected);
    }
}

struct RoundTripCase {
        AppStateValue written;
        std::string text;
        AppStateValue readInto;
        std::optional<AppStateValue> expected; // nullopt: the read fails
};

TEST_F(ParmsDbAppStateTest, ValuesAreStoredAsTextAndReadBackByAlternative) {
    // Writing 42 stores "42", and reading it into a string gives "42". The text " 12abc" read into
    // an int gives 12, since leading spaces are skipped and trailing characters are ignored.
    // "abc", "" and a number too large for an int make the read fail.
    const std::vector<RoundTripCase> cases = {
            {42, "42", std::string(), AppStateValue(std::string("42"))},
            {std::string("7"), "7", 0, AppStateValue(7)},
            {-3, "-3", 0, AppStateValue(-3)},
            {int64_t{1700000000123}, "1700000000123", int64_t{0}, AppStateValue(int64_t{1700000000123})},
            {LogUploadState::Uploading, "2", LogUploadState::None, AppStateValue(LogUploadState::Uploading)},
            {std::string(" 12abc"), " 12abc", 0, AppStateValue(12)},
            {std::string("abc"), "abc", 0, std::nullopt},
            {std::string(""), "", 0, std::nullopt},
            {int64_t{1700000000123}, "1700000000123", 0, std::nullopt}, // does not fit an int
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("text '" + c.text + "'");
        bool found = false;
        ASSERT_TRUE(_db->updateAppState(AppStateKey::LogUploadPercent, c.written, found));
        ASSERT_TRUE(found);
        EXPECT_EQ(stored(AppStateKey::LogUploadPercent), c.text);

        AppStateValue value = c.readInto;
        const bool ok = _db->selectAppState(AppStateKey::LogUploadPercent, value, found);
        EXPECT_TRUE(found);
        if (c.expected) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(value, *c.expected);
        } else {
            EXPECT_FALSE(ok);
            // On a failed read, found is still true and the variable keeps its previous
            // alternative and value.
            EXPECT_EQ(value, c.readInto) << "a failed read leaves the value as it was";
        }
    }
}

TEST_F(ParmsDbAppStateTest, AKeyWithoutRowIsNotFoundAndNeverCreated) {
    AppStateValue value = std::string("kept");
    bool found = true;
    // A key without a row is not an error: the call returns true, found is false and the value is
    // untouched.
    ASSERT_TRUE(_db->selectAppState(AppStateKey::Unknown, value, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(value, AppStateValue(std::string("kept")));

    found = true;
    // An update does not insert a missing row, so the row count stays at nine.
    ASSERT_TRUE(_db->updateAppState(AppStateKey::Unknown, std::string("x"), found));
    EXPECT_FALSE(found);
    CheckedRawDb raw(dbPath());
    EXPECT_EQ(raw.count("app_state"), 9);
}

} // namespace
} // namespace ZYN::test
