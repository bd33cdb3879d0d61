// The trial loop, the slow-failure counter, and the handling of replies by status.
#include "abstractnetworkjob.h"

#include "logredaction.h"

#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>
#include <Poco/InflatingStream.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/NumberParser.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cmath>

namespace ZYN {

namespace {

// Runs one network request for a bounded number of trials and turns its HTTP reply into an
// ExitInfo. runJob repeats runTrial, which builds the session, sends the request and passes the
// reply to receiveResponse. handleReply then picks a path by status: handleResponse for 200,
// followRedirect for 302 (which calls receiveResponse again for each hop), rateLimited for 429,
// and dispatchError with the subclass's handleError for the rest. Many paths set _trials to 0,
// which ends runJob after the current trial. Network failures feed a process-wide TimeoutHelper,
// whose count within a time window turns repeated slow failures into a NetworkTimeout cause.
int64_t secondsSinceEpoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The wait that a Retry-After header asks for: seconds or an HTTP date. False when there is none.
bool retryAfter(const Poco::Net::HTTPResponse &response, std::chrono::seconds &wait) {
    // An absent or blank header gives an empty string, so no wait is reported.
    const std::string value = Poco::trim(response.get("Retry-After", ""));
    if (value.empty()) return false;
    unsigned seconds = 0;
    // The delta-seconds form is tried first, so a value such as "120" gives 120 s without any date
    // parsing.
    if (Poco::NumberParser::tryParseUnsigned(value, seconds)) {
        wait = std::chrono::seconds(seconds);
        return true;
    }
    Poco::DateTime date;
    int timeZone = 0;
    if (!Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::HTTP_FORMAT, value, date, timeZone)) return false;
    // Poco timestamps count microseconds, so a date 90 s ahead gives a diff of 90,000,000, which
    // resolution() turns into 90 s; a date already past is clamped to 0 instead of a negative
    // wait.
    const Poco::Timestamp::TimeDiff diff = date.timestamp() - Poco::Timestamp();
    wait = std::chrono::seconds(std::max<Poco::Timestamp::TimeDiff>(0, diff / Poco::Timestamp::resolution()));
    return true;
}

} // namespace

// One helper for the whole process, shared by every job and thread; the language creates the
// function-local static once, on first call, in a thread-safe way.
AbstractNetworkJob::TimeoutHelper &AbstractNetworkJob::timeoutHelper() {
    static TimeoutHelper helper;
    return helper;
}

void AbstractNetworkJob::TimeoutHelper::add(double seconds) {
    // Rounded to even seconds; the threshold stays fixed, so that one very slow failure never hides the others.
    const int value = static_cast<int>(std::lround(seconds / 2.0)) * 2;
    // Example: 2.9 s gives lround(1.45)=1, so 2; 3.0 s gives lround(1.5)=2, so 4, since lround
    // rounds halves away from zero. Only values at or above thresholdSeconds are recorded.
    if (value < thresholdSeconds) return;
    LOG_DEBUG(Log::mainLogger(), "TimeoutHelper - Timeout detected value=" << value);
    // The timestamp is taken under the lock, so _events stays in nondecreasing order as long as
    // the wall clock does not step back; deleteOldestEvents relies on that order to prune from the
    // front.
    const std::scoped_lock lock(_mutex);
    _events.push_back(secondsSinceEpoch());
}

int AbstractNetworkJob::TimeoutHelper::count() {
    const std::scoped_lock lock(_mutex);
    // Events older than windowSeconds are dropped before counting, so the result is the number of
    // slow failures within the last window.
    deleteOldestEvents(secondsSinceEpoch());
    return static_cast<int>(_events.size());
}

void AbstractNetworkJob::TimeoutHelper::clear() {
    const std::scoped_lock lock(_mutex);
    _events.clear();
}

