// CommonUtility: environment variables and the switches read from them.
#include "libcommon/utility/commonutility.h"

#include <cerrno>
#include <cstdlib>

namespace ZYN {

// isSet separates an unset variable from one set to "", since both return an empty string.
std::string CommonUtility::readEnvironmentVariable(const std::string &name, bool &isSet) {
    const char *value = std::getenv(name.c_str());
    isSet = value != nullptr;
    return value ? std::string(value) : std::string();
}

std::string CommonUtility::readEnvironmentVariable(const std::string &name) {
    bool isSet = false;
    return readEnvironmentVariable(name, isSet);
}

// The result is 0 on success or when an existing value is kept because overwrite is 0. Otherwise
// it is an errno value.
int CommonUtility::writeEnvironmentVariable(const char *name, const char *value, int overwrite) {
    if (!name || !value) return EINVAL;
    if (overwrite == 0 && std::getenv(name)) return 0;
    return setenv(name, value, 1) == 0 ? 0 : errno;
}

bool CommonUtility::isFileSizeMismatchDetectionEnabled() {
    // The variable is read once, on the first call, so later changes are ignored. Any non-empty
    // value, even "0", enables detection.
    static const bool enabled = !readEnvironmentVariable("ZYNDRO_ENABLE_FILE_SIZE_MISMATCH_DETECTION").empty();
    return enabled;
}

} // namespace ZYN
