/*
 * Fills the refresh-token grant form from the ApiToken given at construction and asks for an
 * infinite duration.
 */
#include "refreshtokenjob.h"

namespace ZYN {

ExitInfo RefreshTokenJob::setData() {
    _data = formBody({{"grant_type", "refresh_token"},
                      {"refresh_token", _apiToken.refreshToken()},
                      {"client_id", clientId},
                      {"duration", "infinite"}});
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
