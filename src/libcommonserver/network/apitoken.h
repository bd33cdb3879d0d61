#pragma once

#include <cstdint>
#include <string>

namespace ZYN {

// One OAuth token set of a user as the token endpoint returns it, with the JSON text it came from.
// A token whose access token is empty is unusable. Parsing registers both tokens in the process's
// secret set.
class ApiToken {
    public:
        ApiToken() = default;
        // Never throws: text that is not a JSON object leaves every field but rawJson empty.
        explicit ApiToken(const std::string &json);

        const std::string &rawJson() const { return _rawJson; }
        const std::string &accessToken() const { return _accessToken; }
        const std::string &refreshToken() const { return _refreshToken; }
        const std::string &tokenType() const { return _tokenType; }
        uint64_t expiresIn() const { return _expiresIn; }
        int32_t userId() const { return _userId; }
        const std::string &scope() const { return _scope; }

        // rawJson is not compared.
        bool operator==(const ApiToken &other) const;

        // The six fields as compact JSON, keys in ascending order.
        std::string toJsonString() const;

    private:
        std::string _rawJson;
        std::string _accessToken;
        std::string _refreshToken;
        std::string _tokenType;
        uint64_t _expiresIn = 0;
        int32_t _userId = 0;
        std::string _scope;
};

} // namespace ZYN
