#pragma once

#include "abstractloginjob.h"

namespace ZYN {

// The token request of the password grant with an application password, used once by the migration
// of an older configuration.
class GetTokenFromAppPasswordJob : public AbstractLoginJob {
    public:
        GetTokenFromAppPasswordJob(const std::string &username, const std::string &appPassword) :
            _username(username), _appPassword(appPassword) {}

    protected:
        ExitInfo setData() override;

    private:
        std::string _username;
        std::string _appPassword;
};

} // namespace ZYN
