#pragma once

#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

#include <cstdint>
#include <string>

namespace ZYN {

// The name of one account of the user. Run once by the request facade; the name is read after the run.
// The constructor throws as AbstractTokenNetworkJob's does.
class GetAccountInfoJob : public AbstractTokenNetworkJob {
    public:
        GetAccountInfoJob(int userDbId, uint64_t accountId);

        uint64_t accountId() const { return _accountId; }
        const std::string &accountName() const { return _accountName; }

    protected:
        std::string getSpecificUrl() override;
        [[nodiscard]] ExitInfo handleJsonResponse(const std::string &replyBody) override;

    private:
        uint64_t _accountId = 0;
        std::string _accountName;
};

} // namespace ZYN
