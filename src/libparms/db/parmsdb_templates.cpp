// ParmsDb: exclusion templates.

#include "libparms/db/exclusiontemplate.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/parmsdb_sql.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/db/transaction.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unordered_set>

namespace ZYN {

namespace {

// Tells whether a normal form of the pattern cannot be computed; such a pattern is kept as it stands.
void logIfTemplateNormalizationFails(const log4cplus::Logger &logger, const SyncName &templ, bool &failed) {
    // failed is reset first and set only at the end. Both forms are tried even when NFC fails, so
    // each failure gets its own warning, and the normalized text itself is discarded.
    failed = false;
    SyncName normalized;
    bool nfcFailed = false;
    bool nfdFailed = false;
    if (!CommonUtility::normalizedSyncName(templ, normalized, UnicodeNormalization::NFC)) {
        nfcFailed = true;
        LOGW_WARN(logger, "Error in CommonUtility::normalizedSyncName. Failed to NFC-normalize the template '" << templ << "'.");
    }
    if (!CommonUtility::normalizedSyncName(templ, normalized, UnicodeNormalization::NFD)) {
        nfdFailed = true;
        LOGW_WARN(logger, "Error in CommonUtility::normalizedSyncName. Failed to NFD-normalize the template '" << templ << "'.");
    }
    if (nfcFailed || nfdFailed) {
        failed = true;
        LOG_WARN(logger, "File exclusion based on user templates may fail to exclude file names depending on their "
                         "normalizations.");
    }
}

// The pattern first, then its other forms in a stable order.
std::vector<std::string> normalizationCandidates(const std::string &templ, bool normalizationFailed) {
    // The pattern itself always comes first. For example, a pattern whose forms all equal its own
    // text yields just that one entry.
    std::vector<std::string> candidates{templ};
    // When normalization failed, only the pattern as given is used.
    if (normalizationFailed) return candidates;

    std::vector<std::string> others;
    for (const auto &variant : CommonUtility::computeSyncNameNormalizations(CommonUtility::s2ws(templ))) {
        std::string text = CommonUtility::ws2s(variant);
        if (text != templ) others.push_back(std::move(text));
    }
    // Sorting makes the order independent of the order the normalization routine returns. Equal
    // forms are not removed here; the caller's set drops them.
    std::sort(others.begin(), others.end());
    candidates.insert(candidates.end(), others.begin(), others.end());
    return candidates;
}

// The values of "insert_exclusion_template".
std::vector<dbtype> exclusionTemplateValues(const ExclusionTemplate &exclusionTemplate) {
    // The order is template, warning, def, matching ?1 to ?3 of insert_exclusion_template; bools
    // become 0 or 1.
    return {exclusionTemplate.templ(), static_cast<int>(exclusionTemplate.warning()), static_cast<int>(exclusionTemplate.def())};
}

// Collects pattern texts into a set, so later membership checks do not scan the vectors.
std::unordered_set<std::string> patternsOf(const std::vector<ExclusionTemplate> &templates) {
    std::unordered_set<std::string> patterns;
    for (const auto &exclusionTemplate : templates) patterns.insert(exclusionTemplate.templ());
    return patterns;
}

// Statements that an upgrade step prepares for itself and frees when it is done.
class TemporaryStatements {
    public:
        // Holds a reference to the database, which must outlive this object.
        explicit TemporaryStatements(Db &db) : _db(db) {}
        // Frees each statement this object prepared, on every way out of the upgrade step. Only
        // ids whose preparation succeeded are recorded.
        ~TemporaryStatements() {
            for (const auto &id : _ids) _db.queryFree(id);
        }
        // Copying is deleted, so each prepared statement is freed exactly once.
        TemporaryStatements(const TemporaryStatements &) = delete;
        TemporaryStatements &operator=(const TemporaryStatements &) = delete;

        bool prepare(const char *id, const char *sql) {
            if (!_db.createAndPrepareRequest(id, sql)) return false;
            _ids.emplace_back(id);
            return true;
        }

    private:
        Db &_db;
        std::vector<std::string> _ids;
};

} // namespace

// The location depends on the _test flag and is chosen by Utility.
SyncPath ParmsDb::excludeListFilePath() const {
    return Utility::getExcludedTemplateFilePath(_test);
}

bool ParmsDb::getDefaultExclusionTemplatesFromFile(const SyncPath &filePath, std::vector<std::string> &fileTemplates) {
    fileTemplates.clear();
    std::ifstream file(filePath, std::ios::in | std::ios::binary);
    if (!file.is_open()) return false;

    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        fileTemplates.push_back(line);
    }
    return true;
}

