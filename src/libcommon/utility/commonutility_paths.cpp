#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/commonutility_p.h"

#include <QString>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

namespace ZYN {

namespace {

// The elements of a path without the empty last one that a trailing separator gives.
std::vector<SyncPath> elementsOf(const SyncPath &path) {
    std::vector<SyncPath> elements(path.begin(), path.end());
    while (!elements.empty() && elements.back().empty()) elements.pop_back();
    return elements;
}

struct FileSystemMagic {
        unsigned long magic;
        const char *name;
};

// statfs f_type values of the file systems a sync folder may meet.
constexpr FileSystemMagic fileSystemMagics[] = {
        {0xEF53, "ext4"},       {0x58465342, "xfs"},       {0x9123683E, "btrfs"},    {0x01021994, "tmpfs"},
        {0x4d44, "vfat"},       {0x2011BAB0, "exfat"},     {0x5346544e, "ntfs"},     {0x7366746e, "ntfs3"},
        {0x65735546, "fuse"},   {0x6969, "nfs"},           {0xFF534D42, "cifs"},     {0xFE534D42, "smb2"},
        {0x517B, "smb"},        {0x794c7630, "overlayfs"}, {0x2FC12FC1, "zfs"},      {0xF2F52010, "f2fs"},
        {0x482b, "hfsplus"},    {0x4244, "hfs"},           {0x9660, "iso9660"},      {0x15013346, "udf"},
        {0x73717368, "squashfs"}, {0x9fa0, "proc"},        {0x62656572, "sysfs"},    {0x858458f6, "ramfs"},
        {0x3153464a, "jfs"},    {0x52654973, "reiserfs"},  {0xca451a4e, "bcachefs"}, {0x01161970, "gfs2"},
        {0x00c36400, "ceph"},   {0x6a656a63, "fakeowner"}, {0x00011954, "ufs"},      {0x137d, "ext"}};

// The path itself or, when it does not exist yet, its nearest existing ancestor.
SyncPath existingAncestor(const SyncPath &path) {
    SyncPath current = path.empty() ? SyncPath(".") : path;
    std::error_code ec;
    while (!std::filesystem::exists(current, ec) && current.has_relative_path()) {
        SyncPath parent = current.parent_path();
        if (parent == current || parent.empty()) {
            current = ".";
            break;
        }
        current = parent;
    }
    return current;
}

std::mutex fileSystemCacheMutex;
std::unordered_map<dev_t, std::string> fileSystemCache;

} // namespace

bool CommonUtility::isSubDir(const SyncPath &ancestor, const SyncPath &path) {
    if (ancestor == path) return true;
    auto pathIt = path.begin();
    for (const auto &element: ancestor) {
        if (pathIt == path.end() || *pathIt != element) return false;
        ++pathIt;
    }
    return true;
}

bool CommonUtility::isDescendantOrEqual(const SyncPath &path, const SyncPath &ancestor) {
    return isSubDir(ancestor, path);
}

bool CommonUtility::isStrictDescendant(const SyncPath &path, const SyncPath &ancestor) {
    if (path == ancestor) return false;
    return isDescendantOrEqual(path, ancestor);
}

bool CommonUtility::isVolumeRoot(const SyncPath &path, SyncPath &suggestedPath) {
    suggestedPath.clear();
    return !path.empty() && path.has_root_path() && path == path.root_path();
}

CommonUtility::PathRelation CommonUtility::pathRelation(const SyncPath &rootPath, const SyncPath &path, SyncPath &relative) {
    relative.clear();
    const std::vector<SyncPath> rootElements = elementsOf(rootPath);
    std::vector<SyncPath> pathElements = elementsOf(path);

    size_t start = 0;
    if (rootElements.empty()) {
        // An empty root holds every path; the result has no leading separator.
        while (start < pathElements.size() && (pathElements[start] == path.root_name() || pathElements[start] == path.root_directory()))
            ++start;
    } else {
        if (rootElements.size() > pathElements.size()) return PathRelation::Outside;
        for (; start < rootElements.size(); ++start) {
            if (rootElements[start] != pathElements[start]) return PathRelation::Outside;
        }
    }
    if (start == pathElements.size()) return PathRelation::Equal;
    for (size_t i = start; i < pathElements.size(); ++i) relative /= pathElements[i];
    return PathRelation::Inside;
}

SyncPath CommonUtility::relativePath(const SyncPath &rootPath, const SyncPath &path) {
    SyncPath relative;
    pathRelation(rootPath, path, relative);
    return relative;
}

std::vector<SyncName> CommonUtility::splitPath(const SyncPath &path) {
    std::vector<SyncName> names;
    for (const auto &element: path.relative_path()) names.push_back(element.native());
    return names;
}

bool CommonUtility::normalizedSyncName(const SyncName &name, SyncName &normalizedName, UnicodeNormalization form) {
    if (name.empty()) {
        normalizedName.clear();
        return true;
    }
    if (!isValidUtf8(name)) {
        // Bytes that are no UTF-8 have no normal form: the name stays as it is.
        normalizedName = name;
        return true;
    }
    const QString text = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    const QString normalized =
            text.normalized(form == UnicodeNormalization::NFD ? QString::NormalizationForm_D : QString::NormalizationForm_C);
    normalizedName = normalized.toStdString();
    return true;
}

std::unordered_set<SyncName> CommonUtility::computeSyncNameNormalizations(const SyncName &name) {
    std::unordered_set<SyncName> variants{name};
    for (const auto form: {UnicodeNormalization::NFC, UnicodeNormalization::NFD}) {
        SyncName normalized;
        if (normalizedSyncName(name, normalized, form)) variants.insert(normalized);
    }
    return variants;
}

std::unordered_set<SyncName> CommonUtility::computePathNormalizations(const SyncPath &path) {
    std::unordered_set<SyncName> result;
    bool first = true;
    for (const SyncName &segment: splitStr(path.native(), std::string("/"))) {
        const std::unordered_set<SyncName> segmentVariants = computeSyncNameNormalizations(segment);
        if (first) {
            result = segmentVariants;
            first = false;
            continue;
        }
        std::unordered_set<SyncName> combined;
        for (const auto &prefix: result) {
            for (const auto &variant: segmentVariants) combined.insert(prefix + "/" + variant);
        }
        result = std::move(combined);
    }
    return result;
}

std::string CommonUtility::fileSystemName(const SyncPath &path) {
    const SyncPath target = existingAncestor(path);
    struct statfs info {};
    if (statfs(target.c_str(), &info) != 0) {
        const int error = errno;
        utility_p::reportWarning("CommonUtility::fileSystemName",
                                 "Error in statfs for " + target.string() + " (" + std::to_string(error) + ": " +
                                         std::strerror(error) + ")");
        return {};
    }
    const auto magic = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL;
    for (const auto &entry: fileSystemMagics) {
        if (entry.magic == magic) return entry.name;
    }
    std::ostringstream unknown;
    unknown << "0x" << std::hex << magic;
    return unknown.str();
}

std::string CommonUtility::fileSystemNameCached(const SyncPath &path) {
    // Keyed by device: on this platform every absolute path shares the root "/".
    const SyncPath target = existingAncestor(path);
    struct stat st {};
    if (stat(target.c_str(), &st) != 0) return toUpper(fileSystemName(path));

    {
        std::scoped_lock lock(fileSystemCacheMutex);
        if (const auto it = fileSystemCache.find(st.st_dev); it != fileSystemCache.end()) return it->second;
    }
    const std::string name = toUpper(fileSystemName(target));
    std::scoped_lock lock(fileSystemCacheMutex);
    return fileSystemCache.try_emplace(st.st_dev, name).first->second;
}

bool CommonUtility::isNTFS(const SyncPath &path) {
    return startsWith(fileSystemNameCached(path), std::string("NTFS"));
}

bool CommonUtility::isFAT(const SyncPath &path) {
    return contains(fileSystemNameCached(path), std::string("FAT"));
}

bool CommonUtility::isAPFS(const SyncPath &path) {
    return fileSystemNameCached(path) == "APFS";
}

bool CommonUtility::isVfsSupported(const SyncPath &path) {
    // Placeholders are sparse files with user extended attributes: FAT volumes have neither.
    const std::string name = fileSystemNameCached(path);
    return !name.empty() && !contains(name, std::string("FAT"));
}

bool CommonUtility::isFileSystemSupported(const SyncPath &) {
    return true;
}

uint64_t CommonUtility::maxPathLength() {
    return PATH_MAX;
}

int64_t CommonUtility::freeDiskSpace(const QString &path) {
    struct statvfs info {};
    const QByteArray native = path.toUtf8();
    if (statvfs(native.constData(), &info) != 0) return -1;
    return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

SyncPath CommonUtility::applicationFilePath() {
    std::error_code ec;
    SyncPath path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? SyncPath() : path;
}

} // namespace ZYN
