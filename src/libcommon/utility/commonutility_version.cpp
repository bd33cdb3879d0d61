// CommonUtility: the version of the application and of the system, the user agent and the platform.
#include "libcommon/utility/commonutility.h"

#include "version.h"

#include <QSysInfo>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <sys/utsname.h>

namespace ZYN {

namespace {

// The leading integer of a text as std::stoi reads it; false when there is none or it does not fit.
bool leadingInt(const std::string &text, int32_t &value) {
    // std::strtol skips leading white space and takes an optional sign, so " 12abc" gives 12 and
    // "-3" gives -3. For "abc" or "" the end pointer stays at begin and the call fails.
    const char *begin = text.c_str();
    char *end = nullptr;
    // strtol sets errno only on failure, so it is cleared first; otherwise an earlier ERANGE would
    // reject a good number.
    errno = 0;
    const long number = std::strtol(begin, &end, 10);
    // Where long is 64 bits, 5000000000 fits a long without ERANGE, so the explicit bounds keep it
    // out of int32_t.
    if (end == begin || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) return false;
    value = static_cast<int32_t>(number);
    return true;
}

} // namespace

const std::string &CommonUtility::currentVersion() {
    // Built on the first call. Later calls return the same string, which callers may hold by
    // reference.
    static const std::string version = std::to_string(ZYNDRO_VERSION_MAJOR) + "." + std::to_string(ZYNDRO_VERSION_MINOR) + "." +
                                       std::to_string(ZYNDRO_VERSION_PATCH);
    return version;
}

const std::string &CommonUtility::currentVersionWithBuild() {
    static const std::string version = currentVersion() + "." + std::to_string(ZYNDRO_VERSION_BUILD);
    return version;
}

int CommonUtility::currentBuildNumber() {
    return ZYNDRO_VERSION_BUILD;
}

std::string CommonUtility::versionText() {
    return currentVersion() + " (build " + std::to_string(ZYNDRO_VERSION_BUILD) + ")";
}

// Returns the part before the first space, so "1.2.3 (build 45)" gives "1.2.3". With no space,
// find returns npos and the whole text is kept.
std::string CommonUtility::dbVersionNumber(const std::string &version) {
    return version.substr(0, version.find(' '));
}

void CommonUtility::versionNumbers(const std::string &version, std::vector<int32_t> &numbers) {
    static const std::regex expression(R"(^([0-9]+\.[0-9]+\.[0-9]+)(?:\s*\(build\s*([0-9]+)\))?$)");
    std::string text = version;
    if (std::smatch match; std::regex_match(version, match, expression)) text = match[1].str() + "." + match[2].str();

    numbers.clear();
    // Stops at the first piece with no leading integer and keeps what came before, so "1.2.x.4"
    // yields only 1 and 2. A piece such as "3rc1" counts as 3.
    for (const std::string &piece : splitStr(text, std::string("."))) {
        int32_t value = 0;
        if (!leadingInt(piece, value)) break;
        numbers.push_back(value);
    }
}

bool CommonUtility::isVersionLower(const std::string &version1, const std::string &version2) {
    std::vector<int32_t> numbers1;
    std::vector<int32_t> numbers2;
    versionNumbers(version1, numbers1);
    versionNumbers(version2, numbers2);
    // Compares number by number, and a list that is a prefix of the other is lower, so 1.2 <
    // 1.2.0. Likewise 1.2.3 < 1.10.0 because 2 < 10. The unsigned cast puts a negative piece above
    // every non-negative one.
    return std::lexicographical_compare(numbers1.begin(), numbers1.end(), numbers2.begin(), numbers2.end(),
                                        [](int32_t a, int32_t b) { return static_cast<uint32_t>(a) < static_cast<uint32_t>(b); });
}

const std::string &CommonUtility::userAgentString() {
    static const std::string userAgent =
            std::string("Zyndro / ") + versionText() + " (" + QSysInfo::prettyProductName().toStdString() + ")";
    return userAgent;
}

Platform CommonUtility::platform() {
    struct utsname names {};
    // A failed uname falls back to LinuxAMD, as does any machine name in which contains finds
    // neither "arm" nor "aarch64".
    if (uname(&names) != 0) return Platform::LinuxAMD;
    const std::string machine = names.machine;
    return contains(machine, std::string("arm")) || contains(machine, std::string("aarch64")) ? Platform::LinuxARM
                                                                                              : Platform::LinuxAMD;
}

std::string CommonUtility::getOsVersion() {
    // The kernel release, e.g. "6.1.0" of "6.1.0-18-amd64".
    struct utsname names {};
    if (uname(&names) != 0) return {};
    std::vector<int32_t> numbers;
    for (const std::string &piece : splitStr(std::string(names.release), std::string("."))) {
        int32_t value = 0;
        // A piece must begin with a digit, since leadingInt alone would also take a sign or
        // leading space. For "6.1.0-18-amd64" the pieces "6", "1" and "0-18-amd64" give 6, 1 and
        // 0, and the loop ends at three. A non-numeric first piece gives an empty result.
        if (piece.empty() || !std::isdigit(static_cast<unsigned char>(piece.front())) || !leadingInt(piece, value)) break;
        numbers.push_back(value);
        if (numbers.size() == 3) break;
    }
    std::string text;
    for (const int32_t number : numbers) text += (text.empty() ? "" : ".") + std::to_string(number);
    return text;
}

} // namespace ZYN
