#include "uploadjob.h"

#include "uploadlocalitem.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libcommonserver/vfs/vfs.h"

#include <xxhash.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

namespace ZYN {

namespace {

constexpr std::size_t uploadHashPieceSize = 1024 * 1024;

// The XXH3 of the stream's bytes from its position to its end, and their count; the stream is put back
// at its start. False when the stream cannot be read.
bool hashStream(std::istream &stream, std::string &hash, uint64_t &length) {
    XXH3_state_t *const state = XXH3_createState();
    if (!state || XXH3_64bits_reset(state) == XXH_ERROR) {
        XXH3_freeState(state);
        return false;
    }
    std::vector<char> piece(uploadHashPieceSize);
    length = 0;
    bool ok = true;
    while (ok && stream) {
        stream.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto count = static_cast<std::size_t>(stream.gcount());
        length += count;
        ok = !stream.bad() && XXH3_64bits_update(state, piece.data(), count) != XXH_ERROR;
    }
    if (ok) hash = Utility::xxHashToStr(XXH3_64bits_digest(state));
    XXH3_freeState(state);
    stream.clear();
    stream.seekg(0);
    return ok && !stream.fail();
}

constexpr auto settlingLookInterval = std::chrono::milliseconds(100);

int64_t nanoseconds(const timespec &time) {
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The status of a regular file (not followed through a link); nullopt for anything else or when it cannot be read.
std::optional<FileSettling::Look> lookAt(const SyncPath &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileSettling::Look{st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), st.st_ino};
}

} // namespace

UploadJob::UploadJob(std::shared_ptr<Vfs> vfs, int driveDbId, const SyncPath &filepath, const SyncName &filename,
                     const NodeId &remoteParentDirId, int64_t creationTime, int64_t modtime) :
    AbstractTokenNetworkJob(ApiType::Drive, 0, 0, driveDbId, 0),
    _filePath(filepath),
    _filename(filename),
    _remoteParentDirId(remoteParentDirId),
    _creationTime(creationTime),
    _modtime(modtime),
    _vfs(std::move(vfs)) {
    _httpMethod = "POST";
    _customTimeout = 60;
    _trials = 5;
}

UploadJob::UploadJob(std::shared_ptr<Vfs> vfs, int driveDbId, const SyncPath &filepath, const NodeId &fileId, int64_t modtime) :
    UploadJob(std::move(vfs), driveDbId, filepath, SyncName(), NodeId(), 0, modtime) {
    _fileId = fileId;
    _creationTime = UploadLocalItem::creationTime(_filePath, _logger);
}

UploadJob::~UploadJob() {
    if (!_vfs || isAborted()) return;
    if (const ExitInfo result = UploadLocalItem::forceHydrated(*_vfs, _filePath, 100); !result) {
        LOG_WARN(_logger, "Error in vfsForceStatus - " << formatSyncPath(_filePath) << ": " << toStringWithCode(result));
    }
    if (const ExitInfo result = _vfs->setPinState(_filePath, PinState::AlwaysLocal); !result) {
        LOG_WARN(_logger, "Error in vfsSetPinState - " << formatSyncPath(_filePath) << ": " << toStringWithCode(result));
    }
}

ExitInfo UploadJob::canRun() {
    if (bypassCheck()) return ExitInfo(ExitCode::Ok);
    return UploadLocalItem::checkExists(_filePath, _logger);
}

ExitInfo UploadJob::runJob() {
    ExitInfo result;
    do {
        if (const ExitInfo settled = waitUntilWhole(); !settled) return settled;
        _changedWhileRead = false;
        result = AbstractTokenNetworkJob::runJob();
        _bodyStream.reset();
    } while (_changedWhileRead && !isAborted());
    return result;
}

ExitInfo UploadJob::waitUntilWhole() {
    auto look = lookAt(_filePath);
    if (!look) return ExitInfo(ExitCode::Ok); // the read says what it is
    const auto now = FileSettling::Clock::now();
    if (!_settling) {
        // Written to last when its change time says; a copy that kept an old date still has a fresh change time.
        const int64_t lastWrite = std::max(look->modtimeNs, look->changeTimeNs);
        const auto wallNow =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
        _settling.emplace(now, *look, wallNow - std::chrono::nanoseconds(lastWrite));
        _firstLook = *look;
    } else {
        _settling->observe(now, *look);
    }
    bool waited = false;
    while (!_settling->mayGo(FileSettling::Clock::now())) {
        if (!waited) LOG_DEBUG(_logger, "Waiting until the file is no longer written - " << formatSyncPath(_filePath));
        waited = true;
        std::this_thread::sleep_for(settlingLookInterval);
        if (isAborted()) return ExitInfo(ExitCode::OperationCanceled, ExitCause::OperationCanceled);
        look = lookAt(_filePath);
        if (!look) return ExitInfo(ExitCode::Ok);
        _settling->observe(FileSettling::Clock::now(), *look);
    }
    if (_settling->capped(FileSettling::Clock::now()) && !_settling->whole(FileSettling::Clock::now())) {
        LOG_INFO(_logger, "File still written to, sent as it is now - " << formatSyncPath(_filePath));
    }
    return ExitInfo(ExitCode::Ok);
}

bool UploadJob::changedSince(const std::optional<FileSettling::Look> &before) {
    const auto look = lookAt(_filePath);
    // Without a wait (the job not run as a whole) there is nothing to go back to.
    if (!before || !look || *look == *before || !_settling) return false;
    // Past the cap the file goes as read: waiting for a pause would never end.
    if (_settling->capped(FileSettling::Clock::now())) return false;
    _settling->observe(FileSettling::Clock::now(), *look);
    return true;
}

bool UploadJob::isLink() const {
    return _linkType == LinkType::Symlink || _linkType == LinkType::Hardlink;
}

ExitInfo UploadJob::setData() {
    ItemType itemType;
    if (!IoHelper::getItemType(_filePath, itemType)) {
        LOG_WARN(_logger, "Error in IoHelper::getItemType - " << formatSyncPath(_filePath));
        return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
    }
    if (itemType.ioError == IoError::NoSuchFileOrDirectory) {
        LOG_DEBUG(_logger, "Item does not exist anymore - " << formatSyncPath(_filePath));
        return ExitInfo(ExitCode::SystemError, ExitCause::NotFound);
    }
    if (itemType.ioError == IoError::AccessDenied) {
        LOG_DEBUG(_logger, "Item misses search permission - " << formatSyncPath(_filePath));
        return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    }
    _linkType = itemType.linkType;
    _targetType = itemType.targetType;
    _linkTarget = itemType.targetPath;
    _data.clear();
    _bodyStream.reset();
    _bodyStreamLength = 0;
    _readLook.reset();
    ExitInfo result;
    if (isLink()) {
        LOG_DEBUG(_logger, "Read link data - type=" << toStringWithCode(_linkType));
        result = readLink();
    } else if (itemType.nodeType != NodeType::File) {
        // A FIFO, socket or device would block or never end: never opened for upload.
        LOG_WARN(_logger, "Item is not a regular file - " << formatSyncPath(_filePath));
        return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    } else {
        LOG_DEBUG(_logger, "Read file data");
        const auto before = lookAt(_filePath);
        result = readFile();
        if (result && changedSince(before)) {
            // Sent now, the bytes would be a version of the file that never existed whole: it goes once quiet again.
            LOG_INFO(_logger, "File changed while it was read, sent later - " << formatSyncPath(_filePath));
            _changedWhileRead = true;
            _bodyStream.reset();
            return ExitInfo(ExitCode::OperationCanceled, ExitCause::OperationCanceled);
        }
        _readLook = before;
        // Written to since the job was made: the date it was given is that of an older version; the one sent is that
        // of the bytes read.
        if (before && _settling && *before != _firstLook)
            _modtime = std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds(before->modtimeNs)).count();
    }
    if (!result) return result;
    if (!_bodyStream) _contentHash = Utility::computeXxHash(_data);
    return ExitInfo(ExitCode::Ok);
}

