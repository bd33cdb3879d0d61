// Sign-in: the token endpoint, the browser authorisation page, and the calls that need no token.
#include "routes.h"

#include <Poco/JSON/Parser.h>

#include <regex>
#include <set>

namespace ZYN::emulator {

namespace {

// Serves the sign-in side of the emulator: an OAuth-style token endpoint, a browser login form
// that hands out authorisation codes, and a few reads that need no token (application versions,
// avatars, downloads). The browser flow has two steps. First authorize shows the form. Then the
// posted credentials are checked, a code tied to the PKCE challenge, the client and
// desktopRedirect is stored, and a 302 sends it to that address. The client then trades the code
// at token, where codeGrant checks client, redirect and verifier against it. Every handler reaches
// the Store through the Emulator that addAuthRoutes captures by reference, so the Emulator must
// outlive its routes.
constexpr const char *desktopRedirect = "zyndro://auth-desktop";

// Builds an OAuth-style error body. reason is added only when non-empty, which lets refreshGrant
// mark a revoked refresh token apart from an unknown one.
Reply oauthError(int status, const std::string &error, const std::string &description, const std::string &reason = {}) {
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
    body->set("error", error);
    body->set("error_description", description);
    if (!reason.empty()) body->set("reason", reason);
    return jsonReply(body, status);
}

// Every successful grant answers in this one shape. token_type and scope are fixed, and expires_in
// is whatever lifetime the Store put into tokens.
Reply tokenReply(const Tokens &tokens) {
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
    body->set("access_token", tokens.access);
    body->set("refresh_token", tokens.refresh);
    body->set("token_type", "Bearer");
    body->set("expires_in", tokens.expiresIn);
    body->set("user_id", tokens.userId);
    body->set("scope", "default");
    return jsonReply(body);
}

// The pattern accepts only an upper-case UUID, so lower-case hex fails. When the client_id setting
// is non-empty the id must also equal it exactly, so an empty setting admits any well-formed UUID.
bool validClientId(Store &store, const std::string &id) {
    static const std::regex uuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    const std::string fixed = store.setting("client_id");
    return std::regex_match(id, uuid) && (fixed.empty() || fixed == id);
}

// PKCE check. The verifier must be 43 to 128 characters before anything is compared. With method
// plain it is compared directly with the stored challenge. Any other stored method is treated as
// S256: the verifier is hashed with SHA-256 and base64url-encoded without padding. Both paths
// compare with constantTimeEqual.
bool verifierMatches(const AuthCode &code, const std::string &verifier) {
    if (verifier.size() < 43 || verifier.size() > 128) return false;
    if (code.method == "plain") return constantTimeEqual(verifier, code.challenge);
    return constantTimeEqual(base64UrlNoPad(sha256Raw(verifier)), code.challenge);
}

// Read on every grant, so a changed access_token_lifetime setting applies to the next token
// issued. 7200 is what toInt is given as its fallback.
int64_t tokenLifetime(Store &store) {
    return toInt(store.setting("access_token_lifetime"), 7200);
}

// The code is looked up through consumeAuthCode before the client, redirect and verifier checks.
// Whatever that call does to the stored code therefore happens even when a later check rejects the
// request.
Reply codeGrant(Store &store, const Params &form, const std::string &clientId) {
    const auto code = store.consumeAuthCode(paramOf(form, "code"));
    if (!code) return oauthError(400, "invalid_grant", "Unknown, used or expired authorisation code");
    // The redirect_uri in the token request must repeat the one stored with the code, which
    // authorize always sets to desktopRedirect.
    if (code->clientId != clientId || code->redirectUri != paramOf(form, "redirect_uri"))
        return oauthError(400, "invalid_grant", "The client or redirect address does not match the code");
    if (!verifierMatches(*code, paramOf(form, "code_verifier")))
        return oauthError(400, "invalid_grant", "The code verifier does not match the challenge");
    return tokenReply(store.issueTokens(code->userId, tokenLifetime(store)));
}

// store.refresh reports revocation through the out flag. The flag is checked before the empty
// result so that a revoked token gets its own reason and not the plain unknown-token error.
Reply refreshGrant(Store &store, const Params &form) {
    bool revoked = false;
    const auto tokens = store.refresh(paramOf(form, "refresh_token"), revoked);
    if (revoked) return oauthError(400, "invalid_grant", "The refresh token was revoked", "refresh_token_revoked");
    if (!tokens) return oauthError(400, "invalid_grant", "Unknown refresh token");
    return tokenReply(*tokens);
}

// Password grant. It passes true to checkPassword, where the browser form passes false, and its
// error speaks of an application password.
Reply passwordGrant(Store &store, const Params &form) {
    const auto user = store.checkPassword(paramOf(form, "username"), paramOf(form, "password"), true);
    if (!user) return oauthError(400, "invalid_grant", "Wrong user name or application password");
    return tokenReply(store.issueTokens(*user, tokenLifetime(store)));
}

// The client id is checked first for every grant type, so a bad client gets 401 invalid_client
// even when grant_type is missing or unknown. Dispatch matches grant_type exactly, and anything
// else is 400 unsupported_grant_type.
Reply token(Emulator &emulator, Request &request) {
    const Params form = parseForm(request.body);
    const std::string clientId = paramOf(form, "client_id");
    if (!validClientId(emulator.store(), clientId)) return oauthError(401, "invalid_client", "Unknown client");
    const std::string grant = paramOf(form, "grant_type");
    if (grant == "authorization_code") return codeGrant(emulator.store(), form, clientId);
    if (grant == "refresh_token") return refreshGrant(emulator.store(), form);
    if (grant == "password") return passwordGrant(emulator.store(), form);
    return oauthError(400, "unsupported_grant_type", "Unsupported grant type");
}

// Escapes the four characters that can end element text or a double-quoted attribute. Single
// quotes pass through, and loginPage quotes every attribute with double quotes.
std::string htmlEscape(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Writes the six authorisation parameters back as hidden fields, so the posted form carries them
// to authorize, which validates them again. The form posts to the relative address authorize,
// login_hint prefills the email box, and every echoed value goes through htmlEscape.
Reply loginPage(const Params &params, const std::string &message, int status) {
    std::string hidden;
    for (const char *key : {"response_type", "client_id", "redirect_uri", "code_challenge", "code_challenge_method", "state"})
        hidden += "<input type=\"hidden\" name=\"" + std::string(key) + "\" value=\"" + htmlEscape(paramOf(params, key)) + "\">";
    Reply reply;
    reply.status = status;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = "<!doctype html><html><head><title>Zyndro sign-in (emulator)</title></head><body>"
                 "<h1>Sign in</h1><p>" +
                 htmlEscape(message) + "</p><form method=\"post\" action=\"authorize\">" + hidden +
                 "<label>Email <input name=\"email\" value=\"" + htmlEscape(paramOf(params, "login_hint")) +
                 "\"></label>"
                 "<label>Password <input type=\"password\" name=\"password\"></label>"
                 "<button type=\"submit\">Sign in</button></form></body></html>";
    return reply;
}

Reply authorize(Emulator &emulator, const Params &params) {
    // When code_challenge_method is absent it is taken as S256.
    const std::string method = paramOf(params, "code_challenge_method", "S256");
    // Only the fixed desktopRedirect is accepted, and a challenge is required. Any failure shows
    // the form again with 400 and never redirects.
    if (paramOf(params, "redirect_uri") != desktopRedirect || paramOf(params, "code_challenge").empty() ||
        (method != "S256" && method != "plain") || !validClientId(emulator.store(), paramOf(params, "client_id")))
        return loginPage(params, "Invalid authorisation request", 400);
    // No email field means a first visit, so an empty form is shown. The POST route merges query
    // and form fields, so on submit the email comes from the body.
    if (!hasParam(params, "email")) return loginPage(params, "", 200);
    const auto user = emulator.store().checkPassword(paramOf(params, "email"), paramOf(params, "password"), false);
    if (!user) return loginPage(params, "Wrong email or password", 401);
    // The code is bound to user, challenge, method, client and redirect address, and codeGrant
    // checks each of them later.
    const std::string code = emulator.store().createAuthCode(
            AuthCode{*user, paramOf(params, "code_challenge"), method, paramOf(params, "client_id"), desktopRedirect});
    Reply reply;
    reply.status = 302;
    reply.contentType = "text/plain";
    // Both values are URL-encoded. state is always appended, even when empty, giving for example
    // ?code=abc&state=.
    reply.headers.emplace_back("Location", std::string(desktopRedirect) + "?code=" + urlEncode(code) +
                                                   "&state=" + urlEncode(paramOf(params, "state")));
    return reply;
}

// Used for the version check when the app_versions setting is empty. It describes one production
// release whose download link points at this emulator's own downloads route, which directDownload
// serves.
Poco::JSON::Object::Ptr defaultVersions(const Emulator &emulator) {
    Poco::JSON::Object::Ptr version = new Poco::JSON::Object;
    version->set("type", "production");
    version->set("tag", "3.8.5");
    version->set("build_version", 2);
    version->set("build_min_os_version", "");
    version->set("download_link", emulator.baseUrl() + "/downloads/zyndro-3.8.5-linux-amd64");
    Poco::JSON::Array::Ptr published = new Poco::JSON::Array;
    published->add(version);
    Poco::JSON::Object::Ptr application = new Poco::JSON::Object;
    application->set("min_version", "3.0.0");
    application->set("published_versions", published);
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("prod_version", "production");
    data->set("application", application);
    return data;
}

// The platform capture must be one of the five listed names, and any other gets 404. A non-empty
// app_versions setting is parsed as JSON on each request and returned instead of the built-in
// default.
Reply appVersion(Emulator &emulator, Request &request) {
    static const std::set<std::string> platforms{"mac-os", "windows", "linux-amd", "linux-arm", "unknown"};
    if (!platforms.count(request.capture("platform"))) return errorReply({404, "object_not_found", "Unknown platform"});
    const std::string stored = emulator.store().setting("app_versions");
    if (stored.empty()) return success(defaultVersions(emulator));
    return success(Poco::JSON::Parser().parse(stored));
}

Reply avatar(Emulator &emulator, Request &request) {
    // The user id is the file name up to its first dot, so 42.png looks up user 42. With no dot
    // the whole name is used, and a non-numeric name falls back to 0 through toInt.
    if (!emulator.store().user(toInt(request.capture("file").substr(0, request.capture("file").find('.')), 0))) {
        // An unknown user gets an XML NoSuchKey body with 404, not the JSON error used by other
        // routes.
        Reply reply;
        reply.status = 404;
        reply.contentType = "application/xml";
        reply.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchKey</Code>"
                     "<Message>The specified key does not exist.</Message></Error>";
        return reply;
    }
    Reply reply;
    reply.contentType = "image/png";
    // Every existing user gets the same PNG.
    reply.body = tinyPng();
    return reply;
}

// downloadPath decides which names map to files, and its error is returned unchanged. A mapped
// path that is not a regular file, whether missing or a directory, is 404. The whole file is read
// into memory as the body.
Reply directDownload(Emulator &emulator, Request &request) {
    const auto path = emulator.store().downloadPath(request.capture("name"));
    if (!path.ok()) return errorReply(path.error());
    const std::filesystem::path &file = path.value();
    if (!std::filesystem::is_regular_file(file)) return errorReply({404, "object_not_found", "No such download"});
    Reply reply;
    reply.contentType = "application/octet-stream";
    reply.body = readFile(file.string());
    return reply;
}

} // namespace

// A 1x1 PNG: enough for callers that only pass the bytes on.
const std::string &tinyPng() {
    // Decoded once on first use and kept for the life of the program, so the returned reference
    // stays valid for callers.
    static const std::string png =
            base64Decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
    return png;
}

// Builds the address the avatar route serves; user 42 gives baseUrl followed by /avatars/42.png.
std::string avatarUrl(const Emulator &emulator, int64_t userId) {
    return emulator.baseUrl() + "/avatars/" + std::to_string(userId) + ".png";
}

// Every route registered here uses Auth::None, and each lambda holds emulator by reference.
void addAuthRoutes(Emulator &emulator) {
    emulator.add(makeRoute("token", "POST", "login/token", Auth::None,
                           [&emulator](Request &request) { return token(emulator, request); }));
    // The GET form reads its parameters from the query string only.
    emulator.add(makeRoute(
            "authorize", "GET", "login/authorize", Auth::None,
            [&emulator](Request &request) { return authorize(emulator, request.query); }, Body::Other));
    emulator.add(makeRoute(
            "authorize", "POST", "login/authorize", Auth::None,
            [&emulator](Request &request) {
                // Query fields come first and form fields after them. How paramOf picks among
                // duplicates decides which one counts when both carry the same key.
                Params all = request.query;
                for (auto &p : parseForm(request.body)) all.push_back(std::move(p));
                return authorize(emulator, all);
            },
            Body::Other));
    // appVersion reads only the platform capture. The version and app segments must be present for
    // the route to match, but their values are never used.
    emulator.add(makeRoute("app_version", "GET", "#v/app-information/zestar-update/:platform/:version/:app", Auth::None,
                           [&emulator](Request &request) { return appVersion(emulator, request); }));
    emulator.add(makeRoute(
            "avatar", "GET", "avatars/:file", Auth::None, [&emulator](Request &request) { return avatar(emulator, request); },
            Body::Other));
    // Serves the download links built by defaultVersions.
    emulator.add(makeRoute(
            "direct_download", "GET|HEAD", "downloads/:name", Auth::None,
            [&emulator](Request &request) { return directDownload(emulator, request); }, Body::Other));
}

} // namespace ZYN::emulator
