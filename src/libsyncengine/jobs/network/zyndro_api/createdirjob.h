#pragma once

#include "libcommonserver/vfs/vfs.h"
#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

#include <memory>
#include <string>

namespace ZYN {

// Creates a directory in a remote directory and reports its id and modification date. When built with the
// local path of a directory and the sync's Vfs, that local directory is shown as hydrated once the reply is
// read, and pinned always-local and shown hydrated again when the last holder releases the job (whatever
// its result), on that holder's thread. Built by the executor or the request facade, run once on a pool
// thread or the caller's; results are read after a run that ended with Ok. Constructors throw as
// AbstractTokenNetworkJob's do.
class CreateDirJob : public AbstractTokenNetworkJob {
    public:
        CreateDirJob(const std::shared_ptr<Vfs> &vfs, int driveDbId, const SyncPath &localPath, const NodeId &parentId,
                     const SyncName &name, const std::string &color = {});
        CreateDirJob(const std::shared_ptr<Vfs> &vfs, int driveDbId, const NodeId &parentId, const SyncName &name);
        CreateDirJob(const std::shared_ptr<Vfs> &vfs, int userDbId, int driveId, const NodeId &parentId, const SyncName &name);
        ~CreateDirJob() override;

        const NodeId &nodeId() const { return _nodeId; }
        int64_t modtime() const { return _modtime; }

    protected:
        [[nodiscard]] ExitInfo handleResponse(std::istream &is) override;
        std::string getSpecificUrl() override;
        [[nodiscard]] ExitInfo setData() override;

    private:
        void forceLocalStatus(const char *context);

        SyncPath _localPath;
        NodeId _parentId;
        SyncName _name;
        std::string _color;
        NodeId _nodeId;
        int64_t _modtime = 0;
        std::shared_ptr<Vfs> _vfs;
};

} // namespace ZYN
