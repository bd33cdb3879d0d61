#pragma once

#include "libcommon/info/searchinfo.h"
#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"

#include <string>
#include <vector>

namespace ZYN {

// One page of the items of a drive whose name matches a search text. With the sync that pairs the drive
// with a local folder, each hit also says whether it exists in that folder.
// Ownership: held by its creator, run once with runSynchronously in the creator's thread; results stay in the
// job. The constructors throw as AbstractTokenNetworkJob's do (DbError also when the settings are not open).
class SearchJob : public AbstractTokenNetworkJob {
    public:
        SearchJob(int driveDbId, const std::string &searchString, const std::string &cursor);
        SearchJob(int driveDbId, int syncDbId, const std::string &searchString, const std::string &cursor);

        const std::vector<SearchInfo> &searchResults() const { return _searchResults; }
        const std::string &replyCursor() const { return _replyCursor; }
        bool hasMore() const { return _hasMore; }

    protected:
        [[nodiscard]] ExitInfo handleResponse(std::istream &is) override;
        std::string getSpecificUrl() override;
        void setQueryParameters(Poco::URI &uri) override;

    private:
        [[nodiscard]] ExitInfo readItem(const Poco::JSON::Object::Ptr &item);
        // The path below the local root and whether an item exists there.
        bool isAvailableLocally(std::string &relativePath) const;

        std::string _searchString;
        std::string _requestCursor;
        SyncPath _localRoot;
        std::vector<SearchInfo> _searchResults;
        std::string _replyCursor;
        bool _hasMore = false;
};

} // namespace ZYN
