#pragma once

#include "libsyncengine/jobs/network/zyndro_api/backerror.h"
#include "libsyncengine/jobs/syncjob.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Poco::Net {
class HTTPSClientSession;
}

namespace ZYN {

// One HTTPS exchange with a remote service, repeated within its trials. Runs once on one thread (a job
// manager's pool or the caller of runSynchronously); results stay in the job for its owner to read.
// TLS: one client context for the process, verifying certificates against the system's CAs plus
// ZYNDRO_CA_FILE, host names checked, TLS 1.2 or later, only AEAD cipher suites with forward secrecy. A trial takes a direct connection that an earlier job
// left open to the same host (HttpSessionPool) or opens its own; the connection goes back to the pool when its
// reply was read to its end and the server keeps it open, else it is closed with the job.
// Redirects (302 only): at most five hops, https only, and no Authorization header towards another origin
// (scheme, host, port); a request with a body, or a login request, is not redirected to another origin at all.
// Time-outs: the session's (customTimeout seconds, else 30 s to connect and 60 s per read); a failure that took 15 s or more
// counts as slow, and the tenth within ten minutes reports NetworkTimeout.
// Abort (any thread): closes the connection at once; the run ends with OperationCanceled.
class AbstractNetworkJob : public SyncJob {
    public:
        static constexpr int maxTrials = 5;
        static constexpr int maxRedirects = 5;
        static constexpr std::chrono::milliseconds trialPause{500};
        // A 429 whose Retry-After asks for a longer wait is not repeated: the caller backs off.
        static constexpr std::chrono::seconds maxRetryAfter{60};

        // Throws std::runtime_error when the TLS context cannot be made.
        AbstractNetworkJob();
        ~AbstractNetworkJob() override;

        void abort() override;

        // The last reply's head; status 200 before any reply.
        Poco::Net::HTTPResponse getResponse() const { return _resHttp; }
        // Adds the header or replaces the value of the same (case-sensitive) key.
        void addRawHeader(const std::string &key, const std::string &value) { _rawHeaders[key] = value; }
        // True when the last reply's status is not 200.
        bool hasHttpError(std::string *status = nullptr) const;
        bool hasErrorApi(std::string *errorCode = nullptr, std::string *errorDescr = nullptr) const;
        const BackError &backError() const { return _error; }
        Poco::JSON::Object::Ptr jsonRes() const { return _jsonRes; }
        const std::string &octetStreamRes() const { return _octetStreamRes; }
        const std::string &requestId() const { return _requestId; }
        int trials() const { return _trials; }

        // Counts network failures that were slow (at least the fixed threshold) over the last ten minutes.
        class TimeoutHelper {
            public:
                static constexpr int thresholdSeconds = 15;
                static constexpr int64_t windowSeconds = 600;
                static constexpr int timeoutCount = 10;
                // Records a failure that took that many seconds.
                void add(double seconds);
                int count();
                void clear();

            private:
                void deleteOldestEvents(int64_t now);
                std::mutex _mutex;           // guards _events
                std::deque<int64_t> _events; // seconds since the epoch, oldest first
        };
        static TimeoutHelper &timeoutHelper();

        // The process-wide client TLS context, made on the first call (throws std::runtime_error when it
        // cannot be made, so that a later call tries again).
        static Poco::Net::Context::Ptr clientContext();
        // A client context that trusts the system's CAs plus one CA file (may be empty).
        static Poco::Net::Context::Ptr makeClientContext(const std::string &extraCaFile);

    protected:
        [[nodiscard]] ExitInfo runJob() override;

        [[nodiscard]] virtual ExitInfo handleResponse(std::istream &is) = 0;
        [[nodiscard]] virtual ExitInfo handleError(const std::string &replyBody, const Poco::URI &uri) = 0;
        virtual std::string getSpecificUrl() = 0;
        virtual std::string getUrl() = 0;
        [[nodiscard]] virtual ExitInfo handleJsonResponse(const std::string &replyBody);
        [[nodiscard]] virtual ExitInfo handleOctetStreamResponse(std::istream &is);
        virtual void setQueryParameters(Poco::URI &uri) {}
        [[nodiscard]] virtual ExitInfo setData() { return ExitInfo(ExitCode::Ok); }
        virtual std::string getContentType() { return {}; }
        virtual std::string getAcceptType() { return getContentType(); }
        // A login request carries credentials: none of its redirects may lead to another origin.
        virtual bool isLoginRequest() const { return false; }

