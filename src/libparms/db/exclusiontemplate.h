#pragma once

#include "libcommon/utility/types.h"

#include <string>

namespace ZYN {

// One row of table `exclusion_template`. The complexity follows the pattern, so the pattern is set
// only through the constructors and setTempl.
class ExclusionTemplate {
    public:
        ExclusionTemplate() = default;
        ExclusionTemplate(const std::string &templ, bool warning, bool def);

        const std::string &templ() const { return _templ; }
        bool warning() const { return _warning; }
        bool def() const { return _def; }
        ExclusionTemplateComplexity complexity() const { return _complexity; }

        void setTempl(const std::string &templ);
        void setWarning(bool warning) { _warning = warning; }
        void setDef(bool def) { _def = def; }

        bool operator==(const ExclusionTemplate &) const = default;

        // Simplest: no '*'. Simple: a single '*' at the start, at the end, or one at each end. Complex: anything else.
        static ExclusionTemplateComplexity complexityOf(const std::string &templ);

    private:
        std::string _templ; // column `template`; '*' is the only wildcard
        bool _warning = false;
        bool _def = false;
        ExclusionTemplateComplexity _complexity = ExclusionTemplateComplexity::Simplest; // not stored
};

} // namespace ZYN
