#pragma once

#include <Poco/JSON/Object.h>

#include <string>

namespace ZYN {

// The error that a service reports in the body of a failed reply, as four texts; empty when the body
// holds none. A non-empty code marks a back-end error.
struct BackError {
        BackError() = default;
        BackError(std::string code, std::string description, std::string reason, std::string model) :
            code(std::move(code)), description(std::move(description)), reason(std::move(reason)), model(std::move(model)) {}
        // Never throws: a body that is not a JSON object gives four empty texts (and a warning).
        explicit BackError(const std::string &json);
        // Reads {"error": {...}} or the error object itself; an empty pointer gives four empty texts.
        explicit BackError(const Poco::JSON::Object::Ptr &object);

        std::string code;
        std::string description;
        std::string reason;
        std::string model;

    private:
        void read(const Poco::JSON::Object::Ptr &object);
};

} // namespace ZYN
