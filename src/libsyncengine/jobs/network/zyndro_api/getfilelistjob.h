#pragma once

#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

namespace ZYN {

// One page of the children of the drive's root. Run once; the items stay under "data" of jsonRes() for the
// caller, totalPages() tells how many pages there are. Repeated once on failure (two trials).
class GetRootFileListJob : public AbstractTokenNetworkJob {
    public:
        GetRootFileListJob(int userDbId, int driveId, uint64_t page, bool dirOnly, uint64_t nbItemsPerPage);
        GetRootFileListJob(int driveDbId, uint64_t page, bool dirOnly, uint64_t nbItemsPerPage);
        ~GetRootFileListJob() override = default;

        void setWithPath(bool withPath) { _withPath = withPath; }
        uint64_t totalPages() const { return _totalPages; }

    protected:
        [[nodiscard]] ExitInfo handleResponse(std::istream &is) override;
        std::string getSpecificUrl() override;
        void setQueryParameters(Poco::URI &uri) override;

    private:
        uint64_t _page = 0;
        bool _dirOnly = false;
        uint64_t _nbItemsPerPage = 0;
        bool _withPath = false;
        uint64_t _totalPages = 0;
};

// One page of the children of a remote directory; otherwise as GetRootFileListJob.
class GetFileListJob : public GetRootFileListJob {
    public:
        GetFileListJob(int driveDbId, const NodeId &nodeId, uint64_t page, bool dirOnly, uint64_t nbItemsPerPage);
        GetFileListJob(int userDbId, int driveId, const NodeId &nodeId, uint64_t page, bool dirOnly, uint64_t nbItemsPerPage);
        ~GetFileListJob() override = default;

    protected:
        std::string getSpecificUrl() override;

    private:
        NodeId _nodeId;
};

} // namespace ZYN
