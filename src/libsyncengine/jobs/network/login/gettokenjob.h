#pragma once

#include "abstractloginjob.h"

namespace ZYN {

// The token request of the authorisation-code grant with PKCE, for a user's first sign-in.
class GetTokenJob : public AbstractLoginJob {
    public:
        GetTokenJob(const std::string &authorizationCode, const std::string &codeVerifier) :
            _authorizationCode(authorizationCode), _codeVerifier(codeVerifier) {}

    protected:
        ExitInfo setData() override;

    private:
        std::string _authorizationCode;
        std::string _codeVerifier;
};

} // namespace ZYN
