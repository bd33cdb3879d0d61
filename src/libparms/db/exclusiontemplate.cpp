/*
 * Keeps each template's complexity in step with its pattern by computing it in the constructor and
 * again in setTempl, the only two places the pattern changes.
 */
#include "libparms/db/exclusiontemplate.h"

namespace ZYN {

ExclusionTemplate::ExclusionTemplate(const std::string &templ, bool warning, bool def) :
    _templ(templ), _warning(warning), _def(def), _complexity(complexityOf(templ)) {}

void ExclusionTemplate::setTempl(const std::string &templ) {
    _templ = templ;
    _complexity = complexityOf(templ);
}

// For example "*.tmp" has its only '*' at 0 and none after, so Simple; "a*b" has its first '*' at
// 1, neither start nor end, so Complex; "*" is both first and last, so Simple.
ExclusionTemplateComplexity ExclusionTemplate::complexityOf(const std::string &templ) {
    const size_t first = templ.find('*');
    if (first == std::string::npos) return ExclusionTemplateComplexity::Simplest;
    const size_t last = templ.size() - 1;
    if (first == last) return ExclusionTemplateComplexity::Simple;
    if (first != 0) return ExclusionTemplateComplexity::Complex;
    const size_t second = templ.find('*', 1);
    if (second == std::string::npos || second == last) return ExclusionTemplateComplexity::Simple;
    return ExclusionTemplateComplexity::Complex;
}

} // namespace ZYN
