/*
 * Fills the authorisation-code grant form with the code and the PKCE verifier, plus the registered
 * client id and redirect address.
 */
#include "gettokenjob.h"

namespace ZYN {

ExitInfo GetTokenJob::setData() {
    _data = formBody({{"grant_type", "authorization_code"},
                      {"code", _authorizationCode},
                      {"code_verifier", _codeVerifier},
                      {"client_id", clientId},
                      {"redirect_uri", redirectUri}});
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
