#pragma once

#include "libcommon/info/driveavailableinfo.h"
#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

#include <vector>

namespace ZYN {

// Every drive that the user may sync, with its account, in reply order. Run once by the request facade;
// the list is read after the run. The constructor throws as AbstractTokenNetworkJob's does.
class GetDrivesListJob : public AbstractTokenNetworkJob {
    public:
        explicit GetDrivesListJob(int userDbId);

        const std::vector<DriveAvailableInfo> &drives() const { return _drives; }

    protected:
        std::string getSpecificUrl() override;
        [[nodiscard]] ExitInfo handleJsonResponse(const std::string &replyBody) override;
        void setQueryParameters(Poco::URI &uri) override;

    private:
        std::vector<DriveAvailableInfo> _drives;
};

} // namespace ZYN
