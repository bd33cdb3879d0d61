#pragma once

#include "libcommonserver/network/apitoken.h"
#include "libsyncengine/jobs/network/abstractnetworkjob.h"

#include <string>
#include <utility>
#include <vector>

namespace ZYN {

// A request to the login service's token endpoint: one OAuth2 grant sent as a form, its token reply read
// into an ApiToken. No bearer token is sent. Run synchronously by its owner (Login, the migration);
// time-outs and abort are those of the transport. A refused refresh token (invalid_grant, or the reason
// refresh_token_revoked) gives InvalidToken without a second trial.
class AbstractLoginJob : public AbstractNetworkJob {
    public:
        // The client identifier registered with the login service.
        static constexpr const char *clientId = "5F2A9C7E-3B14-4D8A-A6E1-0C9B7D3F2E41";
        static constexpr const char *redirectUri = "zyndro://auth-desktop";

        // The longest wait for the login service's answer; the caller waits on it, so there is one trial of it.
        static constexpr int answerTimeoutSeconds = 30;

        const ApiToken &apiToken() const { return _apiToken; }
        void setAnswerTimeout(int seconds) { _customTimeout = seconds; }

    protected:
        AbstractLoginJob();

        ExitInfo handleResponse(std::istream &is) override;
        ExitInfo handleError(const std::string &replyBody, const Poco::URI &uri) override;
        std::string getSpecificUrl() override { return "/token"; }
        std::string getUrl() override;
        std::string getContentType() override { return "application/x-www-form-urlencoded"; }
        bool isLoginRequest() const override { return true; }

        // Pairs percent-encoded as query parameters (a space is %20, never "+"), joined by "&".
        static std::string formBody(const std::vector<std::pair<std::string, std::string>> &pairs);

        ApiToken _apiToken;
};

} // namespace ZYN
