#pragma once

#include "libcommonserver/vfs/vfs.h"
#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

#include <memory>

namespace ZYN {

// Moves a remote item into another folder, optionally under a new name; a name already taken there ends
// with (BackError, FileExists) ("conflict" = "error"). canRun, asked before each trial, checks that the
// local item already stands at its destination. On destruction, whatever the result, the item's state in
// the sync's Vfs (when given) is set to not syncing, so that the file manager stops showing it as busy.
class MoveJob : public AbstractTokenNetworkJob {
    public:
        MoveJob(const std::shared_ptr<Vfs> &vfs, int driveDbId, const SyncPath &destFilepath, const NodeId &fileId,
                const NodeId &destDirId, const SyncName &name = SyncName());
        ~MoveJob() override;

        [[nodiscard]] ExitInfo canRun() override;

    protected:
        std::string getSpecificUrl() override;
        void setQueryParameters(Poco::URI &uri) override;
        [[nodiscard]] ExitInfo setData() override;

    private:
        SyncPath _destFilepath;
        NodeId _fileId;
        NodeId _destDirId;
        SyncName _name;
        std::shared_ptr<Vfs> _vfs;
};

// The body {"name": name} of a move or rename, compact, the name in UTF-8.
[[nodiscard]] ExitInfo nameBody(const SyncName &name, std::string &body, log4cplus::Logger &logger);

// Hands the item's final state to the Vfs after a move or rename (not syncing, the given progress).
void setFinalVfsStatus(Vfs &vfs, const SyncPath &path, int16_t progress, log4cplus::Logger &logger);

} // namespace ZYN
