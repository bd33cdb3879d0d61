// CommonUtility: file systems of paths (names, kinds, limits) and free disk space.
#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/commonutility_p.h"

#include <QString>

#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unordered_map>

namespace ZYN {

namespace {

// Pairs a statfs f_type number with the short name that fileSystemName returns for it; lookup is a
// linear scan of fileSystemMagics and the first match wins.
struct FileSystemMagic {
        unsigned long magic;
        const char *name;
};

// statfs f_type values of the file systems a sync folder may meet.
constexpr FileSystemMagic fileSystemMagics[] = {
        {0xEF53, "ext4"},         {0x58465342, "xfs"},       {0x9123683E, "btrfs"},    {0x01021994, "tmpfs"},
        {0x4d44, "vfat"},         {0x2011BAB0, "exfat"},     {0x5346544e, "ntfs"},     {0x7366746e, "ntfs3"},
        {0x65735546, "fuse"},     {0x6969, "nfs"},           {0xFF534D42, "cifs"},     {0xFE534D42, "smb2"},
        {0x517B, "smb"},          {0x794c7630, "overlayfs"}, {0x2FC12FC1, "zfs"},      {0xF2F52010, "f2fs"},
        {0x482b, "hfsplus"},      {0x4244, "hfs"},           {0x9660, "iso9660"},      {0x15013346, "udf"},
        {0x73717368, "squashfs"}, {0x9fa0, "proc"},          {0x62656572, "sysfs"},    {0x858458f6, "ramfs"},
        {0x3153464a, "jfs"},      {0x52654973, "reiserfs"},  {0xca451a4e, "bcachefs"}, {0x01161970, "gfs2"},
        {0x00c36400, "ceph"},     {0x6a656a63, "fakeowner"}, {0x00011954, "ufs"},      {0x137d, "ext"}};

// The path itself or, when it does not exist yet, its nearest existing ancestor.
SyncPath existingAncestor(const SyncPath &path) {
    // An empty path is treated as the working directory, so statfs and stat never receive an empty
    // string.
    SyncPath current = path.empty() ? SyncPath(".") : path;
    std::error_code ec;
    // Climbs while the path is missing. The error_code overload keeps exists from throwing, so an
    // access error also counts as missing. A root-only path such as "/" has no relative part and
    // stops the loop even when exists fails.
    while (!std::filesystem::exists(current, ec) && current.has_relative_path()) {
        SyncPath parent = current.parent_path();
        // A single relative element has an empty parent: "new/dir/file" with nothing existing goes
        // "new/dir", "new", then falls back to ".".
        if (parent == current || parent.empty()) {
            current = ".";
            break;
        }
        current = parent;
    }
    return current;
}

// Guards fileSystemCache; it is held only for the lookup and the insert, never while statfs runs.
std::mutex fileSystemCacheMutex;
// Maps a device id to its upper-case file system name. Entries are never removed, so a name stays
// cached for the whole process.
std::unordered_map<dev_t, std::string> fileSystemCache;

} // namespace

// Resolves the existing ancestor, asks statfs for its type number and maps it through
// fileSystemMagics. On failure it reports a warning and returns an empty string; an unlisted
// number comes back as lower-case hex, e.g. "0x1234".
std::string CommonUtility::fileSystemName(const SyncPath &path) {
    const SyncPath target = existingAncestor(path);
    struct statfs info {};
    if (statfs(target.c_str(), &info) != 0) {
        // errno is copied at once because building the message can overwrite it.
        const int error = errno;
        utility_p::reportWarning("CommonUtility::fileSystemName", "Error in statfs for " + target.string() + " (" +
                                                                          std::to_string(error) + ": " + std::strerror(error) +
                                                                          ")");
        return {};
    }
    // f_type may be a signed word that sign-extends on 64-bit builds; keeping the low 32 bits lets
    // values such as 0xFF534D42 still equal their table entries.
    const auto magic = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL;
    for (const auto &entry : fileSystemMagics) {
        if (entry.magic == magic) return entry.name;
    }
    std::ostringstream unknown;
    unknown << "0x" << std::hex << magic;
    return unknown.str();
}

// Names are upper-cased, so an unknown type is cached as "0X1234".
std::string CommonUtility::fileSystemNameCached(const SyncPath &path) {
    // Keyed by device: on this platform every absolute path shares the root "/".
    const SyncPath target = existingAncestor(path);
    struct stat st {};
    // If stat fails there is no device to key on, so the name is computed without the cache.
    if (stat(target.c_str(), &st) != 0) return toUpper(fileSystemName(path));

    {
        std::scoped_lock lock(fileSystemCacheMutex);
        if (const auto it = fileSystemCache.find(st.st_dev); it != fileSystemCache.end()) return it->second;
    }
    // statfs runs outside the lock so that a slow mount does not block other callers.
    const std::string name = toUpper(fileSystemName(target));
    std::scoped_lock lock(fileSystemCacheMutex);
    // If two threads race for the same device, try_emplace keeps the first stored name and both
    // return it.
    return fileSystemCache.try_emplace(st.st_dev, name).first->second;
}

bool CommonUtility::isNTFS(const SyncPath &path) {
    // Matches both "NTFS" and "NTFS3", since cached names are upper-case.
    return startsWith(fileSystemNameCached(path), std::string("NTFS"));
}

bool CommonUtility::isFAT(const SyncPath &path) {
    // Substring match, so "VFAT" and "EXFAT" both count as FAT.
    return contains(fileSystemNameCached(path), std::string("FAT"));
}

bool CommonUtility::isAPFS(const SyncPath &path) {
    return fileSystemNameCached(path) == "APFS";
}

bool CommonUtility::isVfsSupported(const SyncPath &path) {
    // Placeholders are sparse files with user extended attributes: FAT volumes have neither.
    const std::string name = fileSystemNameCached(path);
    // An empty name means statfs failed, which is reported as unsupported.
    return !name.empty() && !contains(name, std::string("FAT"));
}

// Accepts every path; the argument is ignored.
bool CommonUtility::isFileSystemSupported(const SyncPath &) {
    return true;
}

uint64_t CommonUtility::maxPathLength() {
    return PATH_MAX;
}

// Returns -1 when statvfs fails on the UTF-8 bytes of the path.
int64_t CommonUtility::freeDiskSpace(const QString &path) {
    struct statvfs info {};
    const QByteArray native = path.toUtf8();
    if (statvfs(native.constData(), &info) != 0) return -1;
    // f_bavail counts the blocks available to unprivileged users, times the fragment size: 1000
    // blocks of 4096 bytes give 4096000.
    return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

} // namespace ZYN
