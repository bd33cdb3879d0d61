// SyncPal: the content checksums that decide whether two files met on both sides are the same file.
#include "libsyncengine/syncpal/syncpal.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/jobs/network/zyndro_api/downloadjob.h"
#include "libsyncengine/update_detection/file_system_observer/snapshot/constsnapshot.h"

#include <filesystem>
#include <system_error>

namespace ZYN {

namespace {

// A private folder of the cache directory that holds one probe download and goes with it.
class ProbeFolder {
    public:
        ProbeFolder() {
            SyncPath cache;
            if (!IoHelper::cacheDirectoryPath(cache)) return;
            const SyncPath candidate = cache / ("probe_" + CommonUtility::generateRandomStringAlphaNum(12));
            std::error_code ec;
            if (!std::filesystem::create_directory(candidate, ec) || ec) return;
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
            _path = candidate;
        }
        ~ProbeFolder() {
            if (_path.empty()) return;
            std::error_code ec;
            std::filesystem::remove_all(_path, ec);
        }
        ProbeFolder(const ProbeFolder &) = delete;
        ProbeFolder &operator=(const ProbeFolder &) = delete;
        const SyncPath &path() const { return _path; }

    private:
        SyncPath _path;
};

} // namespace

std::string SyncPal::contentChecksum(ReplicaSide side, const NodeId &id) const {
    const auto snapshot = frozenSnapshot(side);
    if (!snapshot) return {};
    std::string known = snapshot->contentChecksum(id);
    if (!known.empty() || side != ReplicaSide::Remote || snapshot->isLink(id) || snapshot->type(id) != NodeType::File)
        return known;
    return remoteContentChecksum(id, snapshot->size(id), snapshot->lastModified(id));
}

// Remote listings carry no checksum: the file is fetched to a private folder and hashed. Only the pseudo-conflict
// test asks for it, for files of equal size created or edited on both sides; the answer is kept for the version of
// the file it was computed from, so the steps of a pass fetch each file once.
std::string SyncPal::remoteContentChecksum(const NodeId &id, int64_t size, SyncTime modified) const {
    {
        const std::scoped_lock lock(_probedChecksumsMutex);
        if (const auto it = _probedChecksums.find(id);
            it != _probedChecksums.end() && it->second.size == size && it->second.modified == modified)
            return it->second.checksum;
    }

    const ProbeFolder folder;
    if (folder.path().empty()) {
        LOG_WARN(Log::mainLogger(), "*" << syncDbId() << "* No folder to fetch remote content into");
        return {};
    }
    const SyncPath target = folder.path() / "content";
    const auto job = std::make_shared<DownloadJob>(nullptr, driveDbId(), id, target, size, 0, modified, true, folder.path());
    if (const ExitInfo fetched = job->runSynchronously(); fetched.code() != ExitCode::Ok) {
        LOG_INFO(Log::mainLogger(),
                 "*" << syncDbId() << "* Remote content of " << id << " not fetched: " << toStringWithCode(fetched));
        return {};
    }
    std::string checksum;
    if (const IoError ioError = Utility::computeFileXxHash(target, checksum); ioError != IoError::Success) {
        LOGW_WARN(Log::mainLogger(), "Cannot hash " << formatIoError(target, ioError));
        return {};
    }

    const std::scoped_lock lock(_probedChecksumsMutex);
    _probedChecksums[id] = ProbedChecksum{size, modified, checksum};
    return checksum;
}

} // namespace ZYN
