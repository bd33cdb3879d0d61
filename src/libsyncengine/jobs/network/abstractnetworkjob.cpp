// The TLS context, the session of a trial, sending the request and reading the reply head.
#include "abstractnetworkjob.h"

#include "httpsessionpool.h"
#include "logredaction.h"
#include "systemproxy.h"

#include "libcommon/utility/commonutility.h"
#include "libcommonserver/keychainmanager/keychainmanager.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/network/proxy.h"

#include <Poco/Delegate.h>
#include <Poco/Error.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/VerificationErrorArgs.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <filesystem>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace ZYN {

namespace {

// clientContext makes at most this many attempts per call. The last failure throws, and the
// context stays unmade so that a later call starts over.
constexpr int contextTrials = 2;
// An in-memory body is written in pieces of this size, with an abort check and a progress step
// between pieces. For example, 2500 bytes go out as 1024, 1024 and 452.
constexpr std::size_t bodyPieceSize = 1024;
// A streamed body is read and written through one buffer of this size, allocated once per sendBody
// call.
constexpr std::size_t streamedPieceSize = 64 * 1024;
// TLS 1.2: only AEAD suites with an ephemeral key exchange (forward secrecy); no CBC, no SHA-1 MAC, no
// static RSA. TLS 1.3 suites are all of that kind; they are named so that a changed library default
// cannot widen them.
constexpr const char *tls12CipherList = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                                        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
// These are set apart from cipherList through SSL_CTX_set_ciphersuites, because in OpenSSL the
// cipher list governs only TLS 1.2 and below.
constexpr const char *tls13CipherSuites = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
// The library's own defaults, for jobs that set no time-out of their own.
const Poco::Timespan defaultConnectionTimeout(30, 0);
// Serves as both the send and the receive time-out, and as the figure describeFailure reports when
// the job sets no time-out of its own.
const Poco::Timespan defaultTransferTimeout(60, 0);

// OpenSSL decodes a certificate's extensions on its first use in a chain check and keeps them in the
// certificate. The trusted certificates are shared by every connection of the context: decoding them here,
// before the context is handed out, leaves the handshakes of several threads only reading them.
void decodeTrustedCertificates(SSL_CTX *context) {
    // A context without a store has nothing to decode.
    X509_STORE *store = SSL_CTX_get_cert_store(context);
    if (!store) return;
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // The store can also hold revocation lists. For those the call yields no certificate, and
        // they are skipped.
        if (X509 *certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
            (void)X509_check_purpose(certificate, -1, 0); // decodes and caches; the answer is not needed
    }
}

// The chain check that failed in this thread's last handshake, as OpenSSL words it; empty when none did.
// Handshakes run on the job's own thread, so the note never mixes two connections.
thread_local std::string lastCertificateFailure;

// Registered once, in makeClientContext, on the SSL manager's client verification event. Each
// refusal overwrites the note. Depth 0 is the server's own certificate, so only deeper failures
// get the suffix; depth 2, for example, adds " (in the chain, depth 2)".
void noteCertificateFailure(const void *, Poco::Net::VerificationErrorArgs &args) {
    lastCertificateFailure = args.errorMessage();
    if (args.errorDepth() > 0) lastCertificateFailure += " (in the chain, depth " + std::to_string(args.errorDepth()) + ")";
}

// The extra CA file must be there and readable: the library's own message does not name it.
void checkExtraCaFile(const std::string &path) {
    // The open tests readability. The regular-file test rejects a directory, which the open alone
    // may not. When the open fails, the reason is the system's error text.
    std::ifstream file(path);
    if (file.is_open() && std::filesystem::is_regular_file(path)) return;
    const std::string reason = file.is_open() ? "not a regular file" : std::strerror(errno);
    throw std::runtime_error("the CA file " + path + " named by ZYNDRO_CA_FILE cannot be read: " + reason);
}

// Poco exceptions give class name, code and display text; any other exception gives only what() in
// parentheses.
std::string exceptionText(const std::exception &e) {
    if (const auto *pocoException = dynamic_cast<const Poco::Exception *>(&e))
        return std::string(pocoException->className()) + " : (" + std::to_string(pocoException->code()) +
               ") : " + pocoException->displayText();
    return std::string("(") + e.what() + ")";
}

} // namespace

