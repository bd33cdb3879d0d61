/*
 * Matches file names against exclusion templates that use '*' wildcards. A pattern is split once
 * into pieces and anchor flags. Matching then checks the anchored prefix and suffix and finds the
 * middle pieces left to right. The matcher turns each template into one entry per distinct Unicode
 * normal form, in the order given, and returns the first entry that fits, so earlier templates
 * win.
 */
#include "libsyncengine/requests/exclusionmatcher.h"

#include "libcommon/utility/commonutility.h"
#include "libcommonserver/log/log.h"

namespace ZYN {

GlobPattern::GlobPattern(std::string_view pattern) : _text(pattern) {
    _hasStar = pattern.find('*') != std::string_view::npos;
    // An empty pattern counts as anchored at both ends; matches never reads the anchors for it,
    // since it has no star.
    _anchoredStart = pattern.empty() || pattern.front() != '*';
    _anchoredEnd = pattern.empty() || pattern.back() != '*';

    size_t begin = 0;
    // With `<=`, a tail after the last star is still taken: for "a*b*c", begin reaches 4, finds no
    // star, takes "c" and stops at 6. Empty runs, as between the stars of "**", add no piece.
    while (begin <= pattern.size()) {
        size_t star = pattern.find('*', begin);
        if (star == std::string_view::npos) star = pattern.size();
        if (star > begin) _pieces.emplace_back(pattern.substr(begin, star - begin));
        begin = star + 1;
    }
}

bool GlobPattern::matches(std::string_view name) const {
    // Without a star the pattern is compared byte for byte with the whole name.
    if (!_hasStar) return name == _text;

    // With a star between them, a first and a last piece never overlap.
    auto first = _pieces.cbegin();
    auto last = _pieces.cend();
    size_t pos = 0;
    size_t end = name.size();
    if (_anchoredStart) {
        if (!name.starts_with(*first)) return false;
        pos = first->size();
        ++first;
    }
    if (_anchoredEnd) {
        const std::string &suffix = *(last - 1);
        // The size test keeps the suffix from overlapping the prefix: "ab*b" against "ab" leaves
        // end − pos at 0, so it fails although "ab" ends with "b".
        if (suffix.size() > end - pos || !name.ends_with(suffix)) return false;
        end -= suffix.size();
        --last;
    }
    // Each middle piece is taken at its leftmost place: that leaves the most room to the pieces after it.
    for (auto piece = first; piece < last; ++piece) {
        // Searching only the first `end` bytes stops a middle piece from reaching into the suffix
        // already matched.
        const size_t found = name.substr(0, end).find(*piece, pos);
        if (found == std::string_view::npos) return false;
        pos = found + piece->size();
    }
    // A lone "*" has no pieces and no anchors, so every name reaches this point.
    return true;
}

ExclusionMatcher::ExclusionMatcher(const std::vector<ExclusionTemplate> &templates) {
    // Room for two entries per template, its NFC and its NFD form.
    _entries.reserve(templates.size() * 2);
    for (const auto &exclusionTemplate : templates) addAllNormalizationForms(exclusionTemplate);
}

const ExclusionTemplate *ExclusionMatcher::match(std::string_view name) const {
    for (const auto &entry : _entries) {
        if (entry.pattern.matches(name)) return &entry.exclusionTemplate;
    }
    return nullptr;
}

void ExclusionMatcher::addAllNormalizationForms(const ExclusionTemplate &exclusionTemplate) {
    const SyncName text = CommonUtility::s2ws(exclusionTemplate.templ());
    SyncName nfc;
    SyncName nfd;
    if (!CommonUtility::normalizedSyncName(text, nfc, UnicodeNormalization::NFC) ||
        !CommonUtility::normalizedSyncName(text, nfd, UnicodeNormalization::NFD)) {
        // When normalisation fails, the template is kept only in the form it was given.
        LOG_WARN(Log::mainLogger(), "Unable to normalize an exclusion template: [template] " << exclusionTemplate.templ());
        addEntry(exclusionTemplate, exclusionTemplate.templ());
        return;
    }
    // Text whose two forms agree, such as plain ASCII, needs one entry.
    if (nfc == nfd) {
        addEntry(exclusionTemplate, exclusionTemplate.templ());
        return;
    }
    addEntry(exclusionTemplate, CommonUtility::ws2s(nfc));
    addEntry(exclusionTemplate, CommonUtility::ws2s(nfd));
}

void ExclusionMatcher::addEntry(const ExclusionTemplate &exclusionTemplate, const std::string &text) {
    // An earlier entry with the same text answers for this one, with its own warning flag.
    if (!_texts.insert(text).second) return;

    // The copy keeps the template's other fields; only the text is swapped for this form.
    ExclusionTemplate copy = exclusionTemplate;
    copy.setTempl(text);
    _entries.push_back({std::move(copy), GlobPattern(text)});
}

} // namespace ZYN
