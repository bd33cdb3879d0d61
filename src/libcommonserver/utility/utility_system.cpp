// Disk space, temporary-file probe, hashes and small system and string operations of Utility.
#include "utility.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <QProcess>
#include <QStringList>

#include <xxhash.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace ZYN {

namespace {

// Bytes below which enoughSpace reports too little room: 250,000,000, about 238 MiB.
constexpr int64_t diskSpaceLimit = 250000000;
// Names tried by tryCreateTmpFile: the given name first, then twice the name with a random
// 10-character suffix.
constexpr int maxProbeAttempts = 3;
constexpr const char *appName = "Zyndro";
constexpr const char *excludeListName = "sync-exclude.lst";

// Only the low four bits of value count, so callers pass byte >> 4 for the high digit and the byte
// itself for the low one.
char hexDigit(unsigned value, bool upperCase) {
    static constexpr char lower[] = "0123456789abcdef";
    static constexpr char upper[] = "0123456789ABCDEF";
    return (upperCase ? upper : lower)[value & 0x0F];
}

// Letters of either case have bit 0x40 set, and adding 9 moves them onto their value: 'b' is 0x62,
// plus 9 is 0x6B, whose low four bits give 11; a digit such as '7' (0x37) keeps its low four bits,
// 7.
unsigned hexValue(char digit) {
    unsigned value = static_cast<unsigned char>(digit);
    if (value & 0x40) value += 9;
    return value & 0x0F;
}

} // namespace

int64_t Utility::freeDiskSpaceLimit() {
    return diskSpaceLimit;
}

// Returns the free bytes of the file system holding path, or -1 when the path can't be checked or
// statvfs fails; a path that doesn't exist yet is measured through its parent folder.
int64_t Utility::getFreeDiskSpace(const SyncPath &path) {
    bool isDirectory = false;
    IoError ioError = IoError::Unknown;
    (void)IoHelper::checkIfIsDirectory(path, isDirectory, ioError); // ioError carries the outcome
    if (ioError == IoError::NoSuchFileOrDirectory) {
        isDirectory = false;
    } else if (ioError != IoError::Success) {
        return -1;
    }

    // A one-component relative path has an empty parent, so statvfs is not called and the result
    // is -1.
    const SyncPath directory = isDirectory ? path : path.parent_path();
    struct statvfs info {};
    if (directory.empty() || ::statvfs(directory.c_str(), &info) != 0) return -1;
    // f_bavail: the blocks available to an unprivileged user, the per-user view.
    return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

// An unknown free space (-1) counts as enough, so only a measured shortage gives false; e.g.
// 100,000,000 free bytes is below the limit and gives false.
bool Utility::enoughSpace(const SyncPath &path) {
    const int64_t freeBytes = getFreeDiskSpace(path);
    return freeBytes < 0 || freeBytes >= freeDiskSpaceLimit();
}

// Creates a file in the application's temporary folder, then deletes it, and returns the
// deletion's result; a taken name, or a failed creation while the folder stays readable and
// writable, moves on to the next name.
IoError Utility::tryCreateTmpFile(const SyncName &fileName) {
    SyncPath directory;
    IoError ioError = IoError::Success;
    if (!IoHelper::appTmpDirectoryPath(directory, ioError)) return ioError;

    IoError lastError = IoError::Unknown;
    SyncPath candidate = directory / fileName;
    for (int attempt = 0; attempt < maxProbeAttempts; ++attempt) {
        if (attempt > 0) candidate = directory / (fileName + CommonUtility::randomAlphanumericText(10));

        bool exists = false;
        if (!IoHelper::checkIfPathExists(candidate, exists, ioError, IoHelper::PathCheckOption::StatusOnly)) {
            LOGW_WARN(logger(), "Error in IoHelper::checkIfPathExists: " << formatIoError(candidate, ioError));
            return ioError;
        }
        if (exists) {
            lastError = IoError::FileExists;
            continue;
        }

        // O_EXCL: never write through an item that appeared in between, a link included.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            lastError = IoHelper::posixError2ioError(errno);
            bool readable = false;
            bool writable = false;
            bool executable = false;
            // A failed open is blamed on the folder only when its rights show it can't be read or
            // written; otherwise the errno-derived error is kept and another name is tried.
            if (!IoHelper::getRights(directory, readable, writable, executable, ioError)) return ioError;
            if (!readable || !writable) return IoError::AccessDenied;
            continue;
        }
        ::close(fd);

        // If the file is gone after closing, lastError becomes NoSuchFileOrDirectory and the next
        // name is tried.
        if (!IoHelper::checkIfPathExists(candidate, exists, ioError, IoHelper::PathCheckOption::StatusOnly)) {
            LOGW_WARN(logger(), "Error in IoHelper::checkIfPathExists: " << formatIoError(candidate, ioError));
            return ioError;
        }
        if (exists) {
            (void)IoHelper::deleteItem(candidate, ioError); // ioError carries the outcome
            // A file that could be made but not removed still reports the deletion's failure.
            return ioError;
        }
        lastError = IoError::NoSuchFileOrDirectory;
    }
    // Three names failed: the directory is not usable.
    return lastError == IoError::Success ? IoError::Unknown : lastError;
}

