/*
 * Holds the default and user exclusion lists of the settings database in memory, together with one
 * matcher built from both, and tells whether the last element of a path is excluded. instance()
 * builds the process-wide cache lazily; the constructor throws when the database is missing or a
 * list cannot be read, and instance() turns that into a null pointer. update writes a list to the
 * database first, then derives its stored form and publishes both lists and a new matcher under
 * _mutex. A check holds its own shared pointer to the matcher, so a publish during the check does
 * not disturb it.
 */
#include "libsyncengine/requests/exclusiontemplatecache.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libparms/db/parmsdb.h"
#include "libsyncengine/requests/parameterscache.h"

#include <stdexcept>
#include <string_view>
#include <unordered_set>

namespace ZYN {

namespace {

// Every template of a list belongs to that list, whatever flag the caller left in it.
std::vector<ExclusionTemplate> withDefFlag(std::vector<ExclusionTemplate> templates, bool def) {
    // The vector is taken by value, so the caller's templates keep their flags; only the copy is
    // changed and returned.
    for (auto &exclusionTemplate : templates) exclusionTemplate.setDef(def);
    return templates;
}

// The list as the settings database keeps it: a text is stored once over both lists.
std::vector<ExclusionTemplate> storedForm(const std::vector<ExclusionTemplate> &templates,
                                          const std::vector<ExclusionTemplate> &otherList) {
    // Seeding the set with the other list's texts drops a text already there, and insert().second
    // also drops a repeat within this list. Example: other list {"a"}, this list {"a","b","b"}
    // gives {"b"}.
    std::unordered_set<std::string> texts;
    for (const auto &other : otherList) texts.insert(other.templ());
    std::vector<ExclusionTemplate> result;
    result.reserve(templates.size());
    for (const auto &exclusionTemplate : templates) {
        if (texts.insert(exclusionTemplate.templ()).second) result.push_back(exclusionTemplate);
    }
    return result;
}

} // namespace

std::mutex ExclusionTemplateCache::_instanceMutex;
std::shared_ptr<ExclusionTemplateCache> ExclusionTemplateCache::_instance;

// The cache is built without _instanceMutex held. When two first calls race, both build one, but
// the second lock keeps only the first stored and every caller gets that one.
std::shared_ptr<ExclusionTemplateCache> ExclusionTemplateCache::instance() {
    {
        const std::scoped_lock lock(_instanceMutex);
        if (_instance) return _instance;
    }

    std::shared_ptr<ExclusionTemplateCache> cache;
    try {
        cache = std::make_shared<ExclusionTemplateCache>();
    } catch (const std::exception &) {
        // Nothing is stored on failure, so the next call reads the database again.
        return nullptr;
    }

    const std::scoped_lock lock(_instanceMutex);
    if (!_instance) _instance = std::move(cache);
    return _instance;
}

void ExclusionTemplateCache::reset() {
    const std::scoped_lock lock(_instanceMutex);
    _instance.reset();
}

ExclusionTemplateCache::ExclusionTemplateCache() {
    const auto parmsDb = ParmsDb::instance();
    if (!parmsDb) {
        LOG_WARN(Log::mainLogger(), "Settings database not open");
        throw std::runtime_error("Failed to create ExclusionTemplateCache instance!");
    }
    std::vector<ExclusionTemplate> defTemplates;
    std::vector<ExclusionTemplate> userTemplates;
    if (!parmsDb->selectAllExclusionTemplates(true, defTemplates) ||
        !parmsDb->selectAllExclusionTemplates(false, userTemplates)) {
        LOG_WARN(Log::mainLogger(), "Error in ParmsDb::selectAllExclusionTemplates");
        throw std::runtime_error("Failed to create ExclusionTemplateCache instance!");
    }
    // Lists read from the database are published as they are, without storedForm.
    publish(std::move(defTemplates), std::move(userTemplates));
}

std::vector<ExclusionTemplate> ExclusionTemplateCache::exclusionTemplates(bool def) const {
    const std::scoped_lock lock(_mutex);
    return def ? _defExclusionTemplates : _userExclusionTemplates;
}

ExitCode ExclusionTemplateCache::update(bool def, const std::vector<ExclusionTemplate> &exclusionTemplates) {
    // Held for the whole update so that concurrent updates of both lists cannot each read the
    // other's old list and then publish over one another.
    const std::scoped_lock updateLock(_updateMutex);
    const std::vector<ExclusionTemplate> flagged = withDefFlag(exclusionTemplates, def);
    const auto parmsDb = ParmsDb::instance();
    // On a database failure memory and matcher keep the previous lists.
    if (!parmsDb || !parmsDb->updateAllExclusionTemplates(def, flagged)) {
        LOG_WARN(Log::mainLogger(), "Error in ParmsDb::updateAllExclusionTemplates");
        return ExitCode::DbError;
    }

    // "this->" is needed because the parameter named exclusionTemplates hides the member function.
    std::vector<ExclusionTemplate> otherList = this->exclusionTemplates(!def);
    std::vector<ExclusionTemplate> newList = storedForm(flagged, otherList);
    if (def) {
        publish(std::move(newList), std::move(otherList));
    } else {
        publish(std::move(otherList), std::move(newList));
    }
    return ExitCode::Ok;
}

bool ExclusionTemplateCache::isExcluded(const SyncPath &relativePath, bool &isWarning) const {
    isWarning = false;
    // The copied pointer keeps this matcher alive even if publish swaps _matcher meanwhile.
    const auto currentMatcher = matcher();
    // The last element, taken in place: '/' is the only separator.
    const std::string_view fullPath = relativePath.native();
    // rfind gives npos when there is no '/', and npos + 1 wraps to 0, so the whole path is the
    // name. Example: "a/b/c.txt" gives "c.txt", "file" gives "file", and a trailing '/' gives an
    // empty name.
    const std::string_view name = fullPath.substr(fullPath.rfind('/') + 1);
    const ExclusionTemplate *matched = currentMatcher->match(name);
    if (!matched) return false;

    isWarning = matched->warning();
    // isExtendedLogEnabled is true when no parameters cache can be built, so the rejection is
    // logged then too.
    if (ParametersCache::isExtendedLogEnabled()) {
        LOGW_INFO(Log::mainLogger(),
                  "Item \"" << formatSyncPath(relativePath) << "\" rejected because of rule \"" << matched->templ() << "\"");
    }
    return true;
}

bool ExclusionTemplateCache::isExcluded(const SyncPath &relativePath) const {
    bool isWarning = false;
    return isExcluded(relativePath, isWarning);
}

std::shared_ptr<const ExclusionMatcher> ExclusionTemplateCache::matcher() const {
    const std::scoped_lock lock(_mutex);
    return _matcher;
}

void ExclusionTemplateCache::publish(std::vector<ExclusionTemplate> defTemplates, std::vector<ExclusionTemplate> userTemplates) {
    // The merged list holds defaults first, then user templates.
    std::vector<ExclusionTemplate> merged = defTemplates;
    merged.insert(merged.end(), userTemplates.cbegin(), userTemplates.cend());
    // The matcher is built before the lock is taken, so readers wait only for the three
    // assignments below.
    auto newMatcher = std::make_shared<const ExclusionMatcher>(merged);

    // Both lists and the matcher change under one lock, so exclusionTemplates() and matcher()
    // never see one list's update without the other.
    const std::scoped_lock lock(_mutex);
    _defExclusionTemplates = std::move(defTemplates);
    _userExclusionTemplates = std::move(userTemplates);
    _matcher = std::move(newMatcher);
}

} // namespace ZYN