// Builds a fresh context on each call. The process-wide SSL setup and the verification delegate
// are done only once, even when several threads call at the same moment.
Poco::Net::Context::Ptr AbstractNetworkJob::makeClientContext(const std::string &extraCaFile) {
    static std::once_flag sslInitialized;
    std::call_once(sslInitialized, [] {
        Poco::Net::initializeSSL();
        Poco::Net::SSLManager::instance().ClientVerificationError += Poco::delegate(&noteCertificateFailure);
    });
    if (!extraCaFile.empty()) checkExtraCaFile(extraCaFile);
    Poco::Net::Context::Params params;
    // An empty location adds nothing; loadDefaultCAs below still brings in the system's store.
    params.caLocation = extraCaFile;
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT; // also checks the name of a loopback host
    // Caps the length of a chain that the check will walk.
    params.verificationDepth = 9;
    params.loadDefaultCAs = true;
    // Applies to TLS 1.2 only; the TLS 1.3 suites are set below.
    params.cipherList = tls12CipherList;
    Poco::Net::Context::Ptr context;
    try {
        context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    } catch (const Poco::Exception &e) {
        // Without an extra CA file, the original Poco exception goes up, and clientContext labels
        // it by its type.
        if (extraCaFile.empty()) throw;
        throw std::runtime_error("the CA file " + extraCaFile + " named by ZYNDRO_CA_FILE cannot be used: " + e.displayText());
    }
    // Refuses TLS 1.0 and 1.1 even when the server offers them.
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    // OpenSSL returns 1 on success. Throwing here keeps a context with the library's TLS 1.3
    // defaults from ever being handed out.
    if (SSL_CTX_set_ciphersuites(context->sslContext(), tls13CipherSuites) != 1)
        throw std::runtime_error("the TLS 1.3 cipher suites cannot be set");
    // Must come before the return, because once clientContext stores the context, other threads
    // use it at once.
    decodeTrustedCertificates(context->sslContext());
    return context;
}

// The lock is held through construction, so concurrent first callers wait and then share the one
// context. For example, when the first attempt throws a Poco exception, "retrying..." is logged
// and the second attempt's context is stored and returned. When both attempts fail, the second
// failure is thrown as std::runtime_error and the context stays null.
Poco::Net::Context::Ptr AbstractNetworkJob::clientContext() {
    static std::mutex contextMutex; // guards context: made once, then only read
    static Poco::Net::Context::Ptr context;
    const std::scoped_lock lock(contextMutex);
    // The loop runs only while no context exists, so every call after a success returns at once.
    for (int trial = 1; !context && trial <= contextTrials; ++trial) {
        try {
            context = makeClientContext(CommonUtility::extraCaFile());
        } catch (const std::exception &e) {
            const std::string prefix = dynamic_cast<const Poco::Exception *>(&e)
                                               ? "Error in Poco::Net::Context constructor: "
                                               : "Unknown error in Poco::Net::Context constructor: ";
            if (trial < contextTrials) {
                LOG_INFO(Log::mainLogger(), prefix << exceptionText(e) << ", retrying...");
                continue;
            }
            LOG_INFO(Log::mainLogger(), prefix << exceptionText(e));
            throw std::runtime_error(exceptionText(e));
        }
    }
    return context;
}

// Calling clientContext here means a job cannot exist without a usable TLS context; its exception
// escapes the constructor. The request id is made once per job and sent with each request the job
// sends.
AbstractNetworkJob::AbstractNetworkJob() : _requestId(CommonUtility::createUuidString()) {
    (void)clientContext();
}

// A session that was not handed back to the pool is closed with the job.
AbstractNetworkJob::~AbstractNetworkJob() {
    clearSession();
}

// The base abort runs first, so isAborted is already true when the socket fails. The job's thread
// then reports OperationCanceled instead of a network error.
void AbstractNetworkJob::abort() {
    LOG_DEBUG(_logger, "Aborting session for job " << jobId());
    SyncJob::abort();
    abortSession();
}

