#pragma once

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"
#include "libcommonserver/log/log.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include <string>
#include <type_traits>

namespace ZYN {

// Reads members of the service's JSON replies with one policy for absent, null and unconvertible values.
class JsonParserUtility {
    public:
        // The value is reset first. A missing member is a failure only when mandatory; a null member is
        // success with the reset value; a failed conversion of a mandatory member is logged and reported.
        template<class T>
        static bool extractValue(Poco::JSON::Object::Ptr object, const std::string &key, T &value, bool mandatory = true) {
            value = T{};
            if (!object) {
                LOG_WARN(Log::mainLogger(), "JSON object is NULL");
                return false;
            }
            if (!object->has(key)) {
                LOG_INFO(Log::mainLogger(), "Missing key: " << key);
                return !mandatory;
            }
            if (object->isNull(key)) return true;

            try {
                const Poco::Dynamic::Var var = object->get(key);
                if (var.isEmpty()) throw Poco::InvalidAccessException("Empty value");
                if constexpr (std::is_same_v<T, std::wstring>) {
                    value = CommonUtility::toWString(var.convert<std::string>());
                } else {
                    value = var.convert<T>();
                }
            } catch (...) {
                if (!mandatory) return true;
                const std::string text = "Fail to extract value for key=" + key;
                LOG_WARN(Log::mainLogger(), text);
                sentry::Handler::captureMessage(SentryLevel::Error, "JsonParserUtility::extractValue", text);
                return false;
            }
            return true;
        }
};

} // namespace ZYN
