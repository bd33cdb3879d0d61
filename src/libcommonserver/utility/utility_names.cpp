// Sync names: normalisation, comparison and managed directory entries.
#include "utility.h"

#include "libcommon/utility/commonutility.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include <cctype>

namespace ZYN {

namespace {

// True only when every field holds its empty value. That marks "no type supplied", so the caller's
// type must be looked up. A supplied type with exactly these values is looked up as well.
bool isDefault(const ItemType &itemType) {
    return itemType.nodeType == NodeType::Unknown && itemType.linkType == LinkType::None &&
           itemType.targetType == NodeType::Unknown && itemType.targetPath.empty() && itemType.ioError == IoError::Success;
}

} // namespace

bool Utility::normalizedSyncName(const SyncName &name, SyncName &normalizedName, UnicodeNormalization normalization) {
    if (!CommonUtility::normalizedSyncName(name, normalizedName, normalization)) {
        // A failure is logged at debug level only; the caller decides how serious it is.
        LOGW_DEBUG(logger(), "Failed to normalize " << formatSyncName(name));
        return false;
    }
    return true;
}

bool Utility::normalizedSyncPath(const SyncPath &path, SyncPath &normalizedPath, UnicodeNormalization normalization) {
    // Returns true without assigning normalizedPath, so the output keeps whatever the caller put
    // in it.
    if (path.empty()) return true;

    SyncPath result;
    for (const auto &element : path) {
        // The root "/" is appended as is. Every other element is normalised on its own, so
        // separators never pass through normalisation.
        if (element == path.root_directory()) {
            result /= element;
            continue;
        }
        SyncName normalizedName;
        if (!normalizedSyncName(element.native(), normalizedName, normalization)) {
            LOGW_DEBUG(logger(), "Error in Utility::normalizedSyncName: " << formatSyncName(element.native()));
            // On failure the output holds the prefix normalised so far. For example, a failing
            // "bad" in "/a/bad/c" leaves "/a".
            normalizedPath = result;
            return false;
        }
        result /= normalizedName;
    }
    normalizedPath = result;
    return true;
}

bool Utility::checkIfSameNormalization(const SyncName &a, const SyncName &b, bool &isSame) {
    SyncName normalizedA;
    if (!normalizedSyncName(a, normalizedA)) {
        LOGW_DEBUG(logger(), "Error in Utility::normalizedSyncName: " << formatSyncName(a));
        return false;
    }
    SyncName normalizedB;
    if (!normalizedSyncName(b, normalizedB)) {
        LOGW_DEBUG(logger(), "Error in Utility::normalizedSyncName: " << formatSyncName(b));
        return false;
    }
    // Both sides use the default NFC. isSame is written only when both normalisations succeed.
    isSame = normalizedA == normalizedB;
    return true;
}

bool Utility::checkIfSameNormalization(const SyncPath &a, const SyncPath &b, bool &isSame) {
    SyncPath normalizedA;
    if (!normalizedSyncPath(a, normalizedA)) {
        LOGW_DEBUG(logger(), "Error in Utility::normalizedSyncPath: " << formatSyncPath(a));
        return false;
    }
    SyncPath normalizedB;
    if (!normalizedSyncPath(b, normalizedB)) {
        LOGW_DEBUG(logger(), "Error in Utility::normalizedSyncPath: " << formatSyncPath(b));
        return false;
    }
    isSame = normalizedA == normalizedB;
    return true;
}

bool Utility::checkIfEqualUpToCaseAndEncoding(const SyncPath &a, const SyncPath &b, bool &isEqual) {
    // Reset first, so every early return, including a failed normalisation, reports "not equal".
    isEqual = false;
    SyncPath normalizedA;
    if (!normalizedSyncPath(a, normalizedA)) {
        LOGW_WARN(logger(), "Error in Utility::normalizedSyncPath: " << formatSyncPath(a));
        return false;
    }
    SyncPath normalizedB;
    if (!normalizedSyncPath(b, normalizedB)) {
        LOGW_WARN(logger(), "Error in Utility::normalizedSyncPath: " << formatSyncPath(b));
        return false;
    }

    const SyncName &textA = normalizedA.native();
    const SyncName &textB = normalizedB.native();
    // ASCII case folding never changes the byte length, so after NFC a length difference already
    // rules out equality. For example, "Docs/A.txt" and "docs/a.TXT" compare equal, while "É" and
    // "é" differ because their bytes are not ASCII.
    if (textA.size() != textB.size()) return true;
    // Case is folded as the default "C" locale does: ASCII letters only.
    for (std::size_t i = 0; i < textA.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(textA[i])) != std::toupper(static_cast<unsigned char>(textB[i]))) {
            return true;
        }
    }
    isEqual = true;
    return true;
}

