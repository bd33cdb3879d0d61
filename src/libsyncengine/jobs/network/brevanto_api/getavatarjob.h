#pragma once

#include "libsyncengine/jobs/network/abstractnetworkjob.h"

#include <memory>
#include <string>
#include <vector>

namespace ZYN {

// The bytes of an avatar picture at the address that the profile gave; no bearer token goes along.
// Run once by the request facade; the bytes are read after the run (null until a successful reply).
class GetAvatarJob : public AbstractNetworkJob {
    public:
        explicit GetAvatarJob(std::string avatarUrl);

        const std::string &avatarUrl() const { return _avatarUrl; }
        std::shared_ptr<std::vector<char>> avatar() const { return _avatar; }

    protected:
        [[nodiscard]] ExitInfo handleResponse(std::istream &is) override;
        // The storage behind avatars answers errors in XML: <Error><Code>…</Code></Error>.
        [[nodiscard]] ExitInfo handleError(const std::string &replyBody, const Poco::URI &uri) override;
        std::string getSpecificUrl() override { return {}; }
        std::string getUrl() override { return _avatarUrl; }

    private:
        std::string _avatarUrl;
        std::shared_ptr<std::vector<char>> _avatar;
};

} // namespace ZYN