        // The request address as the log may show it; a job whose path carries a secret masks it here.
        virtual std::string loggedUrl(const std::string &url) const { return url; }

        [[nodiscard]] ExitInfo extractJson(const std::string &text, Poco::JSON::Object::Ptr &object);
        // The whole body, inflated when the reply says "content-encoding: gzip".
        void getStringFromStream(std::istream &is, std::string &text);

        std::string _httpMethod;
        uint8_t _apiVersion = 2;
        std::string _data;
        // A body too large to hold, sent in place of _data: setData opens it at its first byte and sets its
        // exact length; the transport reads it to that length, once per trial.
        std::unique_ptr<std::istream> _bodyStream;
        uint64_t _bodyStreamLength = 0;
        int _customTimeout = 0;
        // False for a request whose caller waits on it: a time-out without an answer ends the run at once.
        bool _retryWithoutAnswer = true;
        int _trials = 2;
        BackError _error;
        Poco::JSON::Object::Ptr _jsonRes;
        std::string _octetStreamRes;
        Poco::Net::HTTPResponse _resHttp;

    private:
        using Session = Poco::Net::HTTPSClientSession;

        [[nodiscard]] ExitInfo runTrial(const std::string &url, std::chrono::steady_clock::time_point &sentAt);
        [[nodiscard]] ExitInfo createSession(const Poco::URI &uri);
        // Hands the session to the pool when the exchange left it ready for another request.
        void keepSessionIfReusable();
        [[nodiscard]] ExitInfo applyProxy(Session &session, const Poco::URI &uri);
        void clearSession();
        void abortSession();
        // Publishes the connected socket so that abort can close it; -1 forgets it.
        void setAbortableSocket(int fd);
        [[nodiscard]] ExitInfo sendRequest(const Poco::URI &uri, bool withAuthorization);
        [[nodiscard]] ExitInfo sendBody(std::ostream &stream);
        [[nodiscard]] ExitInfo sendBodyPiece(std::ostream &stream, const char *data, std::size_t size);
        [[nodiscard]] ExitInfo receiveResponseFromSession(std::istream *&body);
        [[nodiscard]] ExitInfo receiveResponse(const Poco::URI &uri, int redirects, bool withAuthorization);
        // The reply of any status but a redirect.
        [[nodiscard]] ExitInfo handleReply(std::istream &body, int status, const Poco::URI &uri);
        [[nodiscard]] ExitInfo followRedirect(const Poco::URI &uri, int redirects, bool withAuthorization);
        [[nodiscard]] ExitInfo dispatchError(std::istream &body, const Poco::URI &uri);
        [[nodiscard]] ExitInfo rateLimited();
        [[nodiscard]] ExitInfo processSocketError(const std::string &msg, int errorCode, const std::string &errorText);
        [[nodiscard]] ExitInfo processSocketError(const std::string &msg, const std::exception &e);
        // Puts a transport failure that has a cause a user can act on (a refused certificate, no answer) in
        // _error, in words naming the host.
        void describeFailure(const std::exception &e);
        [[nodiscard]] ExitInfo processSocketError(const std::string &msg);
        bool ioOrLogicalErrorOccurred(std::ios &stream) const;
        // Waits that long unless the job is aborted first; false when aborted.
        bool waitUnlessAborted(std::chrono::milliseconds duration);
        void logRequestInfo(const std::string &contentType, const std::string &acceptType) const;
        void logReplyInfo() const;
        ExitInfo canceled() const;

        std::string _requestId;
        std::string _peer; // the host of the current session, for messages
        std::unordered_map<std::string, std::string> _rawHeaders;
        std::unique_ptr<Session> _session; // used by the job's thread only
        bool _replyReadToEnd = false;      // the last reply's body was read to its end: the connection may serve again
        std::chrono::milliseconds _nextTrialPause = trialPause;

        std::mutex _abortMutex; // guards _abortableSocket and the wake-up of waits; never held during I/O
        std::condition_variable _abortCondition;
        int _abortableSocket = -1;
};

} // namespace ZYN