// Opens the file as the body's stream and hashes it in pieces; the transport then reads it again to send.
ExitInfo UploadJob::readFile() {
    auto file = std::make_unique<std::ifstream>();
    if (const ExitInfo opened = IoHelper::openFile(_filePath, *file, 10); !opened) {
        LOG_WARN(_logger, "Failed to open file " << formatSyncPath(_filePath));
        return opened;
    }
    uint64_t length = 0;
    if (!hashStream(*file, _contentHash, length)) {
        LOG_WARN(_logger, "Failed to read file content - path=" << _filePath);
        return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
    }
    _bodyStream = std::move(file);
    _bodyStreamLength = length;
    return ExitInfo(ExitCode::Ok);
}

ExitInfo UploadJob::readLink() {
    switch (_linkType) {
        case LinkType::Symlink:
            // getItemType read the target; a target that reads as empty is sent as "%02%03" in the query.
            _data = _linkTarget.string();
            return ExitInfo(ExitCode::Ok);
        case LinkType::Hardlink:
            _linkTarget = _filePath;
            if (const ExitInfo result = readFile(); !result) {
                LOG_WARN(_logger, "Failed to read file - path=" << _filePath);
                return result;
            }
            return ExitInfo(ExitCode::Ok);
        case LinkType::FinderAlias:
            return ExitInfo(ExitCode::Ok);
        case LinkType::None:
        case LinkType::Junction:
            break;
    }
    LOG_WARN(_logger, "Link type not managed - type=" << toStringWithCode(_linkType));
    return ExitInfo(ExitCode::SystemError, ExitCause::Unknown);
}

