#pragma once

#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

namespace ZYN {

// A square thumbnail of a remote file; the raw image bytes stay in octetStreamRes(). Run once, two trials.
class GetThumbnailJob : public AbstractTokenNetworkJob {
    public:
        GetThumbnailJob(int driveDbId, const NodeId &nodeId, unsigned int width);
        ~GetThumbnailJob() override = default;

    protected:
        std::string getSpecificUrl() override;
        void setQueryParameters(Poco::URI &uri) override;

    private:
        NodeId _nodeId;
        unsigned int _width = 0;
};

} // namespace ZYN
