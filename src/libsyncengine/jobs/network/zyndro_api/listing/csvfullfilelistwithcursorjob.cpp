/*
 * Downloads a full recursive listing of a directory as safe CSV, optionally gzip-compressed, in
 * one POST with a long timeout. handleResponse buffers the whole reply and wraps it in a readable
 * stream; getItem then hands out one SnapshotItem per call through the handler, and getCursor
 * gives the cursor the service sent in a reply header.
 */
#include "csvfullfilelistwithcursorjob.h"

#include "libcommonserver/log/log.h"

#include "gzipinputstream.h"

#include <array>
#include <sstream>

namespace ZYN {

namespace {

constexpr int fullListingTimeout = 915; // seconds: a big drive takes long to list
constexpr std::size_t copyBlock = 64 * 1024;

// Reads in 64 KiB blocks until the stream stops: a 150 KiB body is read as 64, 64 and 22 KiB, the
// last short read still appended before the loop ends.
void copyStream(std::istream &from, std::string &to) {
    std::array<char, copyBlock> buffer;
    while (from) {
        from.read(buffer.data(), buffer.size());
        const std::streamsize count = from.gcount();
        if (count <= 0) break;
        to.append(buffer.data(), static_cast<size_t>(count));
    }
}

} // namespace

CsvFullFileListWithCursorJob::CsvFullFileListWithCursorJob(int driveDbId, const NodeId &dirId, const NodeSet &blacklist,
                                                           bool zip) :
    AbstractListingJob(ApiType::Drive, driveDbId, blacklist), _dirId(dirId), _zip(zip), _snapshotItemHandler(_logger) {
    _customTimeout = fullListingTimeout;
    if (_zip) addRawHeader("Accept-Encoding", "gzip");
}

CsvFullFileListWithCursorJob::~CsvFullFileListWithCursorJob() = default;

std::string CsvFullFileListWithCursorJob::getCursor() const {
    // An empty string when the reply carries no cursor header.
    return getResponse().get("X-Zyndro-Cursor", "");
}

bool CsvFullFileListWithCursorJob::getItem(SnapshotItem &item, bool &error, bool &ignore, bool &eof) {
    error = false;
    ignore = false;
    // Before a successful handleResponse, or after an empty reply, there is no text: false is
    // returned and eof is left as the caller set it.
    if (!_text) return false;
    return _snapshotItemHandler.getItem(item, *_text, error, ignore, eof);
}

std::string CsvFullFileListWithCursorJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/files/listing/full";
}

void CsvFullFileListWithCursorJob::setQueryParameters(Poco::URI &uri) {
    uri.addQueryParameter("directory_id", _dirId);
    uri.addQueryParameter("recursive", "true");
    uri.addQueryParameter("format", "safe_csv");
    uri.addQueryParameter("with", "files.is_link");
}

ExitInfo CsvFullFileListWithCursorJob::handleResponse(std::istream &is) {
    // A trial that failed half-way must not leave its part of the text before the next one.
    _text.reset();
    _body.clear();
    _snapshotItemHandler = SnapshotItemHandler(_logger);
    copyStream(is, _body);
    if (_zip && !_body.empty()) {
        // Always inflated, whatever the reply's content-encoding says.
        auto inflated = std::make_unique<GzipInputStream>(_body);
        // Only a stream that yields nothing and reports failure is rejected, by throwing instead
        // of returning a result.
        if (inflated->peek() == std::char_traits<char>::eof() && inflated->failed())
            throw std::runtime_error("the listing could not be inflated");
        _text = std::move(inflated);
    } else {
        _text = std::make_unique<std::istringstream>(std::move(_body));
    }

    // An empty listing, raw or after inflating, is a parsing error; dropping the text makes
    // getItem return false.
    if (_text->peek() == std::char_traits<char>::eof()) {
        LOG_ERROR(_logger, "Reply " << jobId() << " received with empty content.");
        _text.reset();
        return ExitInfo(ExitCode::BackError, ExitCause::FullListParsingError);
    }
    // The text itself names the user's files: it stays out of the log.
    if (isExtendedLog()) LOG_DEBUG(_logger, "Reply " << jobId() << " received - length=" << _body.size());
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