// The status is filled in even when there is no error. Any status other than 200, 204 included,
// counts as an error.
bool AbstractNetworkJob::hasHttpError(std::string *status) const {
    if (status) *status = std::to_string(_resHttp.getStatus());
    return _resHttp.getStatus() != Poco::Net::HTTPResponse::HTTP_OK;
}

bool AbstractNetworkJob::hasErrorApi(std::string *errorCode, std::string *errorDescr) const {
    if (errorCode) *errorCode = _error.code;
    if (errorDescr) *errorDescr = _error.description;
    // _error can carry a code with no HTTP error at all, for example one set by describeFailure
    // after a transport failure.
    return hasHttpError() || !_error.code.empty();
}

ExitInfo AbstractNetworkJob::canceled() const {
    return ExitInfo(ExitCode::OperationCanceled, ExitCause::OperationCanceled);
}

ExitInfo AbstractNetworkJob::createSession(const Poco::URI &uri) {
    // Also forgets the published socket, so an abort arriving during setup touches no old
    // connection.
    clearSession();
    _peer = uri.getHost();
    auto session = std::make_unique<Session>(uri.getHost(), uri.getPort(), clientContext());
    // On a proxy failure the job returns with _session still empty.
    if (const ExitInfo proxyResult = applyProxy(*session, uri); !proxyResult) return proxyResult;
    // Only a direct session is taken from the pool or set keep-alive here. A proxied session is
    // left as made, so keepSessionIfReusable keeps it only if its keep-alive is set elsewhere.
    if (session->getProxyHost().empty()) {
        // A direct connection kept open by an earlier job saves the handshakes.
        if (auto kept = HttpSessionPool::instance().take(uri.getHost(), uri.getPort())) session = std::move(kept);
        session->setKeepAlive(true);
    }
    // Set on every session: a kept one still carries the time-outs of the job that used it last.
    if (_customTimeout != 0)
        session->setTimeout(Poco::Timespan(_customTimeout, 0));
    else
        session->setTimeout(defaultConnectionTimeout, defaultTransferTimeout, defaultTransferTimeout);
    _session = std::move(session);
    return ExitInfo(ExitCode::Ok);
}

void AbstractNetworkJob::keepSessionIfReusable() {
    // The flag is reset on each call, so a read-to-end mark cannot carry over to the next trial.
    const bool readToEnd = std::exchange(_replyReadToEnd, false);
    // From here an abort must not reach the connection, which another job may use next.
    setAbortableSocket(-1);
    // The connection is handed back only when the reply was read to its end, the job was not
    // aborted, and both this session and the server's reply ask for keep-alive.
    if (!readToEnd || isAborted() || !_session || !_session->getKeepAlive() || !_resHttp.getKeepAlive()) return;
    HttpSessionPool::instance().giveBack(std::move(_session));
}

ExitInfo AbstractNetworkJob::applyProxy(Session &session, const Poco::URI &uri) {
    ProxyConfig undefined;
    undefined.setType(ProxyType::Undefined); // asks without making the process-wide proxy
    const auto proxy = Proxy::instance(undefined);
    // With no proxy object, the undefined config applies, which means a direct connection.
    const ProxyConfig config = proxy ? proxy->proxyConfig() : undefined;
    switch (config.type()) {
        case ProxyType::Undefined:
        case ProxyType::None:
            return ExitInfo(ExitCode::Ok);
        case ProxyType::HTTP: {
            session.setProxy(config.hostName(), static_cast<Poco::UInt16>(config.port()));
            if (!config.needsAuth()) return ExitInfo(ExitCode::Ok);
            // The settings hold only the key; the password is read from the credential store now.
            std::string password;
            bool found = false;
            const auto keyChain = KeyChainManager::instance();
            // A missing password is logged, and the credentials are then set with an empty
            // password.
            if (!keyChain || !keyChain->readDataFromKeystore(config.token(), password, found) || !found)
                LOG_WARN(_logger, "Proxy password not found in the credential store");
            session.setProxyCredentials(config.user(), password);
            return ExitInfo(ExitCode::Ok);
        }
        case ProxyType::System: {
            SystemProxy systemProxy;
            // When the system names no proxy for this host, the session stays direct.
            if (!SystemProxy::forHost(uri.getHost(), systemProxy)) return ExitInfo(ExitCode::Ok);
            session.setProxy(systemProxy.host, systemProxy.port);
            if (!systemProxy.user.empty()) session.setProxyCredentials(systemProxy.user, systemProxy.password);
            return ExitInfo(ExitCode::Ok);
        }
        case ProxyType::Socks5:
            LOG_WARN(_logger, "SOCKS5 proxies are not supported: choose an HTTP proxy, the system proxy or none");
            // No trial could succeed with the same setting, so none is repeated.
            _trials = 0;
            return ExitInfo(ExitCode::NetworkError, ExitCause::Unknown);
    }
    return ExitInfo(ExitCode::Ok);
}

