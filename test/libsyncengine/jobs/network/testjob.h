#pragma once

#include "libsyncengine/jobs/network/abstractnetworkjob.h"

#include <string>

namespace ZYN::test {

// A plain HTTPS job to a full address, with an optional bearer token; a JSON reply is kept, an error
// body is read as the service's error payload.
class TestRequestJob : public AbstractNetworkJob {
    public:
        explicit TestRequestJob(std::string url, const std::string &token = {}, std::string method = "GET") :
            _url(std::move(url)) {
            _httpMethod = std::move(method);
            if (!token.empty()) addRawHeader("Authorization", "Bearer " + token);
        }
        void setTrials(int trials) { _trials = trials; }
        void setTimeout(int seconds) { _customTimeout = seconds; }
        void setBody(std::string body) { _data = std::move(body); }

    protected:
        std::string getSpecificUrl() override { return {}; }
        std::string getUrl() override { return _url; }
        ExitInfo handleResponse(std::istream &is) override {
            std::string text;
            getStringFromStream(is, text);
            return handleJsonResponse(text);
        }
        ExitInfo handleError(const std::string &replyBody, const Poco::URI &) override {
            _error = BackError(replyBody);
            return ExitInfo(ExitCode::BackError, ExitCause::HttpErr);
        }

    private:
        std::string _url;
};

} // namespace ZYN::test
