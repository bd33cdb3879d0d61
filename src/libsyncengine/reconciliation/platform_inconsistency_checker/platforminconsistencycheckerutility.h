#pragma once

#include "libcommon/utility/types.h"

#include <cstddef>
#include <memory>
#include <optional>

namespace ZYN {

// The kind of suffix that a replacement name carries.
enum class RenameSuffix : int32_t { Conflict, Orphan, Blacklisted };

// The name rules of this platform (Linux): which item names and paths the local file system can hold, and the
// replacement names with which local items are renamed aside. A process-wide object without state of its own: every
// operation may be called from any thread at the same time.
class PlatformInconsistencyCheckerUtility {
    public:
        // Linux limits: NAME_MAX bytes a name, PATH_MAX bytes a path.
        static constexpr std::size_t maxNameLength = 255;

        static std::shared_ptr<PlatformInconsistencyCheckerUtility> instance();

        // NUL and '/' are the only characters a Linux name cannot hold.
        bool nameHasForbiddenChars(const SyncName &name) const;
        // Nothing left after the leading white space is removed.
        bool nameHasOnlySpaces(const SyncName &name) const;
        // "." and "..": the only names that every Linux file system reserves.
        bool checkReservedNames(const SyncName &name) const;
        // More than 255 bytes in UTF-8.
        bool nameIsTooLong(const SyncName &name) const;
        // More than the platform's longest path (bytes).
        bool pathIsTooLong(std::size_t pathSize) const;
        // Writes into newName the name with each backslash percent-encoded; true when newName received a changed name.
        bool fixNameWithBackslash(const SyncName &name, SyncName &newName) const;
        // The last element of the path with a suffix "<word><local time>_<10 random characters>", cut to fit 255 bytes.
        SyncName generateNewValidName(const SyncPath &name, RenameSuffix suffixType) const;

        // Renames a local item aside inside its own folder. newPath receives the destination whether or not the
        // move worked.
        [[nodiscard]] static ExitInfo renameLocalFile(const SyncPath &absolutePath, RenameSuffix suffixType,
                                                      SyncPath *newPath = nullptr);

        // Whether the volume of `folder` folds letter case, asked of the file system itself by creating a probe
        // file there. False when the probe cannot be made.
        [[nodiscard]] static bool probeCaseInsensitiveVolume(const SyncPath &folder, bool &caseInsensitive);
        // The key under which two sibling names clash: their NFC forms, case-folded when the volume folds case.
        // A name that is not valid UTF-8 is its own key.
        static SyncName clashKey(const SyncName &name, bool caseInsensitive);

    private:
        PlatformInconsistencyCheckerUtility();
        static SyncName makeSuffix(RenameSuffix suffixType);

        std::size_t _maxPathLength = 0;
};

} // namespace ZYN
