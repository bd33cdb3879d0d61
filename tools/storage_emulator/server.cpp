/*
 * Runs the emulator's HTTP or HTTPS server on Poco. For each request of a connection, serve()
 * turns Poco's request into a Request via read() and passes it to Emulator::handle. handle matches
 * it against the routes registered in the constructor, may inject a configured fault,
 * authenticates, runs the handler, and send() writes the resulting Reply. Each handled request is
 * noted in a bounded, mutex-guarded log that records() and clearRecords() read and reset. start()
 * binds the socket and fixes the port used by baseUrl(). stop() first wakes the store's waiters,
 * then stops and joins the server threads.
 */
#include "server.h"
#include "connection.h"
#include "routes.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

namespace ZYN::emulator {

namespace {

// A body whose declared Content-Length exceeds 210 × 1024 × 1024 bytes is refused with 413 before
// it is read. The sink and raw-body paths are exempt.
constexpr size_t maxBodySize = 210u * 1024 * 1024;
// Once more than this many records are held, note() drops the oldest.
constexpr size_t recordsKept = 5000;

// Header names are stored in lowercase, so Request::header must be given lowercase names. The
// unsigned char cast keeps tolower defined for bytes above 127.
std::string lower(std::string text) {
    for (auto &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The kind "not_renew" gives only that reason. Any other kind k gives reason "technical" plus
// maintenance_types [{"code": k}].
Poco::JSON::Object::Ptr maintenanceData(const std::string &kind) {
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    if (kind == "not_renew") {
        data->set("maintenance_reason", "not_renew");
        return data;
    }
    data->set("maintenance_reason", "technical");
    Poco::JSON::Array::Ptr types = new Poco::JSON::Array;
    Poco::JSON::Object::Ptr type = new Poco::JSON::Object;
    type->set("code", kind);
    types->add(type);
    data->set("maintenance_types", types);
    return data;
}

// The order of the branches matters. A maintenance rule for "product" or "drive" becomes an error
// reply, other maintenance kinds become a success body with maintenance data, and an unknown kind
// becomes an error built from the rule's own fields. "drop" makes serve close the connection
// without an answer.
Reply faultReply(const FaultRule &rule) {
    Reply reply;
    if (rule.kind == "drop") {
        reply.drop = true;
    } else if (rule.kind == "expired_token") {
        reply = errorReply({401, "not_authorized", "The access token has expired"});
    } else if (rule.kind == "rate_limit") {
        reply = errorReply({429, rule.code.empty() ? "too_many_requests" : rule.code, "Too many requests"});
        reply.headers.emplace_back("Retry-After", std::to_string(rule.retryAfter));
    } else if (rule.kind == "maintenance" && (rule.maintenance == "product" || rule.maintenance == "drive")) {
        const std::string code = rule.maintenance == "product" ? "product_maintenance" : "drive_is_in_maintenance_error";
        reply = errorReply({rule.status ? rule.status : 400, code, "In maintenance", "Drive", rule.reason});
    } else if (rule.kind == "redirect") {
        reply.status = rule.status ? rule.status : 302;
        reply.headers.emplace_back("Location", rule.location);
    } else if (rule.kind == "maintenance") {
        reply = success(maintenanceData(rule.maintenance));
    } else {
        reply = errorReply({rule.status, rule.code, rule.description, rule.model, rule.reason});
    }
    return reply;
}

// Benchmarks post bodies of any size to this path, to compare a client with curl: the body is read in
// pieces and never held; the request then carries {"size","hash"} of what arrived as its body.
constexpr char sinkPath[] = "/bench/sink";

// The body is read in 1 MiB pieces. gcount is taken after each read, so the final short read that
// ends the loop is still counted and hashed. bad() tells a broken stream from a normal end.
ApiResult<void> drainIntoSummary(std::istream &body, Request &request) {
    XXH3_state_t *state = XXH3_createState();
    (void)XXH3_64bits_reset(state);
    std::vector<char> piece(1 << 20);
    int64_t size = 0;
    while (body) {
        body.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        size += body.gcount();
        (void)XXH3_64bits_update(state, piece.data(), static_cast<size_t>(body.gcount()));
    }
    const XXH64_hash_t hash = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    if (body.bad()) return ApiError{408, "request_timeout", "The request body stopped arriving"};
    // 16 hex digits plus the terminating NUL; %016llx pads with zeros to a fixed width.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    request.body = "{\"size\":" + std::to_string(size) + ",\"hash\":\"xxh3:" + text + "\"}";
    return {};
}

// PUT /admin/items/{id}/raw: the content of a file as raw bytes, past the body limit.
bool takesRawBody(const Request &request) {
    // This tests the decoded segments, as in "PUT /admin/items/7/raw".
    const auto &segments = request.segments;
    return request.method == "PUT" && segments.size() == 4 && segments[0] == "admin" && segments[1] == "items" &&
           segments[3] == "raw";
}

// Refuses a body that cannot be read whole, after which the connection cannot carry another request.
// Poco throws on a head or a stream it cannot read; serve() catches that.
ApiResult<void> read(Poco::Net::HTTPServerRequest &req, Request &request) {
    request.method = req.getMethod();
    const std::string &uri = req.getURI();
    // Only the first '?' splits the path from the query.
    const size_t q = uri.find('?');
    const std::string rawPath = uri.substr(0, q);
    // Decoding each segment after the split keeps an encoded slash inside its own segment, while
    // path holds the whole decoded path.
    for (const auto &seg : splitPath(rawPath)) {
        std::string decoded;
        Poco::URI::decode(seg, decoded);
        request.segments.push_back(decoded);
    }
    Poco::URI::decode(rawPath, request.path);
    if (q != std::string::npos) request.query = parseForm(std::string_view(uri).substr(q + 1));
    // A header name that repeats keeps the last value seen.
    for (const auto &[name, value] : req) request.headers[lower(name)] = value;
    // The sink test comes before the size limit, so a sink body of any size passes.
    if (request.path == sinkPath && request.method == "POST") return drainIntoSummary(req.stream(), request);
    if (takesRawBody(request)) {
        // Any size: the route writes the bytes to disk as they come (after the secret is checked).
        request.bodyStream = &req.stream();
        // -1 means no Content-Length was given, for example with a chunked body.
        request.bodyLength = req.hasContentLength() ? req.getContentLength64() : -1;
        return {};
    }
    // Only a declared length can be checked before reading.
    if (req.hasContentLength() && static_cast<size_t>(req.getContentLength64()) > maxBodySize) {
        return ApiError{413, "limit_exceeded_error", "The request body is too large"};
    }
    // With neither a length nor chunked encoding there is no body, and request.body stays empty.
    if (!req.hasContentLength() && !req.getChunkedTransferEncoding()) return {};
    // The stream turns a read that timed out (the session's time-out) into a short, bad stream.
    std::istream &body = req.stream();
    Poco::StreamCopier::copyToString(body, request.body);
    // Fewer bytes than declared means the read stopped early, which is reported as 408.
    if (body.bad() || (req.hasContentLength() && request.body.size() != static_cast<size_t>(req.getContentLength64()))) {
        return ApiError{408, "request_timeout", "The request body stopped arriving"};
    }
    return {};
}

void send(const Request &request, const Reply &reply, Poco::Net::HTTPServerResponse &resp) {
    resp.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
    if (!reply.contentType.empty()) resp.setContentType(reply.contentType);
    for (const auto &[name, value] : reply.headers) resp.set(name, value);
    // A file reply is streamed in 64 KiB pieces; a HEAD request gets the headers, including the
    // length, but no body.
    if (reply.file) {
        resp.setContentLength64(reply.fileSize);
        std::ostream &out = resp.send();
        if (request.method != "HEAD") Poco::StreamCopier::copyStream(*reply.file, out, 1 << 16);
        return;
    }
    resp.setContentLength64(static_cast<Poco::Int64>(reply.body.size()));
    if (request.method == "HEAD")
        resp.send();
    else
        resp.sendBuffer(reply.body.data(), reply.body.size());
}

// One request of a connection; false to cut the connection without an answer.
bool serve(Emulator &emulator, Poco::Net::HTTPServerRequest &req, Poco::Net::HTTPServerResponse &resp) {
    // whole stays false after a read error, after an exception, and for raw-body routes, so all of
    // these close the connection once answered.
    Request request;
    Reply reply;
    bool whole = false;
    try {
        if (const auto readWhole = read(req, request); !readWhole.ok()) {
            reply = errorReply(readWhole.error());
        } else {
            reply = emulator.handle(request);
            // A raw body refused before it was read (a wrong secret, say) leaves the connection unusable.
            whole = !request.bodyStream;
        }
    } catch (const std::exception &) {
        reply = errorReply({400, "bad_request", "The request could not be read"});
    }
    // Returning false here sends nothing at all.
    if (reply.drop) return false;
    // Keep-alive is kept only when the body was consumed and the request was handled normally.
    if (!whole) resp.setKeepAlive(false);
    send(request, reply, resp);
    return true;
}

} // namespace

// Takes a lowercase name; a missing header gives an empty string.
std::string Request::header(const std::string &lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

std::string Request::capture(const std::string &name) const {
    const auto it = captures.find(name);
    return it == captures.end() ? std::string() : it->second;
}

// An absent or unparsable capture falls back to 0.
int64_t Request::id(const std::string &name) const {
    return toInt(capture(name), 0);
}

Reply jsonReply(const Poco::Dynamic::Var &value, int status) {
    Reply reply;
    reply.status = status;
    reply.body = toJson(value);
    return reply;
}

// Every success has the shape {"result":"success","data":…}.
Reply success(const Poco::Dynamic::Var &data) {
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
    body->set("result", "success");
    body->set("data", data);
    return jsonReply(body);
}

Reply errorReply(const ApiError &error) {
    return jsonReply(errorBody(error), error.status);
}

Route makeRoute(std::string name, std::string method, const std::string &pattern, Auth auth,
                std::function<Reply(Request &)> handler, Body body) {
    // The pattern is split into segments once, here. The json flag is true only for Body::Json.
    return Route{std::move(name), std::move(method), splitPath(pattern), auth, std::move(handler), body == Body::Json};
}

Emulator::Emulator(Options options) : _options(std::move(options)) {
    // The storage secret is created only when the state has none, so it survives restarts on the
    // same stateDir.
    _store = std::make_unique<Store>(_options.stateDir);
    if (_store->setting("storage_secret").empty()) _store->setSetting("storage_secret", randomToken());
    addAuthRoutes(*this);
    addAccountRoutes(*this);
    addListingRoutes(*this);
    addUploadRoutes(*this);
    addFileRoutes(*this);
    addAdminRoutes(*this);
    // match() takes the first route that fits, so the order of registration above decides between
    // overlapping patterns.
    std::map<std::string, bool> jsonByRoute;
    for (const auto &route : _routes)
        if (route.auth != Auth::Admin) jsonByRoute[route.name] = route.json; // faults never touch admin calls
    _faults.setRoutes(std::move(jsonByRoute));
}

Emulator::~Emulator() {
    stop();
}

void Emulator::add(Route route) {
    _routes.push_back(std::move(route));
}

std::string Emulator::baseUrl() const {
    // start() sets _port from the bound socket, so a configured port of 0 yields the port the
    // system actually chose.
    return std::string(_options.plainHttp ? "http" : "https") + "://" + _options.host + ":" + std::to_string(_port);
}

void Emulator::start() {
    Poco::Net::initializeSSL();
    Poco::Net::SocketAddress address(_options.host, static_cast<Poco::UInt16>(_options.port));
    Poco::Net::ServerSocket socket;
    if (_options.plainHttp) {
        // Both sockets use a listen backlog of 128.
        socket = Poco::Net::ServerSocket(address, 128);
    } else {
        // The context does not ask clients for certificates and requires TLS 1.2 or later.
        Poco::Net::Context::Ptr context =
                new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, _options.keyFile, _options.certFile, "",
                                       Poco::Net::Context::VERIFY_NONE, 9, false, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
        context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
        socket = Poco::Net::SecureServerSocket(address, 128, context);
    }
    _port = socket.address().port();
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(_options.threads);
    params->setMaxQueued(1000);
    params->setKeepAlive(true);
    // This time-out is what turns a stalled body read into the short stream that read() reports as
    // 408.
    params->setTimeout(Poco::Timespan(_options.readTimeoutSeconds, 0));
    Poco::SharedPtr<ConnectionFactory> connections(
            new ConnectionFactory(params, [this](auto &req, auto &resp) { return serve(*this, req, resp); }));
    // The server owns the factory through the SharedPtr; the raw pointer is kept only so that
    // stop() can call abortAll.
    _connections = connections.get();
    // The pool keeps at least 4 threads, grows to threads + 4, and idles threads out after 60
    // seconds.
    _pool = std::make_unique<Poco::ThreadPool>(4, _options.threads + 4, 60);
    _server = std::make_unique<Poco::Net::TCPServer>(connections, *_pool, socket, params);
    _server->start();
}

void Emulator::stop() {
    // A second call returns here, because the first has reset _server.
    if (!_server) return;
    _store->wakeAll(); // long polls answer at once instead of holding the shutdown
    _server->stop();
    // This cuts connections still open after the server stops accepting, so that joinAll below
    // does not wait on them.
    _connections->abortAll();
    _server.reset();
    _connections = nullptr;
    _pool->joinAll();
}

// A leading "api" segment is ignored. For example, "/api/2/drive/15/upload" matches
// "#v/drive/#drive/upload" with v=2 and drive=15. A ":" segment captures anything, while a "#"
// segment captures only decimal text. pathKnown turns true when any pattern fits whatever the
// method, which lets handle answer 405 rather than 404.
const Route *Emulator::match(Request &request, bool &pathKnown) const {
    std::vector<std::string> segs = request.segments;
    if (!segs.empty() && segs.front() == "api") segs.erase(segs.begin());
    pathKnown = false;
    for (const auto &route : _routes) {
        if (route.pattern.size() != segs.size()) continue;
        std::map<std::string, std::string> captures;
        bool ok = true;
        for (size_t i = 0; ok && i < segs.size(); ++i) {
            const std::string &p = route.pattern[i];
            if (p[0] == ':')
                captures[p.substr(1)] = segs[i];
            else if (p[0] == '#' && isDecimal(segs[i]))
                captures[p.substr(1)] = segs[i];
            else
                ok = p == segs[i];
        }
        if (!ok) continue;
        pathKnown = true;
        const bool methodOk = route.method == request.method ||
                              (route.method == "GET|HEAD" && (request.method == "GET" || request.method == "HEAD"));
        if (!methodOk) continue;
        // Captures are kept only for the route that is returned.
        request.captures = std::move(captures);
        return &route;
    }
    return nullptr;
}

ApiResult<void> Emulator::authenticate(const Route &route, Request &request) {
    switch (route.auth) {
        case Auth::None:
            return {};
        case Auth::Admin: {
            const std::string given = request.header("x-admin-secret");
            // An empty configured admin secret refuses every admin call.
            if (_options.adminSecret.empty() || !constantTimeEqual(given, _options.adminSecret)) {
                return ApiError{401, "not_authorized", "The admin secret is missing or wrong"};
            }
            return {};
        }
        case Auth::User:
            break;
    }
    const std::string header = request.header("authorization");
    if (!header.starts_with("Bearer ")) return ApiError{401, "not_authorized", "No access token was given"};
    bool expired = false;
    // accessUser reports through expired whether an unknown token had expired, which picks the
    // message.
    const auto user = _store->accessUser(header.substr(7), expired);
    if (!user) return ApiError{401, "not_authorized", expired ? "The access token has expired" : "Unknown access token"};
    request.userId = *user;
    // The drive is checked only when the path names a non-zero drive.
    if (request.captures.count("drive") && request.id("drive") != 0) {
        if (const auto drive = requireDrive(*_store, request); !drive.ok()) return drive.error();
    }
    return {};
}

Reply Emulator::run(const Route &route, Request &request, std::string &faultKind) {
    // Faults apply before authentication, so they hit unauthenticated calls too. Admin routes
    // never get faults. Latency may be followed by a terminal fault, and faultKind then holds the
    // terminal kind.
    if (route.auth != Auth::Admin) {
        const auto decision = _faults.decide(route.name, request.method, route.json);
        if (decision.latencyMs > 0) {
            faultKind = "latency";
            std::this_thread::sleep_for(std::chrono::milliseconds(decision.latencyMs));
        }
        if (decision.terminal) {
            faultKind = decision.terminal->kind;
            return faultReply(*decision.terminal);
        }
    }
    // API errors come back as replies; what throws is an internal fault (the database, the disk, Poco).
    try {
        if (const auto allowed = authenticate(route, request); !allowed.ok()) return errorReply(allowed.error());
        return route.handler(request);
    } catch (const std::exception &e) {
        // The details may name files of the server: they go to its log, not to the client.
        std::cerr << "internal error on " << route.name << ": " << e.what() << std::endl;
        return errorReply({500, "internal_error", "Internal error"});
    }
}

Reply Emulator::handle(Request &request) {
    const auto started = std::chrono::steady_clock::now();
    bool pathKnown = false;
    const Route *route = match(request, pathKnown);
    Reply reply;
    std::string faultKind;
    // A path that fits some route with another method gives 405; a path that fits none gives 404.
    if (!route && pathKnown)
        reply = errorReply({405, "method_not_allowed", "Method not allowed"});
    else if (!route)
        reply = errorReply({404, "route_not_found", "No such route: " + request.path});
    else
        reply = run(*route, request, faultKind);
    RequestRecord record;
    record.route = route ? route->name : "";
    record.method = request.method;
    record.path = request.path;
    if (route)
        for (size_t i = 0; i < route->pattern.size(); ++i) // session tokens are secrets too
            if (route->pattern[i] == ":token") record.path = "/…/upload/session/***";
    // A dropped request is logged with status 0.
    record.status = reply.drop ? 0 : reply.status;
    record.millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    record.fault = faultKind;
    note(record);
    return reply;
}

void Emulator::note(const RequestRecord &record) {
    std::lock_guard lock(_logMutex);
    RequestRecord copy = record;
    // seq is assigned under the lock, so it grows in the order records enter the log.
    copy.seq = _nextRecord++;
    if (_options.verbose)
        std::cerr << copy.method << " " << copy.path << " [" << copy.route << "] " << copy.status << " " << copy.millis << "ms"
                  << (copy.fault.empty() ? "" : " fault=" + copy.fault) << std::endl;
    _records.push_back(std::move(copy));
    if (_records.size() > recordsKept) _records.pop_front();
}

// An empty route returns every record; the list is copied under the lock.
std::vector<RequestRecord> Emulator::records(const std::string &route) {
    std::lock_guard lock(_logMutex);
    std::vector<RequestRecord> list;
    for (const auto &r : _records)
        if (route.empty() || r.route == route) list.push_back(r);
    return list;
}

void Emulator::clearRecords() {
    std::lock_guard lock(_logMutex);
    // _nextRecord is not reset, so seq keeps growing after a clear.
    _records.clear();
}

} // namespace ZYN::emulator
