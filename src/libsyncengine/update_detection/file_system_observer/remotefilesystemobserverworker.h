#pragma once

#include "filesystemobserverworker.h"
#include "libsyncengine/jobs/network/backendvocabulary.h"
#include "remotefilesystemobserverhost.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace ZYN {

class CsvFullFileListWithCursorJob;
class ExclusionTemplateCache;
class JobManager;

// Keeps the remote live snapshot of one sync: a full listing of the sync's folder whenever the snapshot is
// not valid, then the long poll and the incremental listings of the drive's changes.
// Owned by the sync orchestrator, which starts and stops it. Its own thread runs execute and everything
// it calls; the full-listing and long-poll jobs run on the job manager's pool and are polled every 100 ms,
// the other jobs run on this thread. Stops and joins its thread in its destructor.
class RemoteFileSystemObserverWorker : public FileSystemObserverWorker {
    public:
        struct ActionInfo {
                ActionCode actionCode = ActionCode::Unknown;
                SnapshotItem snapshotItem;
                SyncPath path; // in the drive; the destination when the record has one
        };

        RemoteFileSystemObserverWorker(std::shared_ptr<RemoteFileSystemObserverHost> host, std::shared_ptr<SyncDb> syncDb,
                                       std::shared_ptr<JobManager> jobManager,
                                       std::shared_ptr<ExclusionTemplateCache> exclusionTemplates, const std::string &name,
                                       const std::string &shortName);
        ~RemoteFileSystemObserverWorker() override;

        ReplicaSide side() const override { return ReplicaSide::Remote; }

    protected:
        void execute() override;
        [[nodiscard]] ExitInfo generateInitialSnapshot() override;
        [[nodiscard]] ExitInfo processEvents() override;
        // Whether changes wait after the cursor; returns at once on a forced update or a stop request.
        [[nodiscard]] virtual ExitInfo sendLongPoll(bool &changes);

        [[nodiscard]] ExitInfo initWithCursor();
        [[nodiscard]] ExitInfo exploreDirectory(const NodeId &dirId);
        // Lists the folder and everything below it into the live snapshot; the initial listing also
        // takes the reply's cursor.
        [[nodiscard]] ExitInfo getItemsInDir(const NodeId &dirId, bool init);
        // The listing job, run and checked (the initial one's cursor taken); job stays null after a stop.
        [[nodiscard]] ExitInfo fetchListing(const NodeId &dirId, bool init, std::shared_ptr<CsvFullFileListWithCursorJob> &job);
        // The listing's items into the live snapshot, then the orphans out of it.
        [[nodiscard]] ExitInfo readListing(CsvFullFileListWithCursorJob &job, bool init);
        // One item of a listing into the live snapshot, unless excluded or unusable here.
        [[nodiscard]] ExitInfo insertListedItem(const SnapshotItem &item);
        // Items whose parent chain no longer reaches the root (below an excluded or vanished folder).
        void removeOrphans();
        // Reports a sync whose full listings repeat (more than 60 in an hour).
        void countListingRequests();
        // Asks the drive for the item: hasRights false when it no longer shows it to the user.
        [[nodiscard]] ExitInfo checkRightsAndUpdateItem(const NodeId &id, bool &hasRights, SnapshotItem &item);
        // Names that cannot stand in a local folder: empty, "." and "..", or holding '/' or NUL.
        [[nodiscard]] ExitInfo checkForUnsupportedCharacters(const SyncName &name, const NodeId &id, NodeType type);

        [[nodiscard]] ExitInfo processActions(const Poco::JSON::Array::Ptr &actions);
        [[nodiscard]] static ExitInfo extractActionInfo(const Poco::JSON::Object::Ptr &action, ActionInfo &info);
        // Moves waiting for the end of the page: the last one per id, with its position in the page.
        using PostponedActions = std::unordered_map<NodeId, std::pair<ActionCode, int64_t>>;
        [[nodiscard]] ExitInfo processAction(ActionInfo &info, PostponedActions &postponed, int64_t position);
        [[nodiscard]] ExitInfo processPostponedActions(const PostponedActions &postponed);
        [[nodiscard]] ExitInfo removeItemFromSnapshot(const NodeId &id);
        bool isNewDirectoryToExplore(const ActionInfo &info, const PostponedActions &postponed) const;

        // The first wait after a refused ("forbidden_error") incremental listing; it doubles up to 10 min.
        void setForbiddenBackoff(std::chrono::milliseconds first) { _forbiddenBackoffFirst = first; }

        std::string _cursor;
        NodeSet _blackList;

    private:
        bool isExcluded(const SyncName &name, bool &isWarning) const;
        // Waits in 100 ms steps; false when a stop was asked meanwhile.
        bool waitUnlessStopped(std::chrono::milliseconds duration);
        void reportForbiddenListing();

        std::shared_ptr<RemoteFileSystemObserverHost> _remoteHost;
        std::shared_ptr<JobManager> _jobManager;
        std::shared_ptr<ExclusionTemplateCache> _exclusionTemplates;
        int _driveDbId = 0;
        int32_t _listingFullCounter = 0;
        std::chrono::steady_clock::time_point _listingFullTimer;
        std::chrono::milliseconds _forbiddenBackoffFirst{std::chrono::seconds(10)};
        std::chrono::milliseconds _forbiddenBackoff{0}; // 0 while the listings are not refused
};

} // namespace ZYN
