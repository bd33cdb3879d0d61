#include "csvfullfilelistwithcursorjob.h"

#include "libsyncengine/jobs/network/logredaction.h"
#include "libcommonserver/log/log.h"

#include <Poco/InflatingStream.h>

#include <array>

namespace ZYN {

namespace {

constexpr int fullListingTimeout = 915; // seconds: a big drive takes long to list
constexpr std::size_t copyBlock = 64 * 1024;

void copyStream(std::istream &from, std::ostream &to) {
    std::array<char, copyBlock> buffer;
    while (from) {
        from.read(buffer.data(), buffer.size());
        const std::streamsize count = from.gcount();
        if (count <= 0) break;
        to.write(buffer.data(), count);
    }
}

} // namespace

CsvFullFileListWithCursorJob::CsvFullFileListWithCursorJob(int driveDbId, const NodeId &dirId, const NodeSet &blacklist,
                                                           bool zip) :
    AbstractListingJob(ApiType::Drive, driveDbId, blacklist),
    _dirId(dirId),
    _zip(zip),
    _snapshotItemHandler(_logger) {
    _customTimeout = fullListingTimeout;
    if (_zip) addRawHeader("Accept-Encoding", "gzip");
}

CsvFullFileListWithCursorJob::~CsvFullFileListWithCursorJob() = default;

std::string CsvFullFileListWithCursorJob::getCursor() const {
    return getResponse().get("X-Zyndro-Cursor", "");
}

bool CsvFullFileListWithCursorJob::getItem(SnapshotItem &item, bool &error, bool &ignore, bool &eof) {
    error = false;
    ignore = false;
    return _snapshotItemHandler.getItem(item, _ss, error, ignore, eof);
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
    _ss.str({});
    _ss.clear();
    if (_zip) {
        // Always inflated, whatever the reply's content-encoding says.
        Poco::InflatingInputStream inflated(is, Poco::InflatingStreamBuf::STREAM_GZIP);
        copyStream(inflated, _ss);
        if (inflated.bad()) throw std::runtime_error("the listing could not be inflated");
    } else {
        copyStream(is, _ss);
    }

    _ss.seekg(0, std::ios::end);
    const std::streamoff length = _ss.tellg();
    if (length <= 0) {
        LOG_ERROR(_logger, "Reply " << jobId() << " received with empty content.");
        _ss.clear();
        return ExitInfo(ExitCode::BackError, ExitCause::FullListParsingError);
    }
    _ss.seekg(0, std::ios::beg);
    if (isExtendedLog()) {
        // Names of the user's files: the log gets the beginning only.
        LOG_DEBUG(_logger, "Reply " << jobId() << " received - length=" << length
                                    << " value=" << LogRedaction::body(std::string(_ss.view().substr(0, 2 * LogRedaction::maxBodyLength))));
    }
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
