#pragma once

#include "abstractnetworkjob.h"

#include <string>

namespace ZYN {

// Fetches one complete address without bearer token: with a destination file, a GET whose body is
// streamed into a temporary file beside the destination, checked against the announced length and then
// renamed onto it (the destination never holds a partial file); without one, a HEAD whose reply head the
// caller reads (its Content-Length, say).
// Ownership: held by shared pointers; runs once on a pool thread of the sync job manager or in its caller's
// thread. Abort (any thread) ends the run with OperationCanceled and removes the temporary file.
class DirectDownloadJob : public AbstractNetworkJob {
    public:
        static constexpr int64_t downloadBufferSize = 4'096'000;

        // HEAD.
        explicit DirectDownloadJob(const std::string &url);
        // GET into the destination file.
        DirectDownloadJob(const SyncPath &destinationFile, const std::string &url);
        ~DirectDownloadJob() override;

    protected:
        [[nodiscard]] ExitInfo handleResponse(std::istream &is) override;
        [[nodiscard]] ExitInfo handleError(const std::string &replyBody, const Poco::URI &uri) override;
        std::string getSpecificUrl() override { return {}; }
        std::string getUrl() override { return _url; }

    private:
        [[nodiscard]] ExitInfo readFromStream(std::istream &is, int output);
        void removeTmpFile();

        SyncPath _destinationFile;
        std::string _url;
        SyncPath _tmpPath; // the file being written; empty when there is none
};

} // namespace ZYN
