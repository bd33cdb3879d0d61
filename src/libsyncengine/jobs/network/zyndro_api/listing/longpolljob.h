#pragma once

#include "abstractlistingjob.h"

#include <string>

namespace ZYN {

// Waits on the notification service (50 s asked, 55 s session time-out) until something changed on the
// drive after a cursor; the reply {"changes": bool} stays as the job's JSON result. Threads and ownership
// as every listing job; an abort from another thread closes the waiting connection at once.
class LongPollJob : public AbstractListingJob {
    public:
        LongPollJob(int driveDbId, const std::string &cursor, const NodeSet &blacklist = {});
        ~LongPollJob() override;

    protected:
        std::string getSpecificUrl() override;
        void setQueryParameters(Poco::URI &uri) override;

    private:
        std::string _cursor;
};

} // namespace ZYN
