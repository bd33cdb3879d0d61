#pragma once

#include <cstdint>
#include <string>

namespace ZYN {

// One row of a sync database's table `upload_session_token`: an upload session still open on the service.
class UploadSessionToken {
    public:
        UploadSessionToken() = default;
        explicit UploadSessionToken(const std::string &token) : _token(token) {}
        UploadSessionToken(int64_t dbId, const std::string &token) : _dbId(dbId), _token(token) {}

        int64_t dbId() const { return _dbId; }
        const std::string &token() const { return _token; }

        void setDbId(int64_t dbId) { _dbId = dbId; }
        void setToken(const std::string &token) { _token = token; }

        bool operator==(const UploadSessionToken &) const = default;

    private:
        int64_t _dbId = 0; // 0 in a record built from a token alone
        std::string _token;
};

} // namespace ZYN