bool ParmsDb::updateExclusionTemplates() {
    // The lock is held for the whole refresh, so the reads and writes below see one consistent
    // state.
    const std::scoped_lock lock(_mutex);

    std::vector<ExclusionTemplate> storedDefaults;
    if (!selectAllExclusionTemplates(true, storedDefaults)) {
        LOG_WARN(_logger, "Error in selectAllExclusionTemplates");
        return false;
    }

    const SyncPath filePath = excludeListFilePath();
    std::vector<std::string> lines;
    if (!getDefaultExclusionTemplatesFromFile(filePath, lines)) {
        // Named in full: without this list the settings database does not open at all.
        std::error_code ec;
        // absolute is called with an error code, so on failure it returns an empty path and the
        // message falls back to filePath as given.
        const SyncPath shownPath = std::filesystem::absolute(filePath, ec);
        // The message names the full path; for example, "Missing default exclusion list" followed
        // by the absolute path when the file does not exist.
        _failureReason = std::string(std::filesystem::exists(filePath, ec) ? "Cannot read" : "Missing") +
                         " default exclusion list " + (shownPath.empty() ? filePath : shownPath).string();
        LOG_ERROR(_logger, _failureReason);
        return false;
    }

    // A pattern listed twice is taken once.
    std::vector<std::string> fileTemplates;
    std::unordered_set<std::string> filePatterns;
    for (auto &line : lines) {
        // For example, file lines a, b, a give fileTemplates a, b, keeping first-seen order.
        if (filePatterns.insert(line).second) fileTemplates.push_back(std::move(line));
    }

    std::vector<ExclusionTemplate> storedUserTemplates;
    if (!selectAllExclusionTemplates(false, storedUserTemplates)) {
        LOG_WARN(_logger, "Error in selectAllExclusionTemplates");
        return false;
    }
    // Both sets are snapshots taken before the transaction, and they decide which rows are deleted
    // or inserted below.
    const std::unordered_set<std::string> defaultPatterns = patternsOf(storedDefaults);
    const std::unordered_set<std::string> userPatterns = patternsOf(storedUserTemplates);

    // All or nothing: a half-refreshed list would be kept until the next start.
    Transaction transaction(*this);
    // If the transaction cannot begin, nothing has been written and the refresh fails.
    if (!transaction.begin()) return false;
    const auto fail = [this](const char *message) {
        LOG_WARN(_logger, message);
        return false;
    };

    // found is shared and never checked: a pattern whose row is already gone still counts as a
    // successful delete.
    bool found = false;
    for (const auto &stored : storedDefaults) {
        // A default pattern that is still listed in the file is kept unchanged.
        if (filePatterns.contains(stored.templ())) continue;
        if (!deleteExclusionTemplate(stored.templ(), found)) return fail("Error in deleteExclusionTemplate");
    }

    for (const auto &templ : fileTemplates) {
        // A pattern already stored as a default needs no row.
        if (defaultPatterns.contains(templ)) continue;
        // The list takes the pattern over from the user's own templates.
        if (userPatterns.contains(templ) && !deleteExclusionTemplate(templ, found)) {
            return fail("Error in deleteExclusionTemplate");
        }
        // The constraint flag is not consulted: any insert failure aborts the refresh.
        bool constraintError = false;
        if (!insertExclusionTemplate(ExclusionTemplate(templ, false, true), constraintError)) {
            return fail("Error in insertExclusionTemplate");
        }
    }

    // The result is that of the commit.
    return transaction.commit();
}

// Replaces the whole list of one kind (defaults when defaultTemplates is true, user templates
// otherwise) inside one transaction.
bool ParmsDb::updateAllExclusionTemplates(bool defaultTemplates, const std::vector<ExclusionTemplate> &exclusionTemplateList) {
    const std::scoped_lock lock(_mutex);

    // A pattern is stored once over both lists: one already held by the other list is not stored again.
    std::vector<ExclusionTemplate> otherTemplates;
    // Reads the other kind's patterns before the transaction, so an entry equal to one of them is
    // skipped rather than breaking the primary key.
    if (!selectAllExclusionTemplates(!defaultTemplates, otherTemplates)) {
        LOG_WARN(_logger, "Error in selectAllExclusionTemplates");
        return false;
    }
    std::unordered_set<std::string> storedPatterns = patternsOf(otherTemplates);

    Transaction transaction(*this);
    if (!transaction.begin()) return false;
    const auto fail = [this](const char *requestId) {
        LOG_WARN(_logger, "Error running query: " << requestId);
        return false;
    };

    // Clears every row of this kind first, so the given list replaces the stored one completely.
    if (!write(parmssql::deleteExclusionTemplateByDefId, {static_cast<int>(defaultTemplates)})) {
        return fail(parmssql::deleteExclusionTemplateByDefId);
    }

    for (const auto &exclusionTemplate : exclusionTemplateList) {
        // The same set also catches repeats inside the given list. For example, [a, a] with b held
        // by the other list stores a single a.
        if (!storedPatterns.insert(exclusionTemplate.templ()).second) {
            LOG_INFO(_logger, "Exclusion template already stored, not added again");
            continue;
        }
        if (!write(parmssql::insertExclusionTemplateId, exclusionTemplateValues(exclusionTemplate))) {
            return fail(parmssql::insertExclusionTemplateId);
        }
    }

    return transaction.commit();
}

