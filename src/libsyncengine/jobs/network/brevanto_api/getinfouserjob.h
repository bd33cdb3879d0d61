#pragma once

#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

#include <string>

namespace ZYN {

// The signed-in user's profile: display name, e-mail, avatar address and staff flag. Run once by the
// request facade (its thread or a pool thread); the values are read after the run. The constructor throws
// as AbstractTokenNetworkJob's does.
class GetInfoUserJob : public AbstractTokenNetworkJob {
    public:
        explicit GetInfoUserJob(int userDbId);

        const std::string &name() const { return _name; }
        const std::string &email() const { return _email; }
        const std::string &avatarUrl() const { return _avatarUrl; }
        bool isStaff() const { return _isStaff; }

    protected:
        std::string getSpecificUrl() override { return AbstractTokenNetworkJob::getSpecificUrl() + "/profile"; }
        [[nodiscard]] ExitInfo handleJsonResponse(const std::string &replyBody) override;

    private:
        std::string _name;
        std::string _email;
        std::string _avatarUrl;
        bool _isStaff = false;
};

} // namespace ZYN
