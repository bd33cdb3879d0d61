#pragma once

#include "abstractlistingjob.h"
#include "snapshotitemhandler.h"

#include <istream>
#include <memory>
#include <string>

namespace ZYN {

// The full listing of a remote directory and everything below it, as CSV, with the cursor of the drive's
// state at that time. The reply is kept as it came (gzip-compressed: a tenth of the text) and inflated
// block by block while it is read, one item per getItem call, after the job ended; items cannot be read
// twice. Corruption found after the first block ends the text early, so the end line is missing. Same threads and ownership as every
// listing job: built and read on the observer's thread, run on a pool thread. Session time-out 915 s.
class CsvFullFileListWithCursorJob : public AbstractListingJob {
    public:
        CsvFullFileListWithCursorJob(int driveDbId, const NodeId &dirId, const NodeSet &blacklist = {}, bool zip = true);
        ~CsvFullFileListWithCursorJob() override;

        // The reply's "X-Zyndro-Cursor" header; empty when the reply had none.
        std::string getCursor() const;
        // See SnapshotItemHandler::getItem; error and ignore are cleared first, eof is never cleared.
        bool getItem(SnapshotItem &item, bool &error, bool &ignore, bool &eof);

    protected:
        [[nodiscard]] ExitInfo handleResponse(std::istream &is) override;
        std::string getSpecificUrl() override;
        void setQueryParameters(Poco::URI &uri) override;
        std::string getContentType() override { return "application/json"; }
        std::string getAcceptType() override { return "text/csv,application/json"; }

    private:
        NodeId _dirId;
        bool _zip = true;
        std::string _body;                   // the reply body as received
        std::unique_ptr<std::istream> _text; // the listing's text over _body; null before a reply
        SnapshotItemHandler _snapshotItemHandler;
};

} // namespace ZYN
