#pragma once

#include "abstractlistingjob.h"

#include <string>

namespace ZYN {

// The actions that happened on the drive since a cursor (at most 1000), with the next cursor and whether
// more can be fetched; the reply stays as the job's JSON result. Threads and ownership as every listing job.
class ContinueFileListWithCursorJob : public AbstractListingJob {
    public:
        ContinueFileListWithCursorJob(int driveDbId, const std::string &cursor, const NodeSet &blacklist = {});
        ~ContinueFileListWithCursorJob() override;

    protected:
        std::string getSpecificUrl() override;
        void setQueryParameters(Poco::URI &uri) override;

    private:
        std::string _cursor;
};

} // namespace ZYN