// When write fails it fills errId. constraintError is set only on failure and is true when that
// code is SQLITE_CONSTRAINT, for example a pattern that is already stored. On success the flag is
// left untouched.
bool ParmsDb::insertExclusionTemplate(const ExclusionTemplate &exclusionTemplate, bool &constraintError) {
    int errId = -1;
    if (write(parmssql::insertExclusionTemplateId, exclusionTemplateValues(exclusionTemplate), &errId)) return true;
    constraintError = errId == SQLITE_CONSTRAINT;
    return false;
}

// Binds warning and def first and the pattern last, as ?1 to ?3 of update_exclusion_template.
bool ParmsDb::updateExclusionTemplate(const ExclusionTemplate &exclusionTemplate, bool &found) {
    return writeOneRow(
            parmssql::updateExclusionTemplateId,
            {static_cast<int>(exclusionTemplate.warning()), static_cast<int>(exclusionTemplate.def()), exclusionTemplate.templ()},
            found);
}

// Removes the row keyed by this exact pattern text; found comes back from writeOneRow.
bool ParmsDb::deleteExclusionTemplate(const std::string &templ, bool &found) {
    return writeOneRow(parmssql::deleteExclusionTemplateId, {templ}, found);
}

// Runs during the upgrade, before the regular statements exist: it prepares and frees its own.
bool ParmsDb::insertUserTemplateNormalizations(const std::string &fromVersion) {
    // Runs only when the version upgraded from is lower than the fixed version in this call;
    // otherwise there is nothing to do.
    if (!CommonUtility::isVersionLower(fromVersion, "3.7.2")) return true;

    LOG_INFO(_logger, "Inserting the normalizations of user exclusion file patterns.");
    // Every statement prepared through this object is freed when the function returns, on success
    // or failure.
    TemporaryStatements statements(*this);
    if (!statements.prepare(parmssql::selectExclusionTemplatesByDefId, parmssql::selectExclusionTemplatesByDef)) return false;

    std::vector<ExclusionTemplate> userTemplates;
    std::vector<ExclusionTemplate> defaultTemplates;
    if (!selectAllExclusionTemplates(false, userTemplates) || !selectAllExclusionTemplates(true, defaultTemplates)) {
        LOG_WARN(_logger, "Error in selectAllExclusionTemplates");
        return false;
    }

    // A form equal to a default pattern is already excluded by it; storing it would fail on the key.
    std::unordered_set<std::string> patterns = patternsOf(defaultTemplates);
    std::vector<ExclusionTemplate> newUserTemplates;
    for (const auto &userTemplate : userTemplates) {
        bool normalizationFailed = false;
        // The check works on the wide form of the pattern, and its result decides whether other
        // forms are computed.
        logIfTemplateNormalizationFails(_logger, CommonUtility::s2ws(userTemplate.templ()), normalizationFailed);
        for (const auto &candidate : normalizationCandidates(userTemplate.templ(), normalizationFailed)) {
            if (!patterns.insert(candidate).second) continue;
            // Each form keeps the warning flag of the user template it came from and is stored as
            // a user template.
            newUserTemplates.emplace_back(candidate, userTemplate.warning(), false);
        }
    }
    LOG_INFO(_logger, "Normalizations prepared for updates.");

    // These two statements are prepared after the reads, since updateAllExclusionTemplates below
    // deletes by def and inserts through these ids.
    if (!statements.prepare(parmssql::deleteExclusionTemplateByDefId, parmssql::deleteExclusionTemplateByDef) ||
        !statements.prepare(parmssql::insertExclusionTemplateId, parmssql::insertExclusionTemplate)) {
        return false;
    }
    // Replaces the user list with the originals plus their new forms, all in one transaction.
    return updateAllExclusionTemplates(false, newUserTemplates);
}

bool ParmsDb::selectAllExclusionTemplates(bool defaultTemplates, std::vector<ExclusionTemplate> &exclusionTemplates) {
    // def is not read from a column: every row matches the filter, so the argument gives it.
    const char *id = parmssql::selectExclusionTemplatesByDefId;
    exclusionTemplates.clear();
    return forEachRow(id, {defaultTemplates ? 1 : 0}, [&] {
        std::string templ;
        LOG_IF_FAIL(queryStringValue(id, 0, templ));
        int warning = 0;
        LOG_IF_FAIL(queryIntValue(id, 1, warning));
        exclusionTemplates.emplace_back(templ, warning != 0, defaultTemplates);
    });
}

// Reads all patterns of both kinds, with def taken from column 2. With no ORDER BY, the order is
// whatever SQLite returns.
bool ParmsDb::selectAllExclusionTemplates(std::vector<ExclusionTemplate> &exclusionTemplates) {
    const char *id = parmssql::selectExclusionTemplatesId;
    exclusionTemplates.clear();
    return forEachRow(id, {}, [&] {
        std::string templ;
        LOG_IF_FAIL(queryStringValue(id, 0, templ));
        int warning = 0;
        LOG_IF_FAIL(queryIntValue(id, 1, warning));
        int def = 0;
        LOG_IF_FAIL(queryIntValue(id, 2, def));
        exclusionTemplates.emplace_back(templ, warning != 0, def != 0);
    });
}

} // namespace ZYN
