#pragma once

#include "abstractloginjob.h"

namespace ZYN {

// The refresh-token grant, sent when an access token was rejected; a successful reply replaces the token.
class RefreshTokenJob : public AbstractLoginJob {
    public:
        explicit RefreshTokenJob(const ApiToken &apiToken) { _apiToken = apiToken; }

    protected:
        ExitInfo setData() override;
};

} // namespace ZYN
