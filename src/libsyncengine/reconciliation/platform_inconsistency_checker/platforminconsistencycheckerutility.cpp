#include "platforminconsistencycheckerutility.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"
#include "libsyncengine/jobs/local/localmovejob.h"

#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace ZYN {

namespace {

// Length of the longest prefix of `text` of at most `maxBytes` bytes that does not split a UTF-8 sequence.
std::size_t utf8PrefixLength(const SyncName &text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    std::size_t length = maxBytes;
    // A continuation byte (10xxxxxx) cannot start a character: step back to the start of its sequence.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    return length;
}

} // namespace

std::shared_ptr<PlatformInconsistencyCheckerUtility> PlatformInconsistencyCheckerUtility::instance() {
    // A function-local static is initialised once, whichever thread asks first.
    static const std::shared_ptr<PlatformInconsistencyCheckerUtility> utility(new PlatformInconsistencyCheckerUtility());
    return utility;
}

PlatformInconsistencyCheckerUtility::PlatformInconsistencyCheckerUtility() :
    _maxPathLength(static_cast<std::size_t>(CommonUtility::maxPathLength())) {}

bool PlatformInconsistencyCheckerUtility::nameHasForbiddenChars(const SyncName &name) const {
    for (const char forbidden : {'/', '\0'}) {
        if (name.find(forbidden) == SyncName::npos) continue;
        LOGW_INFO(Log::mainLogger(), "Name '" << name << "' contains forbidden character: '"
                                              << (forbidden == '\0' ? std::string("\\0") : std::string(1, forbidden)) << "'");
        return true;
    }
    return false;
}

bool PlatformInconsistencyCheckerUtility::nameHasOnlySpaces(const SyncName &name) const {
    return CommonUtility::ltrim(name).empty();
}

bool PlatformInconsistencyCheckerUtility::checkReservedNames(const SyncName &name) const {
    if (name != "." && name != "..") return false;
    LOG_INFO(Log::mainLogger(), "Items named '.' or '..' are forbidden on the filesystem");
    return true;
}

bool PlatformInconsistencyCheckerUtility::nameIsTooLong(const SyncName &name) const {
    return name.size() > maxNameLength; // SyncName is UTF-8 here: its size is the byte count
}

bool PlatformInconsistencyCheckerUtility::pathIsTooLong(std::size_t pathSize) const {
    return pathSize > _maxPathLength;
}

bool PlatformInconsistencyCheckerUtility::fixNameWithBackslash(const SyncName &name, SyncName &newName) const {
    std::size_t pos = name.find('\\');
    if (pos == SyncName::npos) return false;

    newName = name;
    static const SyncName encoded = "%5c";
    while (pos != SyncName::npos) {
        newName.replace(pos, 1, encoded);
        pos = newName.find('\\', pos + encoded.size());
    }
    return !newName.empty() && newName != name;
}

SyncName PlatformInconsistencyCheckerUtility::makeSuffix(RenameSuffix suffixType) {
    SyncName suffix;
    switch (suffixType) {
        case RenameSuffix::Conflict:
            suffix = "_conflict_";
            break;
        case RenameSuffix::Orphan:
            suffix = "_orphan_";
            break;
        case RenameSuffix::Blacklisted:
            suffix = "_blacklisted_";
            break;
    }

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    (void)localtime_r(&now, &local); // on failure the zeroed date is still a valid suffix
    char buffer[32] = {};
    (void)std::strftime(buffer, sizeof(buffer), "%Y%m%d_%H%M%S", &local);
    return suffix + buffer + "_" + CommonUtility::randomAlphaNumString(10);
}

SyncName PlatformInconsistencyCheckerUtility::generateNewValidName(const SyncPath &name, RenameSuffix suffixType) const {
    const SyncName suffix = makeSuffix(suffixType);
    const SyncName fileName = name.filename().native();

    // The extension runs from the last dot; a leading dot does not count, so ".profile", "." and ".." have none.
    SyncName stem = fileName;
    SyncName extension;
    if (const std::size_t dot = fileName.find_last_of('.'); dot != SyncName::npos && dot > 0 && fileName != "..") {
        stem = fileName.substr(0, dot);
        extension = fileName.substr(dot);
    }

    if (extension.size() + suffix.size() < maxNameLength) {
        stem.resize(utf8PrefixLength(stem, maxNameLength - extension.size() - suffix.size()));
    }

    // A name that ends with a space or a dot keeps that ending inside, so that the new one does not end with it.
    if (!fileName.empty() && (fileName.back() == ' ' || fileName.back() == '.')) return stem + extension + suffix;
    return stem + suffix + extension;
}

ExitInfo PlatformInconsistencyCheckerUtility::renameLocalFile(const SyncPath &absolutePath, RenameSuffix suffixType,
                                                              SyncPath *newPath) {
    const SyncName newName = instance()->generateNewValidName(absolutePath, suffixType);
    const SyncPath destination = absolutePath.parent_path() / newName;
    LocalMoveJob moveJob(absolutePath, destination);
    const ExitInfo exitInfo = moveJob.runSynchronously();
    if (newPath) *newPath = destination;
    return exitInfo;
}

bool PlatformInconsistencyCheckerUtility::probeCaseInsensitiveVolume(const SyncPath &folder, bool &caseInsensitive) {
    caseInsensitive = false;
    const SyncName probeName = ".zyndro-case-probe-" + CommonUtility::toLower(CommonUtility::randomAlphaNumString(10));
    const SyncPath probePath = folder / probeName;
    const int fd = ::open(probePath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOGW_WARN(Log::mainLogger(), "Cannot create the case probe: " << formatErrno(probePath, errno));
        return false;
    }
    (void)::close(fd); // nothing was written

    struct stat info {};
    const SyncPath upperPath = folder / CommonUtility::toUpper(probeName);
    caseInsensitive = ::lstat(upperPath.c_str(), &info) == 0;
    if (::unlink(probePath.c_str()) != 0) {
        LOGW_WARN(Log::mainLogger(), "Cannot remove the case probe: " << formatErrno(probePath, errno));
    }
    return true;
}

SyncName PlatformInconsistencyCheckerUtility::clashKey(const SyncName &name, bool caseInsensitive) {
    QString text = QString::fromStdString(name);
    // Invalid UTF-8 would be decoded with replacement characters and clash with other names: keep its bytes.
    if (text.toStdString() != name) return name;
    text = text.normalized(QString::NormalizationForm_C);
    if (caseInsensitive) text = text.toCaseFolded();
    return text.toStdString();
}

} // namespace ZYN
