#pragma once

#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

namespace ZYN {

// The total size of a remote directory. Run once, two trials. A 403 ends with (BackError, HttpErrForbidden)
// and a reply without "data" with (BackError, MissingReplyData): never a size of 0 reported as success.
class GetSizeJob : public AbstractTokenNetworkJob {
    public:
        GetSizeJob(int driveDbId, const NodeId &nodeId);
        GetSizeJob(int userDbId, int driveId, const NodeId &nodeId);
        ~GetSizeJob() override = default;

        int64_t size() const { return _size; }

    protected:
        [[nodiscard]] ExitInfo handleResponse(std::istream &is) override;
        [[nodiscard]] ExitInfo handleError(const std::string &replyBody, const Poco::URI &uri) override;
        std::string getSpecificUrl() override;

    private:
        NodeId _nodeId;
        int64_t _size = 0;
};

} // namespace ZYN
