#pragma once

#include "libcommon/utility/types.h"
#include "libparms/db/exclusiontemplate.h"
#include "libsyncengine/requests/exclusionmatcher.h"

#include <memory>
#include <mutex>
#include <vector>

namespace ZYN {

// The default and the user exclusion templates of the settings database, held for the whole server,
// and the test whether an item's name is excluded by one of them.
class ExclusionTemplateCache {
    public:
        // Builds the cache from the settings database on the first call; null when the lists cannot be read.
        static std::shared_ptr<ExclusionTemplateCache> instance();
        // The next instance() reads the lists again.
        static void reset();

        // Throws std::runtime_error when a list cannot be read.
        ExclusionTemplateCache();

        // A copy of the default (def true) or the user list, as stored.
        std::vector<ExclusionTemplate> exclusionTemplates(bool def) const;
        // Stores the list first; memory and matchers follow only once the database took it.
        ExitCode update(bool def, const std::vector<ExclusionTemplate> &exclusionTemplates);

        // Whether the last element of the path matches a template; isWarning is the flag of the first
        // template that matches (false when none does). Names are tested as they are, in either normal form.
        bool isExcluded(const SyncPath &relativePath, bool &isWarning) const;
        bool isExcluded(const SyncPath &relativePath) const;

    private:
        std::shared_ptr<const ExclusionMatcher> matcher() const;
        // Replaces both lists and the matchers built from them as one step.
        void publish(std::vector<ExclusionTemplate> defTemplates, std::vector<ExclusionTemplate> userTemplates);

        mutable std::mutex _mutex; // guards the lists and the matcher pointer
        std::vector<ExclusionTemplate> _defExclusionTemplates;
        std::vector<ExclusionTemplate> _userExclusionTemplates;
        std::shared_ptr<const ExclusionMatcher> _matcher;
        std::mutex _updateMutex; // one update at a time

        static std::mutex _instanceMutex;
        static std::shared_ptr<ExclusionTemplateCache> _instance;
};

} // namespace ZYN
