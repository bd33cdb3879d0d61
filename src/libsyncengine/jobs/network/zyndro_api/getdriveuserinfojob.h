#pragma once

#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

#include <string>

namespace ZYN {

// The display name, e-mail and avatar address of a user of a drive (for instance the last modifier of a
// conflicted item). Run once in the caller's thread; values are read after the run; see DriveUserInfoCache.
// The constructor throws as AbstractTokenNetworkJob's does.
class GetDriveUserInfoJob : public AbstractTokenNetworkJob {
    public:
        GetDriveUserInfoJob(int driveDbId, int userId);
        GetDriveUserInfoJob(int userDbId, int driveId, int userId);

        int userId() const { return _userId; }
        const std::string &name() const { return _name; }
        const std::string &email() const { return _email; }
        const std::string &avatarUrl() const { return _avatarUrl; }

    protected:
        std::string getSpecificUrl() override { return AbstractTokenNetworkJob::getSpecificUrl() + "/users"; }
        [[nodiscard]] ExitInfo handleJsonResponse(const std::string &replyBody) override;
        void setQueryParameters(Poco::URI &uri) override { uri.addQueryParameter("user_ids[]", std::to_string(_userId)); }

    private:
        int _userId = 0;
        std::string _name;
        std::string _email;
        std::string _avatarUrl;
};

} // namespace ZYN
