/*
 * Downloads a full address into a destination file, or, with the one-argument constructor, only
 * sends a HEAD request. The body goes to a new hidden temporary file beside the destination, is
 * checked against Content-Length, and is renamed over the destination only when complete and not
 * aborted. Failures and the destructor remove the temporary file. Progress counts bytes against
 * the announced length, and HTTP errors map to BackError causes by status.
 */
#include "directdownloadjob.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace ZYN {

DirectDownloadJob::DirectDownloadJob(const std::string &url) : _url(url) {
    // No destination: a successful reply is Ok and nothing is written.
    _httpMethod = "HEAD";
}

DirectDownloadJob::DirectDownloadJob(const SyncPath &destinationFile, const std::string &url) :
    _destinationFile(destinationFile), _url(url) {
    _httpMethod = "GET";
}

// Covers a temporary file left behind if handleResponse did not reach its end.
DirectDownloadJob::~DirectDownloadJob() {
    removeTmpFile();
}

// A file that is already gone is not an error; the path is cleared either way, so a second call
// does nothing.
void DirectDownloadJob::removeTmpFile() {
    if (_tmpPath.empty()) return;
    if (::unlink(_tmpPath.c_str()) != 0 && errno != ENOENT)
        LOG_WARN(_logger, "Failed to remove tmp file: " << formatSyncPath(_tmpPath));
    _tmpPath.clear();
}

ExitInfo DirectDownloadJob::handleResponse(std::istream &is) {
    // The HEAD form only checks that the reply succeeded.
    if (_httpMethod == "HEAD") return ExitInfo(ExitCode::Ok);

    // A fresh file of our own beside the destination: never an existing file, never through a link.
    removeTmpFile();
    // Example: destination "/dl/app.dmg" gives "/dl/.app.dmg" followed by a fixed marker and 10
    // random letters and digits, in the same directory, so the final rename stays within one file
    // system.
    _tmpPath = _destinationFile.parent_path() /
               ("." + _destinationFile.filename().string() + ".zyndro_" + CommonUtility::generateRandomStringAlphaNum(10));
    const int fd = ::open(_tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG_WARN(_logger, "Failed to create file: " << formatSyncPath(_tmpPath));
        _tmpPath.clear();
        // A failed create is blamed on disk space only when the directory's volume reports too
        // little of it; otherwise it is a file access error.
        const bool enoughSpace = Utility::enoughSpace(_destinationFile.parent_path());
        return ExitInfo(ExitCode::SystemError, enoughSpace ? ExitCause::FileAccessError : ExitCause::NotEnoughDiskSpace);
    }
    ExitInfo result = readFromStream(is, fd);
    // A close failure turns a success into SystemError but keeps an earlier failure as it is.
    if (::close(fd) != 0) {
        LOG_WARN(_logger, "Request " << jobId() << ": error after closing tmp file");
        if (result) result = ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    // An abort that lands after the last read still discards the file.
    if (!result || isAborted()) {
        removeTmpFile();
        return result;
    }
    // On POSIX, rename replaces an existing destination in one step, so readers see either the old
    // file or the complete new one.
    if (std::rename(_tmpPath.c_str(), _destinationFile.c_str()) != 0) {
        LOG_WARN(_logger, "Failed to rename " << formatSyncPath(_tmpPath) << " to " << formatSyncPath(_destinationFile));
        removeTmpFile();
        return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    }
    _tmpPath.clear();
    return ExitInfo(ExitCode::Ok);
}

namespace {

// Writes all the bytes; false on a failure.
bool writeAll(int fd, const char *data, size_t size) {
    // Loops over partial writes: a write of 4096 bytes that returns 1000 is retried with the
    // remaining 3096.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            // A write interrupted by a signal is retried, not reported.
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

ExitInfo DirectDownloadJob::readFromStream(std::istream &is, int output) {
    // Poco gives -1 when the reply has no Content-Length; then the size is checked only for being
    // non-zero.
    const int64_t contentLength = _resHttp.getContentLength64();
    if (contentLength == 0) {
        // An empty installer is no installer: the caller must not take it for one.
        LOG_WARN(_logger, "Reply " << jobId() << " is empty");
        _trials = 0;
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    }
    setExpectedFinishProgress(contentLength);
    setProgress(0);
    std::vector<char> buffer(static_cast<size_t>(downloadBufferSize));
    for (;;) {
        if (isAborted()) {
            LOG_DEBUG(_logger, "Request " << jobId() << ": aborted");
            return ExitInfo(ExitCode::OperationCanceled, ExitCause::OperationCanceled);
        }
        const int64_t before = getProgress();
        // A short final read sets eof and fail but not bad, so the bytes it did get are still
        // counted by gcount below.
        is.read(buffer.data(), downloadBufferSize);
        if (is.bad()) {
            LOG_WARN(_logger, "Request " << jobId() << ": error after reading " << before << " bytes from input stream");
            return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
        }
        const std::streamsize count = is.gcount();
        addProgress(count);
        if (count > 0) {
            if (!writeAll(output, buffer.data(), static_cast<size_t>(count))) {
                LOG_WARN(_logger, "Request " << jobId() << ": error after writing " << getProgress() << " bytes to tmp file");
                return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
            }
        }
        // Example: Content-Length 10000 with eof after 8000 bytes gives InvalidSize; eof after
        // exactly 10000 gives Ok.
        if (is.eof()) {
            // Without a length, an empty body is caught only here, after the first read returns
            // nothing.
            if (contentLength < 0 && getProgress() == 0) {
                LOG_WARN(_logger, "Reply " << jobId() << " is empty");
                _trials = 0;
                return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
            }
            if (contentLength < 0 || contentLength == getProgress()) return ExitInfo(ExitCode::Ok);
            LOG_WARN(_logger, "Request " << jobId() << ": eof after reading " << getProgress() << " bytes from input stream");
            return ExitInfo(ExitCode::SystemError, ExitCause::InvalidSize);
        }
    }
}

ExitInfo DirectDownloadJob::handleError(const std::string &, const Poco::URI &) {
    const int status = _resHttp.getStatus();
    // Logs the job's own address, not the request's; a 404 gives NotFound, a 403 gives
    // HttpErrForbidden, and any other status gives HttpErr.
    const Poco::URI uri(_url);
    // The query is left out: a download address may carry a signature.
    LOG_WARN(_logger, "Download " << uri.getScheme() << "://" << uri.getAuthority() << uri.getPath()
                                  << " failed with error: " << status << " - " << _resHttp.getReason());
    _trials = 0;
    switch (status) {
        case Poco::Net::HTTPResponse::HTTP_NOT_FOUND:
            return ExitInfo(ExitCode::BackError, ExitCause::NotFound);
        case Poco::Net::HTTPResponse::HTTP_FORBIDDEN:
            return ExitInfo(ExitCode::BackError, ExitCause::HttpErrForbidden);
        default:
            return ExitInfo(ExitCode::BackError, ExitCause::HttpErr);
    }
}

} // namespace ZYN