SyncName Utility::sharedFolderName() {
    return "Shared";
}

SyncName Utility::commonDocumentsFolderName() {
    return "Common documents";
}

bool Utility::checkIfDirEntryIsManaged(const std::filesystem::directory_entry &dirEntry, bool &isManaged, IoError &ioError) {
    return checkIfDirEntryIsManaged(dirEntry, isManaged, ioError, ItemType());
}

// Checks run in a fixed order: an over-long path is ignored, a symlink loop is managed, and a
// regular file or directory is managed. After that the item type decides: missing or denied items
// are not managed, links are managed, and anything else, such as a socket or device, is ignored
// with a warning. Only a failed type lookup returns false.
bool Utility::checkIfDirEntryIsManaged(const std::filesystem::directory_entry &dirEntry, bool &isManaged, IoError &ioError,
                                       const ItemType &itemType) {
    isManaged = false;
    ioError = IoError::Success;

    const SyncPath &path = dirEntry.path();
    const uint64_t maxLength = CommonUtility::maxPathLength();
    if (path.native().size() > maxLength) {
        LOGW_WARN(logger(), "Ignore " << formatSyncPath(path) << " because size > " << maxLength);
        // An over-long path is reported as success with isManaged false, so the caller skips it
        // instead of treating it as an error.
        return true;
    }

    std::error_code ec;
    // These queries follow symbolic links, so a link to a file or directory is managed here. ec
    // keeps the outcome of the last query made.
    bool isFileOrDirectory = dirEntry.is_regular_file(ec);
    if (!isFileOrDirectory) isFileOrDirectory = dirEntry.is_directory(ec);

    // A link loop makes the status queries fail with this error; the entry is still synchronised.
    if (ec == std::errc::too_many_symbolic_link_levels) {
        LOGW_DEBUG(logger(), "Synchronizing invalid symbolic link with " << formatSyncPath(path)
                                                                         << " although it has too many levels of indirection.");
        isManaged = true;
        return true;
    }

    if (isFileOrDirectory) {
        isManaged = true;
        return true;
    }

    ItemType type = itemType;
    if (isDefault(type)) {
        if (!IoHelper::getItemType(path, type)) {
            // The only false return; ioError carries the reason taken from the type lookup.
            ioError = type.ioError;
            LOGW_WARN(logger(), "Error in IoHelper::getItemType: " << formatIoError(path, ioError));
            return false;
        }
        ioError = type.ioError;
        // An item that vanished, or cannot be read, is not managed but is not an error either.
        if (ioError == IoError::NoSuchFileOrDirectory || ioError == IoError::AccessDenied) {
            LOGW_DEBUG(logger(), "Error in IoHelper::getItemType: " << formatIoError(path, ioError));
            return true;
        }
    }

    // A link whose target is missing or not a file ends here and is managed. A supplied type
    // reaches this check without its ioError being looked at.
    if (type.linkType != LinkType::None) {
        isManaged = true;
        return true;
    }

    LOGW_WARN(logger(), "Ignore " << formatSyncPath(path) << " because it is not a directory, a regular file or a symlink.");
    return true;
}

bool Utility::checkIfDirEntryIsManaged(const DirectoryEntry &dirEntry, bool &isManaged, IoError &ioError) {
    return checkIfDirEntryIsManaged(dirEntry, isManaged, ioError, ItemType());
}

bool Utility::checkIfDirEntryIsManaged(const DirectoryEntry &dirEntry, bool &isManaged, IoError &ioError,
                                       const ItemType &itemType) {
    // The listing already knows the type of every entry; ask again only for the others.
    if (dirEntry.path().native().size() <= CommonUtility::maxPathLength() &&
        (dirEntry.is_regular_file() || dirEntry.is_directory())) {
        isManaged = true;
        ioError = IoError::Success;
        return true;
    }
    std::error_code ec;
    // The construction error is not checked. The full overload repeats the status queries on the
    // fresh entry and applies the same length check.
    return checkIfDirEntryIsManaged(std::filesystem::directory_entry(dirEntry.path(), ec), isManaged, ioError, itemType);
}

} // namespace ZYN
