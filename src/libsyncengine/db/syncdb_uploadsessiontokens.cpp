// SyncDb: tokens of the upload sessions still open on the service (table upload_session_token).

#include "libsyncengine/db/syncdb.h"
#include "libsyncengine/db/syncdbcolumns.h"

#include "libcommonserver/log/log.h"
#include "libparms/db/uploadsessiontoken.h"

namespace ZYN {

using namespace syncdbcolumns;

namespace {

// Not among the statements prepared at opening: a session's row is deleted by its token, which no later
// row can take over the way a reused row id can.
constexpr char deleteUploadSessionTokenByTokenId[] = "delete_upload_session_token_by_token";
constexpr char deleteUploadSessionTokenByTokenSql[] = "DELETE FROM upload_session_token WHERE token=?1;";

} // namespace

bool SyncDb::insertUploadSessionToken(const UploadSessionToken &uploadSessionToken, int64_t &dbId) {
    const std::scoped_lock lock(_mutex);
    const char *id = SyncDbQuery::insertUploadSessionToken;
    if (!resetAndBind(id, {uploadSessionToken.token()})) return false;
    int errId = 0;
    std::string error;
    int64_t rowId = 0;
    if (!queryExecAndGetRowId(id, rowId, errId, error)) {
        LOG_WARN(_logger, "Error running query: " << id);
        return false;
    }
    dbId = rowId;
    return true;
}

bool SyncDb::deleteUploadSessionTokenByDbId(int64_t dbId, bool &found) {
    const std::scoped_lock lock(_mutex);
    const char *id = SyncDbQuery::deleteUploadSessionTokenByDbId;
    if (!resetAndBind(id, {dbId})) return false;
    return execSingleRowWrite(id, found);
}

bool SyncDb::deleteUploadSessionTokenByToken(const std::string &token, bool &found) {
    const std::scoped_lock lock(_mutex);
    const char *id = deleteUploadSessionTokenByTokenId;
    if (!prepareTemporary(id, deleteUploadSessionTokenByTokenSql)) return false;
    // The same token recorded twice (a retried start) leaves with the session.
    const bool ok = resetAndBind(id, {token}) && execWriteOnRows(id, found);
    queryFree(id);
    return ok;
}

bool SyncDb::deleteAllUploadSessionToken() {
    const std::scoped_lock lock(_mutex);
    const char *id = SyncDbQuery::deleteAllUploadSessionTokens;
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    return execWrite(id);
}

bool SyncDb::selectAllUploadSessionTokens(std::vector<UploadSessionToken> &list) {
    const std::scoped_lock lock(_mutex);
    list.clear();
    const char *id = SyncDbQuery::selectAllUploadSessionTokens;
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    if (!forEachRow(id, [&] { list.emplace_back(int64At(*this, id, 0), textAt(*this, id, 1)); })) return false;
    LOG_IF_FAIL(queryResetAndClearBindings(id));
    return true;
}

} // namespace ZYN