// The caller must hold _mutex, as count does. An event exactly windowSeconds old is kept, because
// only strictly older ones are removed.
void AbstractNetworkJob::TimeoutHelper::deleteOldestEvents(int64_t now) {
    while (!_events.empty() && _events.front() < now - windowSeconds) {
        LOG_DEBUG(Log::mainLogger(), "TimeoutHelper - Clear event " << _events.front());
        _events.pop_front();
    }
}

ExitInfo AbstractNetworkJob::runJob() {
    const std::string url = getUrl();
    if (url.empty()) {
        LOG_WARN(_logger, "URL is not set");
        return ExitInfo(ExitCode::Unknown, ExitCause::Unknown);
    }
    ExitInfo result(ExitCode::Ok);
    // The bound is recomputed on each pass because trials change _trials: a handler that sets it
    // to 0 ends the loop after the current trial, a token refresh raises it by one, and maxTrials
    // caps it in every case.
    for (int trial = 1; trial <= std::min(_trials, maxTrials); ++trial) {
        // std::exchange passes the pending pause to the wait and resets _nextTrialPause to
        // trialPause, so a longer pause set by rateLimited applies to one wait only; a false
        // return ends the job as canceled.
        if (trial > 1 && !waitUnlessAborted(std::exchange(_nextTrialPause, trialPause))) return canceled();
        std::chrono::steady_clock::time_point sentAt;
        result = runTrial(url, sentAt);
        // The abort check comes before the result is examined, so a canceled job never reports the
        // trial's error or success.
        if (isAborted()) {
            LOG_INFO(_logger, "Request " << jobId() << " aborted");
            return canceled();
        }
        if (result.code() == ExitCode::TokenRefreshed) {
            ++_trials; // the request goes again with the new token without using up a trial
            continue;
        }
        if (result) return ExitInfo(ExitCode::Ok);
        if (sentAt == std::chrono::steady_clock::time_point()) return result; // nothing was sent: repeating is useless
        // With _trials at 3 and a larger maxTrials, failures on trials 1 and 2 log a retry and
        // loop, and the failure of trial 3 is returned.
        if (trial < std::min(_trials, maxTrials)) {
            LOG_INFO(_logger, "Error with request " << jobId() << " " << loggedUrl(url) << ", retrying...");
            continue;
        }
        LOG_INFO(_logger, "Error with request " << jobId() << " " << loggedUrl(url));
        return result;
    }
    // Reached when the loop ends without returning; it then holds the last trial's result, or Ok
    // when no trial ran.
    return result;
}

// One trial: session, preconditions, body, request and reply. `sentAt` stays unset when nothing was sent.
ExitInfo AbstractNetworkJob::runTrial(const std::string &url, std::chrono::steady_clock::time_point &sentAt) {
    _error = BackError(); // the error of a failed trial is not the answer of the next one
    Poco::URI uri;
    try {
        // Only parsing and session creation are guarded here. A Poco exception from either becomes
        // NetworkError before anything is sent, so runJob returns without further trials.
        uri = Poco::URI(url);
        if (const ExitInfo sessionResult = createSession(uri); !sessionResult) return sessionResult;
    } catch (const Poco::Exception &e) {
        LOG_INFO(_logger, "Error with request " << jobId() << " " << loggedUrl(url) << " : " << e.displayText());
        return ExitInfo(ExitCode::NetworkError, ExitCause::Unknown);
    }
    // canRun and setData are asked again on every trial; a refusal from either returns with sentAt
    // unset, which stops runJob from retrying.
    if (const ExitInfo canRunResult = canRun(); !canRunResult) return canRunResult;
    if (const ExitInfo dataResult = setData(); !dataResult) {
        LOG_WARN(_logger, "Job " << jobId() << " is cancelled " << toStringWithCode(dataResult));
        return dataResult;
    }
    // Query parameters go into this trial's own URI, rebuilt from url each time, so they do not
    // pile up over trials.
    setQueryParameters(uri);

    // sentAt is set just before sending, so it marks that a request went out and starts the clock
    // for the timeout measure below.
    sentAt = std::chrono::steady_clock::now();
    ExitInfo result = sendRequest(uri, true);
    if (!result) {
        // Sockets that the kernel defuncted will not come back for this request: the manager shrinks its pool.
        if (result.cause() == ExitCause::SocketsDefuncted) _trials = 0;
        return result;
    }
    result = receiveResponse(uri, 0, true);
    // Called once the reply has been received and handled, whatever its outcome.
    keepSessionIfReusable();
    // Only NetworkError results from receiving are timed; every other outcome, success included,
    // returns unchanged.
    if (result.code() != ExitCode::NetworkError) return result;

    // elapsed covers sending and receiving on the steady clock, so wall-clock changes do not skew
    // it; 31.4 s is recorded as 32 if that reaches the threshold.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - sentAt;
    timeoutHelper().add(elapsed.count());
    // Below timeoutCount recent slow failures the plain NetworkError is returned; from that count
    // on, the code is kept and the cause becomes NetworkTimeout.
    if (timeoutHelper().count() < TimeoutHelper::timeoutCount) return result;
    LOG_WARN(_logger, "Network timeout detected - value=" << TimeoutHelper::thresholdSeconds);
    return ExitInfo(result.code(), ExitCause::NetworkTimeout);
}

