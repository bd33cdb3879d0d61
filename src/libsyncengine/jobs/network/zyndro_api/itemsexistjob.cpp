/*
 * Asks which of a set of remote ids still exist with one POST to /files/exists: setData sends
 * every id of _items as {"ids":[...]}, handleResponse stores each answered id's result in its
 * optional, and exists reads the map afterwards.
 */
#include "itemsexistjob.h"

#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/jsonparserutility.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Stringifier.h>

#include <sstream>

namespace ZYN {

ItemsExistJob::ItemsExistJob(int driveDbId, const std::unordered_set<NodeId> &nodeIds) :
    AbstractTokenNetworkJob(ApiType::Drive, 0, 0, driveDbId, 0) {
    _httpMethod = "POST";
    // Each id starts with an empty optional, the state exists reports as Unknown until the reply
    // answers it.
    for (const auto &nodeId : nodeIds) _items.try_emplace(nodeId);
}

bool ItemsExistJob::exists(const NodeId &nodeId, IoError &ioError) const {
    const auto it = _items.find(nodeId);
    if (it == _items.end()) {
        ioError = IoError::InvalidArgument;
        return false;
    }
    if (!it->second.has_value()) {
        ioError = IoError::Unknown;
        return false;
    }
    // Example: for ids a and b and a reply [{"id":"a","result":false}], exists(a) gives false with
    // NoSuchFileOrDirectory and exists(b) false with Unknown.
    ioError = *it->second ? IoError::Success : IoError::NoSuchFileOrDirectory;
    return *it->second;
}

std::string ItemsExistJob::getSpecificUrl() {
    return AbstractTokenNetworkJob::getSpecificUrl() + "/files/exists";
}

ExitInfo ItemsExistJob::setData() {
    Poco::JSON::Array::Ptr ids = new Poco::JSON::Array();
    // Ids go out in the map's iteration order, which is unspecified; the reply is matched by id,
    // not by position.
    for (const auto &[nodeId, reported] : _items) ids->add(nodeId);
    Poco::JSON::Object body;
    body.set("ids", ids);
    try {
        std::ostringstream out;
        Poco::JSON::Stringifier::condense(body, out);
        _data = out.str();
    } catch (const Poco::Exception &e) {
        LOG_ERROR(_logger, "Failed to convert JSON object to string: " << e.message());
        // A failure to serialise the body is reported as a LogicError with an unknown cause.
        return ExitInfo(ExitCode::LogicError, ExitCause::Unknown);
    }
    return ExitInfo(ExitCode::Ok);
}

ExitInfo ItemsExistJob::handleResponse(std::istream &is) {
    if (const ExitInfo result = AbstractTokenNetworkJob::handleResponse(is); !result) return result;
    if (!_jsonRes) {
        LOG_ERROR(_logger, "No valid JSON object.");
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    }
    const Poco::JSON::Array::Ptr data = _jsonRes->getArray("data");
    if (!data) {
        LOG_ERROR(_logger, "Missing data array, key:data");
        return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
    }
    // Elements lacking id or result, and ids never asked, are skipped with a warning, so their
    // entries stay empty; a non-object element ends the loop at once.
    for (std::size_t i = 0; i < data->size(); ++i) {
        const Poco::JSON::Object::Ptr element = data->getObject(static_cast<unsigned>(i));
        if (!element) {
            // Not an object: the reply is malformed, and what follows cannot be trusted either.
            LOG_ERROR(_logger, "Invalid element in data array");
            return ExitInfo(ExitCode::BackError, ExitCause::MissingReplyData);
        }
        NodeId nodeId;
        if (!JsonParserUtility::extractValue(element, "id", nodeId)) {
            LOG_WARN(_logger, "Missing object:id");
            continue;
        }
        bool result = false;
        if (!JsonParserUtility::extractValue(element, "result", result)) {
            LOG_WARN(_logger, "Missing object:result");
            continue;
        }
        const auto it = _items.find(nodeId);
        if (it == _items.end()) {
            LOG_WARN(_logger, "ID " << nodeId << " is not watched.");
            continue;
        }
        // A repeated id in the reply overwrites the earlier result.
        it->second = result;
    }
    return ExitInfo(ExitCode::Ok);
}

} // namespace ZYN
