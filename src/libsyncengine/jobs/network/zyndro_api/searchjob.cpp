/*
 * Runs a paged search on drive API v3 and turns each hit into a search result. The query
 * parameters come from the search string and the cursor passed in. handleResponse checks the base
 * reply, reads the reply's cursor and has_more, and hands each element of data to readItem. When
 * built with a sync id, the sync's local root is looked up so each hit can be tested for a local
 * copy. Without a sync id, or if the lookup fails, every hit is reported as not available.
 */
#include "searchjob.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/jsonparserutility.h"
#include "libcommonserver/utility/utility.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"

#include <Poco/JSON/Array.h>

namespace ZYN {

SearchJob::SearchJob(int driveDbId, const std::string &searchString, const std::string &cursor) :
    AbstractTokenNetworkJob(ApiType::Drive, 0, 0, driveDbId, 0), _searchString(searchString), _requestCursor(cursor) {
    _httpMethod = "GET";
    _apiVersion = 3;
}

SearchJob::SearchJob(int driveDbId, int syncDbId, const std::string &searchString, const std::string &cursor) :
    SearchJob(driveDbId, searchString, cursor) {
    // A missing ParmsDb throws DbError out of the constructor, whereas a failed or empty sync
    // lookup only leaves _localRoot empty.
    if (!ParmsDb::instance()) {
        LOG_WARN(_logger, "ParmsDb must be initialized!");
        throw DbError("ParmsDb must be initialized!");
    }
    Sync sync;
    bool found = false;
    if (!ParmsDb::instance()->selectSync(syncDbId, sync, found)) {
        LOG_WARN(_logger, "Failed to retrieve sync info for syncDbId: " << syncDbId);
        return;
    }
    if (!found) {
        LOG_WARN(_logger, "No sync info found for syncDbId: " << syncDbId);
        return;
    }
    _localRoot = sync.localPath();
}

std::string SearchJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/files/search/default";
}

void SearchJob::setQueryParameters(Poco::URI &uri) {
    // Strings of up to three characters go out as name and longer ones as query; for example,
    // "abc" gives name=abc and "abcd" gives query=abcd.
    uri.addQueryParameter(_searchString.size() <= 3 ? "name" : "query", _searchString);
    uri.addQueryParameter("order_by", "relevance");
    if (!_requestCursor.empty()) uri.addQueryParameter("cursor", _requestCursor);
    uri.addQueryParameter("with", "path");
}

ExitInfo SearchJob::handleResponse(std::istream &is) {
    if (const ExitInfo result = AbstractTokenNetworkJob::handleResponse(is); !result) return result;
    if (!_jsonRes) {
        LOG_WARN(_logger, "Invalid JSON object");
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    }
    // Both values are needed for paging; if either is missing, the whole job fails.
    if (!JsonParserUtility::extractValue(_jsonRes, "cursor", _replyCursor) ||
        !JsonParserUtility::extractValue(_jsonRes, "has_more", _hasMore))
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    const Poco::JSON::Array::Ptr items = _jsonRes->getArray("data");
    if (!items) {
        LOG_WARN(_logger, "Missing data array for search string:" << _searchString);
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    }
    // One bad item stops the loop, and the results read before it stay in _searchResults.
    for (const auto &element : *items) {
        // An element that is no object throws, and the transport turns that into a failure.
        if (const ExitInfo result = readItem(element.extract<Poco::JSON::Object::Ptr>()); !result) return result;
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo SearchJob::readItem(const Poco::JSON::Object::Ptr &item) {
    std::string id;
    std::string name;
    std::string type;
    std::string path;
    // id, name, type and path are required; if any is missing, the job fails with
    // MissingReplyData.
    if (!JsonParserUtility::extractValue(item, "id", id) || !JsonParserUtility::extractValue(item, "name", name) ||
        !JsonParserUtility::extractValue(item, "type", type) || !JsonParserUtility::extractValue(item, "path", path))
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    int64_t modifiedAt = 0;
    // size is read unsigned and then cast to int64_t for the result.
    uint64_t size = 0;
    (void)JsonParserUtility::extractValue(item, "last_modified_at", modifiedAt, false); // optional: 0 when absent
    (void)JsonParserUtility::extractValue(item, "size", size, false);

    // isAvailableLocally edits path in place, so when a local root exists the result stores the
    // stripped relative path rather than the one the service sent.
    const bool available = !_localRoot.empty() && isAvailableLocally(path);
    // Any type other than "dir" counts as a file.
    const NodeType nodeType = type == "dir" ? NodeType::Directory : NodeType::File;
    _searchResults.emplace_back(id, CommonUtility::s2ws(name), nodeType, SyncPath(CommonUtility::s2ws(path)), modifiedAt,
                                static_cast<int64_t>(size), available);
    return ExitInfo(ExitCode::Ok);
}

bool SearchJob::isAvailableLocally(std::string &relativePath) const {
    // Strips one leading slash or backslash, then a Private/ or Shared/ prefix; for example,
    // "/Private/docs/a.txt" becomes "docs/a.txt".
    if (!relativePath.empty() && (relativePath.front() == '/' || relativePath.front() == '\\')) relativePath.erase(0, 1);
    if (relativePath.starts_with("Private/")) {
        relativePath.erase(0, 8);
    } else if (relativePath.starts_with("Shared/")) {
        relativePath.erase(0, 7);
    }
    const SyncPath relative(CommonUtility::s2ws(relativePath));
    // A path from the service never leads out of the sync folder.
    const SyncPath normal = relative.lexically_normal();
    // Normalisation exposes climbing paths: "a/../../b" normalises to "../b" and is rejected, as
    // is any absolute path.
    if (relative.is_absolute() || (!normal.empty() && *normal.begin() == "..")) return false;
    bool exists = false;
    IoError ioError = IoError::Success;
    // An I/O error is logged and reported as not available, the same as a missing file.
    if (!IoHelper::checkIfPathExists(_localRoot / relative, exists, ioError, IoHelper::PathCheckOption::StatusOnly)) {
        LOG_WARN(_logger, "IoHelper::checkIfPathExists failed for " << formatSyncPath(relative)
                                                                    << ", error: " << toStringWithCode(ioError));
        return false;
    }
    return exists;
}

} // namespace ZYN
