#pragma once

#include "libparms/db/exclusiontemplate.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ZYN {

// A file-name pattern where '*' stands for any run of bytes (the empty one included) and every other
// byte for itself. Matching walks the name once per piece between stars, leftmost first, and never
// backtracks: a pattern with many stars costs no more than one with few.
class GlobPattern {
    public:
        explicit GlobPattern(std::string_view pattern);

        bool matches(std::string_view name) const;

    private:
        std::string _text;
        bool _hasStar = false;
        bool _anchoredStart = false;      // no leading star: the first piece is a prefix
        bool _anchoredEnd = false;        // no trailing star: the last piece is a suffix
        std::vector<std::string> _pieces; // the non-empty texts between stars, in order
};

// The templates of both lists, ready to test names against. Each template is held in its NFC and its
// NFD form, so that names are tested as they come, without normalising them. Immutable once built.
class ExclusionMatcher {
    public:
        // Templates in order of precedence (defaults first). A text met before, in any form, adds nothing.
        explicit ExclusionMatcher(const std::vector<ExclusionTemplate> &templates);

        // The first template that matches the name (the name is the last element of a path), or null.
        const ExclusionTemplate *match(std::string_view name) const;

        struct Entry {
                ExclusionTemplate exclusionTemplate; // text in one normal form
                GlobPattern pattern;
        };
        const std::vector<Entry> &entries() const { return _entries; }

    private:
        void addAllNormalizationForms(const ExclusionTemplate &exclusionTemplate);
        void addEntry(const ExclusionTemplate &exclusionTemplate, const std::string &text);

        std::vector<Entry> _entries;
        std::unordered_set<std::string> _texts; // the template texts of the entries
};

} // namespace ZYN