SyncName Utility::logFileName() {
    return std::string(appName) + ".log";
}

// Prefixes the log name with the local time as YYYYMMDD_HHMM and an underscore; those 13
// characters fit the 32-byte buffer.
SyncName Utility::logFileNameWithTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32] = {};
    std::strftime(buffer, sizeof(buffer), "%Y%m%d_%H%M", &local);
    return std::string(buffer) + "_" + logFileName();
}

SyncPath Utility::installedDataDir() {
    return SyncPath(ZYN_INSTALL_DATA_DIR);
}

SyncPath Utility::getExcludedTemplateFilePath(bool test) {
    if (test) return SyncPath(excludeListName);

    // Beside the executable in a build tree; else where the installation put it; else in the data folder
    // beside the executable's own prefix (an installation moved elsewhere): <prefix>/bin and <prefix>/share/zyndro.
    const SyncPath installed = installedDataDir() / excludeListName;
    std::vector<SyncPath> candidates{installed};
    const SyncPath workingDir = CommonUtility::workingDirPath();
    if (!workingDir.empty()) {
        // Put first so a copy beside the executable wins over the installed one; without a known
        // working folder only the installed path is tried.
        candidates.insert(candidates.begin(), workingDir / excludeListName);
        candidates.push_back(workingDir / ".." / "share" / "zyndro" / excludeListName);
    }
    std::error_code ec;
    for (const SyncPath &candidate : candidates) {
        // A candidate whose check fails counts as absent; weakly_canonical folds the .. of the
        // last candidate away.
        if (std::filesystem::exists(candidate, ec)) return std::filesystem::weakly_canonical(candidate, ec);
    }
    // Found nowhere: the place of the installation, which the caller names in its error.
    return installed;
}

// notFound is written only when lstat fails; on success it keeps the caller's value. lstat doesn't
// follow links, so a dangling link counts as found.
bool Utility::longPath(const SyncPath &shortPathIn, SyncPath &longPathOut, bool &notFound) {
    // No short names on this platform: the long form is the path itself, once it is known to exist.
    struct stat info {};
    if (::lstat(shortPathIn.c_str(), &info) != 0) {
        notFound = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG;
        return false;
    }
    longPathOut = shortPathIn;
    return true;
}

// Arguments reach the program as they are, without a shell; true only when the start succeeded.
bool Utility::runDetachedProcess(const SyncPath &program, const std::vector<std::string> &arguments) {
    QStringList qArguments;
    for (const auto &argument : arguments) qArguments << QString::fromStdString(argument);
    return QProcess::startDetached(QString::fromStdString(program.native()), qArguments);
}

void Utility::msleep(int msec) {
    if (msec <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(msec));
}

std::string Utility::computeMd5Hash(const std::string &text) {
    return computeMd5Hash(text.data(), text.size());
}

