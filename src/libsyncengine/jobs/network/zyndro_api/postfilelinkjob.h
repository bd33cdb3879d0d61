#pragma once

#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

namespace ZYN {

// Creates the public share link of a remote item; the caller reads "data"."url" of jsonRes(). A link that
// already exists ends with (BackError, ShareLinkAlreadyExists): the caller then reads it with GetFileLinkJob.
class PostFileLinkJob : public AbstractTokenNetworkJob {
    public:
        PostFileLinkJob(int driveDbId, const NodeId &nodeId);
        ~PostFileLinkJob() override = default;

    protected:
        std::string getSpecificUrl() override;
        void setQueryParameters(Poco::URI &uri) override;

    private:
        NodeId _nodeId;
};

} // namespace ZYN
