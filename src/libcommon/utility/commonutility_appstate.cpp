// CommonUtility: application-state keys and values as stored texts.
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/commonutility_p.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace ZYN {

namespace {

// The leading integer of a text as the standard string-to-integer conversion reads it; false when the
// text does not begin with a number or the number does not fit in [minValue, maxValue].
bool readLeadingInteger(const std::string &text, long long minValue, long long maxValue, long long &value) {
    // c_str() ends in a NUL, so strtoll stops at the end of the text. Leading whitespace is
    // skipped and trailing characters are ignored: " 42abc" reads as 42.
    const char *begin = text.c_str();
    char *end = nullptr;
    // strtoll changes errno only on overflow, so a stale ERANGE left by an earlier call would
    // otherwise reject a valid number.
    errno = 0;
    const long long number = std::strtoll(begin, &end, 10);
    // end == begin means no digit was consumed, as for "" or "abc". The range test rejects
    // "3000000000" when the bounds are INT_MIN and INT_MAX.
    if (end == begin || errno == ERANGE || number < minValue || number > maxValue) return false;
    value = number;
    return true;
}

// The names follow the same index order that stringToAppStateValue assumes, so reordering
// AppStateValue's alternatives means changing both switches.
const char *appStateTypeName(const AppStateValue &value) {
    switch (value.index()) {
        case 0:
            return "std::string";
        case 1:
            return "int";
        case 2:
            return "int64_t";
        case 3:
            return "LogUploadState";
        default:
            return "Unknown";
    }
}

} // namespace

std::string CommonUtility::appStateKeyToString(AppStateKey key) {
    const std::string text = ZYN::toString(key);
    // When toString has no name for the key it returns noConversionText, and the key's number is
    // shown instead, e.g. "AppStateKey not found (17)".
    return text != noConversionText ? text : "AppStateKey not found (" + std::to_string(ZYN::toInt(key)) + ")";
}

bool CommonUtility::appStateValueToString(const AppStateValue &value, std::string &text) {
    // A valueless variant is the only failure, and text is then left untouched.
    if (value.valueless_by_exception()) return false;
    if (const auto *str = std::get_if<std::string>(&value)) {
        text = *str;
    } else if (const auto *number = std::get_if<int>(&value)) {
        text = std::to_string(*number);
    } else if (const auto *number64 = std::get_if<int64_t>(&value)) {
        text = std::to_string(*number64);
    } else {
        // Once the three checks above fail, LogUploadState is taken as the remaining alternative
        // and its integer value is written.
        text = std::to_string(ZYN::toInt(std::get<LogUploadState>(value)));
    }
    return true;
}

// The alternative value already holds picks the target type, so the caller must set value to the
// wanted type beforehand. Parsing is attempted only for indexes 1 to 3, and a failed parse leaves
// value as it was.
bool CommonUtility::stringToAppStateValue(const std::string &text, AppStateValue &value) {
    long long number = 0;
    bool ok = false;
    switch (value.index()) {
        case 0:
            // Any text, empty included, is accepted as a string.
            value = text;
            return true;
        case 1:
            // value is assigned only when the parse succeeds, so a failure keeps the old number.
            if ((ok = readLeadingInteger(text, INT_MIN, INT_MAX, number))) value = static_cast<int>(number);
            break;
        case 2:
            if ((ok = readLeadingInteger(text, LLONG_MIN, LLONG_MAX, number))) value = static_cast<int64_t>(number);
            break;
        case 3:
            // The number is bounded to the int range, then narrowed through int32_t into the enum.
            if ((ok = readLeadingInteger(text, INT_MIN, INT_MAX, number)))
                value = static_cast<LogUploadState>(static_cast<int32_t>(number));
            break;
        default:
            break;
    }
    if (!ok) {
        // The type name comes from value, which is still the requested alternative because nothing
        // was assigned on failure.
        utility_p::reportWarning("CommonUtility::stringToAppStateValue", "Failed to convert string (" + text +
                                                                                 ") to AppStateValue of type " +
                                                                                 appStateTypeName(value) + ".");
    }
    return ok;
}

} // namespace ZYN