uint64_t UploadJob::bodyLength() const {
    return _bodyStream ? _bodyStreamLength : _data.size();
}

std::string UploadJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/upload";
}

void UploadJob::setQueryParameters(Poco::URI &uri) {
    if (!_fileId.empty()) {
        uri.addQueryParameter("file_id", _fileId);
    } else {
        uri.addQueryParameter("file_name", _filename);
        uri.addQueryParameter("directory_id", _remoteParentDirId);
        uri.addQueryParameter("created_at", std::to_string(_creationTime));
        uri.addQueryParameter("conflict", "error");
    }
    uri.addQueryParameter("total_size", std::to_string(bodyLength()));
    uri.addQueryParameter("total_chunk_hash", "xxh3:" + _contentHash);
    uri.addQueryParameter("last_modified_at", std::to_string(_modtime));
    if (isLink()) uri.addQueryParameter("symbolic_link", _linkTarget.empty() ? std::string("%02%03") : _linkTarget.string());
    setExpectedFinishProgress(static_cast<int64_t>(bodyLength()));
    setProgress(0);
}

std::string UploadJob::getContentType() {
    switch (_linkType) {
        case LinkType::Symlink:
            return _targetType == NodeType::File ? "inode/symlink" : "inode/folder-symlink";
        case LinkType::Hardlink:
            return "inode/hardlink";
        case LinkType::FinderAlias:
            return "application/x-macos";
        case LinkType::Junction:
            return "inode/junction";
        case LinkType::None:
            break;
    }
    return "application/octet-stream";
}

ExitInfo UploadJob::handleResponse(std::istream &is) {
    if (const ExitInfo result = AbstractTokenNetworkJob::handleResponse(is); !result) return result;
    // Looked at before the reply is applied: the dates the service kept, set on the file, change it too.
    const bool changedWhileSent = !isLink() && changedSince(_readLook);
    UploadJobReplyHandler replyHandler(_filePath, isLink(), _creationTime, _modtime);
    if (!replyHandler.extractData(_jsonRes)) return ExitInfo(ExitCode::Unknown, ExitCause::Unknown);
    _uploaded = replyHandler.uploadedFile();
    if (changedWhileSent) {
        // Changed while it was sent: the service holds a version the file no longer has. It goes again, over the
        // remote file just made, once it is quiet.
        LOG_INFO(_logger, "File changed while it was sent, sent again later - " << formatSyncPath(_filePath));
        _changedWhileRead = true;
        if (_fileId.empty()) _fileId = _uploaded.nodeId;
    }
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
