#pragma once

#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

namespace ZYN {

// Base of the requests that follow a drive's remote tree: the directories of the selective-sync blacklist
// are sent as "without_ids" so that the service leaves them out, and a 403 means the sync's folder can no
// longer be read. Built on the observer's thread, run once on a pool thread, read afterwards by the
// observer; the constructor throws as AbstractTokenNetworkJob's does.
class AbstractListingJob : public AbstractTokenNetworkJob {
    public:
        AbstractListingJob(int driveDbId, const NodeSet &blacklist);
        AbstractListingJob(ApiType apiType, int driveDbId, const NodeSet &blacklist);
        ~AbstractListingJob() override;

    protected:
        [[nodiscard]] ExitInfo handleError(const std::string &replyBody, const Poco::URI &uri) override;
        [[nodiscard]] ExitInfo setData() override;

    private:
        NodeSet _blacklist;
};

} // namespace ZYN
