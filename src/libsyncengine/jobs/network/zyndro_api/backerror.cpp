/*
 * Reads a service error from a reply body, given as text or already parsed, into code,
 * description, reason and model. Each field is optional and stays empty when it is absent.
 */
#include "backerror.h"

#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/jsonparserutility.h"
#include "libsyncengine/jobs/network/logredaction.h"

#include <Poco/JSON/Parser.h>

namespace ZYN {

BackError::BackError(const std::string &json) {
    Poco::JSON::Object::Ptr object;
    try {
        object = Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception &e) {
        LOG_WARN(Log::mainLogger(),
                 "Fail to extract error from JSON: " << LogRedaction::body(json) << ", error: " << e.displayText());
        return;
    } catch (const std::exception &e) {
        LOG_WARN(Log::mainLogger(), "Fail to extract error from JSON: " << LogRedaction::body(json) << ", error: " << e.what());
        return;
    }
    read(object);
}

BackError::BackError(const Poco::JSON::Object::Ptr &object) {
    read(object);
}

void BackError::read(const Poco::JSON::Object::Ptr &object) {
    if (!object) return;
    // With no "error" member, the object itself is read as the error.
    Poco::JSON::Object::Ptr error = object;
    if (object->has("error")) {
        error = object->getObject("error");
        if (!error) return; // "error" that is not an object: no back-end error
    }
    (void)JsonParserUtility::extractValue(error, "code", code, false);
    (void)JsonParserUtility::extractValue(error, "description", description, false);
    // {"error":{"code":"c","context":{"reason":"r"}}} gives code c and reason r, with description
    // and model empty.
    const Poco::JSON::Object::Ptr context = error->getObject("context");
    if (!context) return;
    (void)JsonParserUtility::extractValue(context, "reason", reason, false);
    (void)JsonParserUtility::extractValue(context, "model", model, false);
}

} // namespace ZYN