ExitInfo AbstractNetworkJob::receiveResponse(const Poco::URI &uri, int redirects, bool withAuthorization) {
    std::istream *body = nullptr;
    if (const ExitInfo result = receiveResponseFromSession(body); !result) return result;
    if (isAborted()) {
        LOG_DEBUG(_logger, "Request " << jobId() << " aborted");
        return canceled();
    }
    // The status is read only after the abort check, so an aborted job never reaches reply
    // handling.
    const int status = _resHttp.getStatus();
    LOG_DEBUG(_logger, "Request " << jobId() << " finished with status: " << status << " / " << _resHttp.getReason());
    logReplyInfo();

    // Only 302 takes the redirect path; other statuses go to handleReply.
    if (status == Poco::Net::HTTPResponse::HTTP_FOUND) {
        // The body belongs to a session that the redirect replaces: it is not read.
        const ExitInfo result = followRedirect(uri, redirects, withAuthorization);
        // followRedirect logs its own DataError reasons and cancellation is expected, so only
        // other failures add this warning.
        if (!result && result.code() != ExitCode::DataError && result.code() != ExitCode::OperationCanceled)
            LOG_WARN(_logger, "Redirect handling failed");
        return result;
    }
    const ExitInfo result = handleReply(*body, status, uri);
    // Set only on the non-redirect path, after handleReply has read what it needed; true only when
    // the stream reached its end without a hard error.
    _replyReadToEnd = body->eof() && !body->bad();
    return result;
}

ExitInfo AbstractNetworkJob::handleReply(std::istream &body, int status, const Poco::URI &uri) {
    // Every 5xx status is handled before the switch: the body is logged redacted and _trials is
    // set to 0, so runJob makes no further trial.
    if (Utility::isHttpServerError(status)) {
        std::string text;
        getStringFromStream(body, text);
        LOG_WARN(_logger, "Reply " << jobId() << ": " << LogRedaction::body(text));
        _trials = 0;
        return ExitInfo(ExitCode::BackError, ExitCause::Http5xx);
    }
    switch (status) {
        case Poco::Net::HTTPResponse::HTTP_OK:
            try {
                // Exceptions from the subclass's parsing become Unknown instead of escaping
                // runJob.
                return handleResponse(body);
            } catch (const std::exception &e) {
                LOG_WARN(_logger, "handleResponse exception: (" << e.what() << ")");
                return ExitInfo(ExitCode::Unknown, ExitCause::Unknown);
            }
        case Poco::Net::HTTPResponse::HTTP_UNPROCESSABLE_ENTITY: {
            _trials = 0;
            std::string text;
            getStringFromStream(body, text);
            LOG_WARN(_logger, "Reply " << jobId() << ": " << LogRedaction::body(text));
            // The raw reply text, not a parsed object, is kept as the error for the caller.
            _error = BackError(text);
            return ExitInfo(ExitCode::BackError, ExitCause::HttpErr);
        }
        case Poco::Net::HTTPResponse::HTTP_UPGRADE_REQUIRED:
            LOG_WARN(_logger, "Received HTTP_UPGRADE_REQUIRED, update required");
            _trials = 0; // the same request will be refused until the program is updated
            return ExitInfo(ExitCode::UpdateRequired, ExitCause::Unknown);
        case Poco::Net::HTTPResponse::HTTP_TOO_MANY_REQUESTS:
            return rateLimited();
        default:
            // Every other status, including 4xx, goes to the subclass's handleError through
            // dispatchError.
            return dispatchError(body, uri);
    }
}