void AbstractNetworkJob::setAbortableSocket(int fd) {
    const std::scoped_lock lock(_abortMutex);
    _abortableSocket = fd;
}

void AbstractNetworkJob::clearSession() {
    setAbortableSocket(-1);
    // Closing the session can throw; the exception is logged here so that the destructor never
    // throws.
    try {
        _session.reset();
    } catch (const std::exception &e) {
        LOG_DEBUG(_logger, "Error in clearSession " << jobId() << " : " << exceptionText(e));
    }
}

void AbstractNetworkJob::abortSession() {
    {
        // Only the socket is shut down here: the job's thread owns the session and notices the failure.
        const std::scoped_lock lock(_abortMutex);
        // shutdown, not close: the session still owns the descriptor, and the mutex keeps it from
        // being unpublished or closed during the call.
        if (_abortableSocket >= 0) ::shutdown(_abortableSocket, SHUT_RDWR);
    }
    // Wakes a pause in waitUnlessAborted so that it ends at once.
    _abortCondition.notify_all();
}

bool AbstractNetworkJob::waitUnlessAborted(std::chrono::milliseconds duration) {
    std::unique_lock lock(_abortMutex);
    // wait_for returns the predicate's value. An abort that came before the wait returns false at
    // once, without sleeping.
    return !_abortCondition.wait_for(lock, duration, [this] { return isAborted(); });
}

