// CommonUtility: the shared alphabets and the warning reporter of the part files.
#include "libcommon/utility/commonutility.h"
#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility_p.h"

namespace ZYN {

const std::string CommonUtility::alphanumericAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const std::string CommonUtility::unreservedAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-._~";

namespace utility_p {

void reportWarning(const std::string &title, const std::string &message) {
    sentry::Handler::captureMessage(SentryLevel::Warning, title, message);
}

} // namespace utility_p

} // namespace ZYN