ExitInfo AbstractNetworkJob::rateLimited() {
    LOG_WARN(_logger, "Received HTTP_TOO_MANY_REQUESTS, rate limited");
    std::chrono::seconds wait{0};
    // A hint above maxRetryAfter counts as no hint. A hint within the limit keeps the remaining
    // trials and sets the next pause to the larger of the hint and trialPause, so Retry-After: 0
    // still waits trialPause.
    if (retryAfter(_resHttp, wait) && wait <= maxRetryAfter) {
        _nextTrialPause = std::max<std::chrono::milliseconds>(wait, trialPause);
    } else {
        _trials = 0; // no hint, or a long one: the caller backs off
    }
    return ExitInfo(ExitCode::RateLimited, ExitCause::Unknown);
}

ExitInfo AbstractNetworkJob::dispatchError(std::istream &body, const Poco::URI &uri) {
    std::string text;
    getStringFromStream(body, text);
    LOG_DEBUG(_logger, "Reply " << jobId() << " received: " << LogRedaction::body(text));
    ExitInfo result;
    try {
        result = handleError(text, uri);
    } catch (const std::exception &e) {
        LOG_WARN(_logger, "handleError failed: (" << e.what() << ")");
        return ExitInfo(ExitCode::Unknown, ExitCause::Unknown);
    }
    // These outcomes are expected answers (success, an invalid token, a known data problem or a
    // missing item), so only other failures log a warning.
    const bool quiet = result || result.code() == ExitCode::InvalidToken || result.code() == ExitCode::DataError ||
                       (result.code() == ExitCode::BackError && result.cause() == ExitCause::NotFound);
    if (!quiet) LOG_WARN(_logger, "Error handling failed");
    return result;
}

