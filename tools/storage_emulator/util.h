#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <Poco/JSON/Object.h>

namespace ZYN::emulator {

// An error reply in the service's own shape, passed back as a value by handlers and the store.
struct ApiError {
        ApiError(int status, std::string code, std::string description, std::string model = {}, std::string reason = {}) :
            status(status),
            code(std::move(code)),
            description(std::move(description)),
            model(std::move(model)),
            reason(std::move(reason)) {}

        int status;
        std::string code;
        std::string description;
        std::string model;
        std::string reason;
};

// The value a store call or a request step gives back, or the error reply the client is to get.
template<typename T>
class [[nodiscard]] ApiResult {
    public:
        ApiResult(T value) : _value(std::move(value)) {}
        ApiResult(ApiError error) : _value(std::move(error)) {}

        bool ok() const { return std::holds_alternative<T>(_value); }
        const T &value() const & { return std::get<T>(_value); }
        T &value() & { return std::get<T>(_value); }
        T &&value() && { return std::get<T>(std::move(_value)); }
        const ApiError &error() const { return std::get<ApiError>(_value); }

    private:
        std::variant<T, ApiError> _value;
};

// A check or a change that has no value to give back.
template<>
class [[nodiscard]] ApiResult<void> {
    public:
        ApiResult() = default;
        ApiResult(ApiError error) : _error(std::move(error)) {}

        bool ok() const { return !_error.has_value(); }
        const ApiError &error() const { return *_error; }

    private:
        std::optional<ApiError> _error;
};

using Params = std::vector<std::pair<std::string, std::string>>;

int64_t nowSeconds();
std::string randomToken(size_t bytes = 32);
std::string sha256Hex(std::string_view data);
std::string sha256Raw(std::string_view data);
std::string base64UrlNoPad(std::string_view data);
std::string base64Decode(const std::string &text);
std::string base64Encode(std::string_view data);
std::string xxh3Hex(std::string_view data);
std::string gzip(std::string_view data);
bool constantTimeEqual(std::string_view a, std::string_view b);

// Percent-decoding of a query or form; '+' is a space as in HTML forms.
Params parseForm(std::string_view text);
std::string paramOf(const Params &params, const std::string &key, const std::string &fallback = {});
bool hasParam(const Params &params, const std::string &key);
std::vector<std::string> paramsOf(const Params &params, const std::string &key);
std::string urlEncode(std::string_view text);

int64_t toInt(const std::string &text, int64_t fallback = 0);
bool isDecimal(std::string_view text);
std::vector<std::string> splitPath(std::string_view path);

// An empty body is an empty object; anything but a JSON object is a 400.
[[nodiscard]] ApiResult<Poco::JSON::Object::Ptr> parseObject(const std::string &body);
std::string toJson(const Poco::Dynamic::Var &value);
Poco::JSON::Object::Ptr errorBody(const ApiError &error);

// The ids of a JSON array member, each a number or a text; anything else is a 400.
[[nodiscard]] ApiResult<std::vector<std::string>> jsonIds(const Poco::JSON::Object::Ptr &obj, const std::string &key);

// Reads a JSON member holding either a number or a decimal string.
int64_t jsonInt(const Poco::JSON::Object::Ptr &obj, const std::string &key, int64_t fallback = 0);
std::string jsonText(const Poco::JSON::Object::Ptr &obj, const std::string &key, const std::string &fallback = {});

// A name that is one entry of a folder: not empty, ".", "..", and holding no '/' or NUL.
bool isPlainName(std::string_view name);
// The entry name directly inside folder, for every file the emulator reads or writes. A name that is not
// plain, or an entry that resolves elsewhere (a link leading out), is refused with a 400 that never shows
// the folder.
[[nodiscard]] ApiResult<std::filesystem::path> fileIn(const std::filesystem::path &folder, const std::string &name);

// Makes the state folder private: created 0700 when missing; an existing one that is a link, belongs to another
// user or that others can write to is refused (they could swap the database or read the secret); read rights of
// others are taken back. Returns why it is refused; empty when usable.
[[nodiscard]] std::string privateStateDirRefusal(const std::filesystem::path &dir);

void writeFileAtomic(const std::filesystem::path &path, std::string_view data);
std::string readFile(const std::filesystem::path &path);

} // namespace ZYN::emulator
