/*
 * Downloads avatar bytes from the full address given at construction; getUrl returns it unchanged
 * and the specific part is empty. The whole body is kept in a shared byte vector. An error reply
 * is parsed as XML, and its /Error/Code text, when present, is stored as the job's back error;
 * every error reply ends as BackError with ApiErr.
 */
#include "getavatarjob.h"

#include "libcommonserver/log/log.h"

#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Node.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/SAX/InputSource.h>

#include <iterator>
#include <sstream>

namespace ZYN {

GetAvatarJob::GetAvatarJob(std::string avatarUrl) : _avatarUrl(std::move(avatarUrl)) {
    _httpMethod = "GET";
}

ExitInfo GetAvatarJob::handleResponse(std::istream &is) {
    // Reads until the stream ends; _avatar is replaced only once the whole body is in memory.
    auto bytes = std::make_shared<std::vector<char>>(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
    _avatar = std::move(bytes);
    return ExitInfo(ExitCode::Ok);
}

ExitInfo GetAvatarJob::handleError(const std::string &replyBody, const Poco::URI &uri) {
    // A body that is not XML throws; the transport reports (Unknown, Unknown).
    Poco::XML::DOMParser parser;
    // Drops whitespace-only text nodes, so indentation in the reply does not become nodes around
    // Code.
    parser.setFeature(Poco::XML::DOMParser::FEATURE_FILTER_WHITESPACE, true);
    const Poco::AutoPtr<Poco::XML::Document> document = parser.parseString(replyBody);
    // Null when the reply has no Error/Code element, which leaves _error unchanged.
    const Poco::XML::Node *code = document->getNodeByPath("/Error/Code");
    if (code) {
        _error = BackError(code->innerText(), {}, {}, {});
        LOG_WARN(_logger, "Error in request: " << uri.toString() << ". Error code: " << code->innerText());
    } else {
        LOG_WARN(_logger, "Unknown error in request: " << uri.toString());
    }
    return ExitInfo(ExitCode::BackError, ExitCause::ApiErr);
}

} // namespace ZYN
