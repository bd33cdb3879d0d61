/*
 * Fills the password-grant form with the user name, the application password and the client id.
 */
#include "gettokenfromapppasswordjob.h"

namespace ZYN {

ExitInfo GetTokenFromAppPasswordJob::setData() {
    _data = formBody({{"username", _username}, {"password", _appPassword}, {"grant_type", "password"}, {"client_id", clientId}});
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