ExitInfo AbstractNetworkJob::sendRequest(const Poco::URI &uri, bool withAuthorization) {
    std::string target = uri.getPathAndQuery();
    // An address with no path and no query still needs a target, so "/" is used.
    if (target.empty()) target = "/";
    LOG_DEBUG(_logger, "Sending " << _httpMethod << " request " << jobId() << " : "
                                  << loggedUrl(uri.getScheme() + "://" + uri.getAuthority() + uri.getPath()));

    Poco::Net::HTTPRequest request(_httpMethod, target, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("User-Agent", CommonUtility::userAgentString());
    const std::string contentType = getContentType();
    const std::string acceptType = getAcceptType();
    if (!contentType.empty()) request.setContentType(contentType);
    request.add("Accept", acceptType);
    request.add("X-Request-ID", _requestId);
    for (const auto &[key, value] : _rawHeaders) {
        // A request sent without authorization drops the raw Authorization header and keeps all
        // the others.
        if (!withAuthorization && key == "Authorization") continue;
        request.add(key, value);
    }
    const uint64_t bodyLength = _bodyStream ? _bodyStreamLength : _data.size();
    // An empty body gets no Content-Length header.
    if (bodyLength != 0) request.setContentLength64(static_cast<Poco::Int64>(bodyLength));
    logRequestInfo(contentType, acceptType);

    std::ostream *stream = nullptr;
    // Cleared before the connection is made, so that describeFailure sees only a refusal from this
    // request's handshake.
    lastCertificateFailure.clear();
    try {
        stream = &_session->sendRequest(request);
        // The socket can be published only after sendRequest has connected. An abort before this
        // point could not shut it down, hence the isAborted check that follows.
        setAbortableSocket(_session->socket().impl()->sockfd());
    } catch (const std::exception &e) {
        return processSocketError("sendRequest exception", e);
    }
    if (isAborted()) return canceled(); // an abort that came before the socket was published
    if (ioOrLogicalErrorOccurred(*stream)) return processSocketError("invalid send stream");
    try {
        return sendBody(*stream);
    } catch (const std::exception &e) {
        return processSocketError("send data exception", e);
    }
}

ExitInfo AbstractNetworkJob::sendBody(std::ostream &stream) {
    if (!_bodyStream) {
        // The offset steps by the piece size. The last piece is whatever remains, so an empty
        // _data sends nothing.
        for (std::size_t offset = 0; offset < _data.size(); offset += bodyPieceSize) {
            const std::size_t size = std::min(bodyPieceSize, _data.size() - offset);
            if (const ExitInfo result = sendBodyPiece(stream, _data.data() + offset, size); !result) return result;
        }
        return ExitInfo(ExitCode::Ok);
    }
    std::vector<char> buffer(streamedPieceSize);
    for (uint64_t sent = 0; sent < _bodyStreamLength;) {
        // For a 100000-byte stream, the reads ask for 65536 bytes and then 34464.
        const auto wanted = static_cast<std::streamsize>(std::min<uint64_t>(buffer.size(), _bodyStreamLength - sent));
        _bodyStream->read(buffer.data(), wanted);
        // A short read ends the run as a file access error, not as a network error.
        if (_bodyStream->gcount() != wanted) {
            // The file shrank or cannot be read: the request cannot carry its announced length.
            LOG_WARN(_logger, "Request " << jobId() << ": the body could not be read to its length");
            return ExitInfo(ExitCode::SystemError, ExitCause::FileAccessError);
        }
        if (const ExitInfo result = sendBodyPiece(stream, buffer.data(), static_cast<std::size_t>(wanted)); !result)
            return result;
        sent += static_cast<uint64_t>(wanted);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo AbstractNetworkJob::sendBodyPiece(std::ostream &stream, const char *data, std::size_t size) {
    if (isAborted()) {
        LOG_DEBUG(_logger, "Request " << jobId() << ": aborting HTTPS session");
        return canceled();
    }
    stream.write(data, static_cast<std::streamsize>(size));
    if (ioOrLogicalErrorOccurred(stream)) return processSocketError("stream write error");
    // Progress is added only when getProgress() is not negative.
    if (getProgress() >= 0) addProgress(static_cast<int64_t>(size));
    return ExitInfo(ExitCode::Ok);
}

ExitInfo AbstractNetworkJob::receiveResponseFromSession(std::istream *&body) {
    try {
        // Fills _resHttp with the reply's head; the body is read later through the returned
        // stream.
        body = &_session->receiveResponse(_resHttp);
    } catch (const std::exception &e) {
        return processSocketError("receiveResponse exception", e);
    }
    if (ioOrLogicalErrorOccurred(*body)) return processSocketError("invalid receive stream");
    return ExitInfo(ExitCode::Ok);
}

ExitInfo AbstractNetworkJob::processSocketError(const std::string &msg, int errorCode, const std::string &errorText) {
    // An abort takes precedence over any error text, so the caller sees OperationCanceled.
    if (isAborted()) return canceled();
    std::string text = msg;
    // For example, "stream write error" for job 12 with code 104 reads "stream write error - job
    // 12 : (104) : " followed by the system text.
    if (jobId() != 0) text += " - job " + std::to_string(jobId());
    if (errorCode != 0) text += " : (" + std::to_string(errorCode) + ")";
    if (!errorText.empty()) text += " : " + errorText;
    LOG_WARN(_logger, text);
    if (errorCode == EBADF) {
        LOG_WARN(_logger, "Sockets defuncted by kernel");
        return ExitInfo(ExitCode::NetworkError, ExitCause::SocketsDefuncted);
    }
    return ExitInfo(ExitCode::NetworkError, ExitCause::Unknown);
}

void AbstractNetworkJob::describeFailure(const std::exception &e) {
    // A handshake the chain check refused; the host name check comes after it, in the library.
    if (dynamic_cast<const Poco::Net::SSLException *>(&e)) {
        if (!lastCertificateFailure.empty()) {
            _error = BackError("certificate_refused", "the certificate of " + _peer + " was refused: " + lastCertificateFailure,
                               "", "");
        } else if (dynamic_cast<const Poco::Net::CertificateValidationException *>(&e)) {
            _error = BackError("certificate_refused",
                               "the certificate of " + _peer + " was refused: it is not made out for " + _peer, "", "");
        }
        return;
    }
    if (dynamic_cast<const Poco::TimeoutException *>(&e)) {
        // With no custom time-out this reports 60 s.
        const auto seconds = _customTimeout != 0 ? _customTimeout : defaultTransferTimeout.totalSeconds();
        _error = BackError("no_answer", "no answer from " + _peer + " within " + std::to_string(seconds) + " s", "", "");
        // For a caller that waits on the reply, no further trial is made.
        if (!_retryWithoutAnswer) _trials = 0;
    }
}

ExitInfo AbstractNetworkJob::processSocketError(const std::string &msg, const std::exception &e) {
    // Skipped after an abort, so that the shutdown is not described as a refused certificate or a
    // time-out.
    if (!isAborted()) describeFailure(e);
    if (const auto *pocoException = dynamic_cast<const Poco::Exception *>(&e))
        return processSocketError(msg, pocoException->code(), pocoException->displayText());
    return processSocketError(msg, 0, e.what());
}

ExitInfo AbstractNetworkJob::processSocketError(const std::string &msg) {
    int errorCode = 0;
    try {
        // Reads the socket's pending error. A socket that is already closed can throw, in which
        // case no code is given.
        if (_session) errorCode = _session->socket().impl()->socketError();
    } catch (const std::exception &) {
        errorCode = 0;
    }
    return processSocketError(msg, errorCode, errorCode != 0 ? Poco::Error::getMessage(errorCode) : std::string());
}

bool AbstractNetworkJob::ioOrLogicalErrorOccurred(std::ios &stream) const {
    // A stream that failed only because it reached its end is not treated as an error.
    const bool error = (stream.fail() || stream.bad()) && !stream.eof();
    if (error)
        LOG_DEBUG(_logger, "sendRequest failed for job " << jobId() << " - stream fail=" << (stream.fail() ? "true" : "false")
                                                         << " - stream bad=" << (stream.bad() ? "true" : "false")
                                                         << " - stream eof=" << (stream.eof() ? "true" : "false"));
    return error;
}

void AbstractNetworkJob::logRequestInfo(const std::string &contentType, const std::string &acceptType) const {
    // Without extended logging, only the request id is logged, which still lets a reply be matched
    // to its request on the server side.
    if (!isExtendedLog()) {
        LOG_DEBUG(_logger, "X-Request-ID: " << _requestId);
        return;
    }
    LOG_DEBUG(_logger, "*** Request headers: ***");
    LOG_DEBUG(_logger, "User-Agent: " << CommonUtility::userAgentString());
    LOG_DEBUG(_logger, "Content-Type: " << contentType);
    LOG_DEBUG(_logger, "Accept: " << acceptType);
    LOG_DEBUG(_logger, "X-Request-ID: " << _requestId);
    for (const auto &[key, value] : _rawHeaders) {
        if (key == "Authorization") continue; // the bearer token never reaches the log
        LOG_DEBUG(_logger, key << ": " << value);
    }
    if (_bodyStream) LOG_DEBUG(_logger, "Content-Length: " << _bodyStreamLength);
    if (_data.empty()) return;
    LOG_DEBUG(_logger, "Content-Length: " << _data.size());
    // Only a JSON body is logged, and only after LogRedaction.
    if (contentType == "application/json") {
        LOG_DEBUG(_logger, "*** Body: ***");
        LOG_DEBUG(_logger, LogRedaction::body(_data));
    }
}

void AbstractNetworkJob::logReplyInfo() const {
    // Before any reply, the head is empty and nothing is logged.
    if (!isExtendedLog() || _resHttp.empty()) return;
    LOG_DEBUG(_logger, "*** Reply headers: ***");
    for (const auto &[name, value] : _resHttp) LOG_DEBUG(_logger, name << ": " << value);
}

} // namespace ZYN