// The 32-character lowercase hex of the MD5 digest.
std::string Utility::computeMd5Hash(const char *data, std::size_t length) {
    Poco::MD5Engine engine;
    engine.update(data, static_cast<unsigned>(length));
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string Utility::computeXxHash(const std::string &text) {
    return computeXxHash(text.data(), text.size());
}

std::string Utility::computeXxHash(const char *data, std::size_t length) {
    return xxHashToStr(XXH3_64bits(data, length));
}

// Reads 1 MiB pieces, so memory doesn't grow with the file, and gives the same text as
// computeXxHash of the whole content; hash is written only on success, and O_NOFOLLOW makes a
// symbolic link fail.
IoError Utility::computeFileXxHash(const SyncPath &path, std::string &hash) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return IoHelper::stdError2ioError(errno);
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), &XXH3_freeState);
    if (!state || XXH3_64bits_reset(state.get()) == XXH_ERROR) {
        ::close(fd);
        return IoError::Unknown;
    }
    constexpr std::size_t pieceSize = 1024 * 1024;
    std::vector<char> buffer(pieceSize);
    IoError result = IoError::Success;
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            // A read cut short by a signal is tried again.
            if (errno == EINTR) continue;
            result = IoHelper::stdError2ioError(errno);
            break;
        }
        if (count == 0) break;
        if (XXH3_64bits_update(state.get(), buffer.data(), static_cast<std::size_t>(count)) == XXH_ERROR) {
            result = IoError::Unknown;
            break;
        }
    }
    ::close(fd);
    if (result == IoError::Success) hash = xxHashToStr(XXH3_64bits_digest(state.get()));
    return result;
}

// The canonical form holds the most significant byte first, so the text reads like the number:
// 0xff gives fourteen zeros then ff, always 16 characters.
std::string Utility::xxHashToStr(uint64_t hash) {
    XXH64_canonical_t canonical;
    XXH64_canonicalFromHash(&canonical, hash);
    std::string text;
    text.reserve(2 * sizeof(canonical.digest));
    for (const unsigned char byte : canonical.digest) {
        text += hexDigit(byte >> 4, false);
        text += hexDigit(byte, false);
    }
    return text;
}

// Two hex characters per byte, high half first: "AZ" gives "415a", or "415A" with upperCase;
// output is replaced.
void Utility::str2HexStr(const std::string &input, std::string &output, bool upperCase) {
    output.clear();
    output.reserve(2 * input.size());
    for (const char c : input) {
        const auto byte = static_cast<unsigned char>(c);
        output += hexDigit(byte >> 4, upperCase);
        output += hexDigit(byte, upperCase);
    }
}

// An odd last digit becomes the high half of a final byte: "414" gives "A@" (0x41, 0x40).
void Utility::strHex2Str(const std::string &input, std::string &output) {
    output.clear();
    output.reserve((input.size() + 1) / 2);
    for (std::size_t i = 0; i < input.size(); i += 2) {
        unsigned byte = hexValue(input[i]) << 4;
        if (i + 1 < input.size()) byte |= hexValue(input[i + 1]);
        output += static_cast<char>(byte);
    }
}

// Empty text gives no piece and a trailing separator adds none, while a leading or doubled one
// gives an empty piece: "a,,b," gives "a", "", "b".
std::vector<std::string> Utility::splitStr(const std::string &text, char separator) {
    std::vector<std::string> pieces;
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, separator)) pieces.push_back(piece);
    return pieces;
}

std::string Utility::joinStr(const std::vector<std::string> &pieces, char separator) {
    const auto code = static_cast<unsigned char>(separator);
    // Only a separator code from 1 to 127 is put in; a zero or a byte above 127 joins "a" and "b"
    // as "ab".
    const bool withSeparator = code >= 1 && code <= 127;
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        text += pieces[i];
        if (withSeparator && i + 1 < pieces.size()) text += separator;
    }
    return text;
}

// The order is the set's unspecified iteration order. Empty elements before the first non-empty
// one are dropped; after it, an empty element still adds a comma.
std::string Utility::joinStringSet(const std::unordered_set<std::string> &set) {
    std::string text;
    bool started = false;
    for (const auto &element : set) {
        if (started) {
            text += ",";
            text += element;
        } else if (!element.empty()) {
            text = element;
            started = true;
        }
    }
    return text;
}

bool Utility::isCreationDateValid(int64_t creationDate) {
    // 443779200: the date that some file systems give items whose creation date is unknown.
    return creationDate != 0 && creationDate != 443779200;
}

// Keeps the part after the first colon: "A:B:C" gives "B:C"; an empty value or one without a colon
// gives false and leaves currentDesktop as it was.
bool Utility::getLinuxDesktopType(std::string &currentDesktop) {
    const std::string value = CommonUtility::readEnvironmentVariable("XDG_CURRENT_DESKTOP");
    const auto colon = value.find(':');
    if (value.empty() || colon == std::string::npos) return false;
    currentDesktop = value.substr(colon + 1);
    return true;
}

} // namespace ZYN
