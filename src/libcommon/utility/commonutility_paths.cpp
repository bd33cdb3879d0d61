// CommonUtility: path relations, splitting and Unicode normalisation of names and paths.
#include "libcommon/utility/commonutility.h"

#include <QString>
#include <algorithm>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unordered_map>

namespace ZYN {

namespace {

// The elements of a path without the empty last one that a trailing separator gives.
std::vector<SyncPath> elementsOf(const SyncPath &path) {
    // A trailing separator iterates as a final empty element: "/a/b/" yields "/", "a", "b", "",
    // and the "" is dropped.
    std::vector<SyncPath> elements(path.begin(), path.end());
    while (!elements.empty() && elements.back().empty()) elements.pop_back();
    return elements;
}

} // namespace

// Ancestor elements must be a prefix of path elements, compared element by element, so "/ab" is
// not under "/a". An empty ancestor runs no loop and returns true. A trailing separator on the
// ancestor adds an empty element, which matches only an empty element in path.
bool CommonUtility::isSubDir(const SyncPath &ancestor, const SyncPath &path) {
    if (ancestor == path) return true;
    auto pathIt = path.begin();
    for (const auto &element : ancestor) {
        if (pathIt == path.end() || *pathIt != element) return false;
        ++pathIt;
    }
    return true;
}

bool CommonUtility::isDescendantOrEqual(const SyncPath &path, const SyncPath &ancestor) {
    // Same test as isSubDir, with the arguments in the other order.
    return isSubDir(ancestor, path);
}

bool CommonUtility::isStrictDescendant(const SyncPath &path, const SyncPath &ancestor) {
    if (path == ancestor) return false;
    return isDescendantOrEqual(path, ancestor);
}

bool CommonUtility::isVolumeRoot(const SyncPath &path, SyncPath &suggestedPath) {
    suggestedPath.clear();
    // suggestedPath is always cleared. True only for a root-only path: "/" gives true, "/home"
    // gives false.
    return !path.empty() && path.has_root_path() && path == path.root_path();
}

CommonUtility::PathRelation CommonUtility::pathRelation(const SyncPath &rootPath, const SyncPath &path, SyncPath &relative) {
    relative.clear();
    // Both sides lose their trailing empty element, so root "/a/" and path "/a" compare as Equal.
    const std::vector<SyncPath> rootElements = elementsOf(rootPath);
    std::vector<SyncPath> pathElements = elementsOf(path);

    size_t start = 0;
    // With an empty root, "/a/b" skips its "/" element and yields the relative path "a/b", Inside.
    if (rootElements.empty()) {
        // An empty root holds every path; the result has no leading separator.
        while (start < pathElements.size() &&
               (pathElements[start] == path.root_name() || pathElements[start] == path.root_directory()))
            ++start;
    } else {
        // A root with more elements than the path cannot contain it; this also keeps the indexing
        // below in range.
        if (rootElements.size() > pathElements.size()) return PathRelation::Outside;
        for (; start < rootElements.size(); ++start) {
            if (rootElements[start] != pathElements[start]) return PathRelation::Outside;
        }
    }
    // Nothing left after the root means the two paths name the same place, and relative stays
    // empty.
    if (start == pathElements.size()) return PathRelation::Equal;
    // Root "/a" and path "/a/b/c" give relative "b/c". Outside returns earlier, leaving relative
    // empty.
    for (size_t i = start; i < pathElements.size(); ++i) relative /= pathElements[i];
    return PathRelation::Inside;
}

SyncPath CommonUtility::relativePath(const SyncPath &rootPath, const SyncPath &path) {
    SyncPath relative;
    // The relation is discarded, so Outside and Equal both yield an empty path.
    pathRelation(rootPath, path, relative);
    return relative;
}

std::vector<SyncName> CommonUtility::splitPath(const SyncPath &path) {
    std::vector<SyncName> names;
    // relative_path drops the root, so "/a/b" gives {"a", "b"}; a trailing separator adds an empty
    // last name.
    for (const auto &element : path.relative_path()) names.push_back(element.native());
    return names;
}

// Every branch returns true; normalizedName is always assigned.
bool CommonUtility::normalizedSyncName(const SyncName &name, SyncName &normalizedName, UnicodeNormalization form) {
    if (name.empty()) {
        normalizedName.clear();
        return true;
    }
    // ASCII is its own normal form in every form; most names are ASCII and skip the conversions.
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        normalizedName = name;
        return true;
    }
    if (!isValidUtf8(name)) {
        // Bytes that are no UTF-8 have no normal form: the name stays as it is.
        normalizedName = name;
        return true;
    }
    // Qt normalizes the UTF-16 text, and the result is converted back to UTF-8.
    const QString text = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    const QString normalized =
            text.normalized(form == UnicodeNormalization::NFD ? QString::NormalizationForm_D : QString::NormalizationForm_C);
    normalizedName = normalized.toStdString();
    return true;
}

std::unordered_set<SyncName> CommonUtility::computeSyncNameNormalizations(const SyncName &name) {
    // The original name is kept, so the set holds one to three entries; an ASCII name gives
    // exactly one.
    std::unordered_set<SyncName> variants{name};
    for (const auto form : {UnicodeNormalization::NFC, UnicodeNormalization::NFD}) {
        SyncName normalized;
        if (normalizedSyncName(name, normalized, form)) variants.insert(normalized);
    }
    return variants;
}

std::unordered_set<SyncName> CommonUtility::computePathNormalizations(const SyncPath &path) {
    std::unordered_set<SyncName> result;
    bool first = true;
    // Splits the raw text on "/". A leading "/" gives an empty first segment, so every result
    // keeps that leading "/".
    for (const SyncName &segment : splitStr(path.native(), std::string("/"))) {
        const std::unordered_set<SyncName> segmentVariants = computeSyncNameNormalizations(segment);
        if (first) {
            result = segmentVariants;
            first = false;
            continue;
        }
        std::unordered_set<SyncName> combined;
        for (const auto &prefix : result) {
            // The result size is the product of the segment counts: two segments with two variants
            // each give four paths.
            for (const auto &variant : segmentVariants) combined.insert(prefix + "/" + variant);
        }
        result = std::move(combined);
    }
    return result;
}

} // namespace ZYN