ExitInfo AbstractNetworkJob::followRedirect(const Poco::URI &uri, int redirects, bool withAuthorization) {
    const std::string location = _resHttp.get("Location", "");
    if (location.empty()) {
        LOG_WARN(_logger, "Request " << jobId() << ": Failed to retrieve redirection URL");
        return ExitInfo(ExitCode::DataError, ExitCause::RedirectionError);
    }
    // redirects counts hops already taken and starts at 0 from runTrial, so at most maxRedirects
    // redirects are followed before the chain is refused.
    if (redirects >= maxRedirects) {
        LOG_WARN(_logger, "Request " << jobId() << ": more than " << maxRedirects << " redirections");
        return ExitInfo(ExitCode::DataError, ExitCause::RedirectionError);
    }
    Poco::URI target;
    try {
        // A relative Location is resolved against the URI of the current hop, so "/v2/x" keeps
        // that hop's scheme, host and port.
        target = Poco::URI(uri, location);
    } catch (const Poco::Exception &e) {
        LOG_WARN(_logger, "Request " << jobId() << ": invalid redirection URL: " << e.displayText());
        return ExitInfo(ExitCode::DataError, ExitCause::RedirectionError);
    }
    // Any target that is not https is refused, whatever its origin.
    if (Poco::icompare(target.getScheme(), "https") != 0) {
        LOG_WARN(_logger, "Request " << jobId() << ": redirection refused, not https");
        return ExitInfo(ExitCode::DataError, ExitCause::RedirectionError);
    }
    const bool sameOrigin = Poco::icompare(target.getScheme(), uri.getScheme()) == 0 &&
                            Poco::icompare(target.getHost(), uri.getHost()) == 0 && target.getPort() == uri.getPort();
    // A body (a form with a refresh token or a password, a file) is sent again on each hop: it never
    // leaves the origin it was meant for, and a login request never leaves it at all.
    const bool hasBody = !_data.empty() || _bodyStream;
    if (!sameOrigin && (hasBody || isLoginRequest())) {
        LOG_WARN(_logger, "Request " << jobId() << ": redirection to another host refused, the request carries a body");
        _trials = 0; // the same request would be sent to the same place again
        _error = BackError("redirection_refused",
                           "the server at " + uri.getAuthority() + " redirected the request to another host (" +
                                   target.getAuthority() + "), which is refused",
                           "", "");
        return ExitInfo(ExitCode::DataError, ExitCause::RedirectionError);
    }
    // The bearer token stays with the origin it was meant for, also for the later hops of the chain.
    const bool keepAuthorization = withAuthorization && sameOrigin;
    LOG_DEBUG(_logger, "Request " << jobId() << ", following redirection: "
                                  << loggedUrl(target.getScheme() + "://" + target.getAuthority() + target.getPath()));
    // Each hop opens a new session to the target and sends the request there before reading its
    // reply, which may recurse into another redirect.
    if (const ExitInfo result = createSession(target); !result) return result;
    if (const ExitInfo result = sendRequest(target, keepAuthorization); !result) return result;
    return receiveResponse(target, redirects + 1, keepAuthorization);
}

void AbstractNetworkJob::getStringFromStream(std::istream &is, std::string &text) {
    text.clear();
    // Only a header exactly equal to "gzip" is inflated; any other encoding is copied as received.
    if (_resHttp.get("Content-Encoding", "") == "gzip") {
        Poco::InflatingInputStream inflated(is, Poco::InflatingStreamBuf::STREAM_GZIP);
        Poco::StreamCopier::copyToString(inflated, text, 8192);
        return;
    }
    Poco::StreamCopier::copyToString(is, text);
}

ExitInfo AbstractNetworkJob::extractJson(const std::string &text, Poco::JSON::Object::Ptr &object) {
    try {
        // The parse must yield a JSON object. A top-level array, empty text or malformed text
        // throws and ends as BackError with ApiErr, with the redacted body logged as a server
        // error.
        object = Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception &e) {
        LOG_WARN(_logger, "Reply " << jobId() << " received doesn't contain a valid JSON payload: " << e.displayText());
        Utility::logGenericServerError(_logger, "Request error", LogRedaction::body(text), _resHttp);
        return ExitInfo(ExitCode::BackError, ExitCause::ApiErr);
    } catch (const std::exception &e) {
        LOG_WARN(_logger, "Reply " << jobId() << " received doesn't contain a valid JSON payload: " << e.what());
        Utility::logGenericServerError(_logger, "Request error", LogRedaction::body(text), _resHttp);
        return ExitInfo(ExitCode::BackError, ExitCause::ApiErr);
    }
    // The body is logged only in extended log mode, and only after a successful parse.
    if (isExtendedLog()) LOG_DEBUG(_logger, "Reply " << jobId() << " received: " << LogRedaction::body(text));
    return ExitInfo(ExitCode::Ok);
}

ExitInfo AbstractNetworkJob::handleJsonResponse(const std::string &replyBody) {
    // The parsed object is kept in _jsonRes for the subclass to read.
    return extractJson(replyBody, _jsonRes);
}

ExitInfo AbstractNetworkJob::handleOctetStreamResponse(std::istream &is) {
    // The whole body, inflated when gzip, is kept in _octetStreamRes, and the result is always Ok.
    getStringFromStream(is, _octetStreamRes);
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
