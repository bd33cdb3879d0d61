/*
 * Helpers for the storage emulator's request handling and storage: clock, random tokens, hashes
 * and encodings, gzip, query and JSON reading, and file access kept inside one folder. A request's
 * text goes through parseForm or parseObject, and the param and json readers then pull typed
 * values from the result. Parse and validation failures come back as ApiError values inside
 * ApiResult, which errorBody turns into the reply JSON, while the encoding and file helpers throw
 * on failure. The file helpers build on each other: fileIn picks an entry inside a folder,
 * writeFileAtomic names its temporary file with randomToken, and privateStateDirRefusal checks the
 * folder that holds the state.
 */
#include "util.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/DigestEngine.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/SHA2Engine.h>
#include <Poco/URI.h>

#include <openssl/rand.h>
#include <xxhash.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace ZYN::emulator {

int64_t nowSeconds() {
    using namespace std::chrono;
    // Whole seconds since the Unix epoch, taken from the system clock, so the value can jump if
    // the clock is set.
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string randomToken(size_t bytes) {
    // The buffer is filled in place by OpenSSL's generator and then encoded, so n random bytes
    // become about 4n/3 URL-safe characters, e.g. the default 32 bytes give 43 characters.
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("no random bytes");
    return base64UrlNoPad(raw);
}

std::string sha256Hex(std::string_view data) {
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(data.data(), static_cast<unsigned>(data.size()));
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string sha256Raw(std::string_view data) {
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(data.data(), static_cast<unsigned>(data.size()));
    // The raw 32-byte digest, where sha256Hex gives the same digest as 64 lowercase hex
    // characters.
    const auto &digest = engine.digest();
    return {digest.begin(), digest.end()};
}

std::string base64UrlNoPad(std::string_view data) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out, Poco::BASE64_URL_ENCODING | Poco::BASE64_NO_PADDING);
    // A line length of zero keeps the whole encoding on one line, where the encoder would
    // otherwise break it.
    encoder.rdbuf()->setLineLength(0);
    encoder.write(data.data(), static_cast<std::streamsize>(data.size()));
    // close() flushes the last partial group of fewer than three bytes, so out is read only after
    // it.
    encoder.close();
    return out.str();
}

std::string base64Encode(std::string_view data) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.rdbuf()->setLineLength(0);
    encoder.write(data.data(), static_cast<std::streamsize>(data.size()));
    encoder.close();
    return out.str();
}

std::string base64Decode(const std::string &text) {
    std::istringstream in(text);
    // The URL alphabet is chosen only when '-' or '_' appears; text with neither uses characters
    // common to both alphabets and decodes the same way.
    const int options = text.find_first_of("-_") != std::string::npos ? Poco::BASE64_URL_ENCODING : 0;
    Poco::Base64Decoder decoder(in, options);
    std::string out((std::istreambuf_iterator<char>(decoder)), std::istreambuf_iterator<char>());
    return out;
}

std::string xxh3Hex(std::string_view data) {
    const XXH64_hash_t hash = XXH3_64bits(data.data(), data.size());
    // 16 hex digits for the 64-bit hash plus the terminating NUL.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::string gzip(std::string_view data) {
    z_stream zs{};
    // Window bits 15 + 16 ask zlib for a gzip header and trailer around the deflate data instead
    // of a zlib wrapper.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // The output buffer is sized from deflateBound, so a single Z_FINISH call must finish the
    // stream; any result other than Z_STREAM_END counts as a failure.
    const int rc = deflate(&zs, Z_FINISH);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    // total_out is the real compressed length, which drops the unused tail of the bound-sized
    // buffer.
    out.resize(zs.total_out);
    return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // Only a length mismatch returns early; for equal lengths the loop always visits every byte,
    // so the time taken does not show where the first difference is.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

namespace {
std::string decodeComponent(std::string_view text) {
    // '+' is turned into a space before percent-decoding, so "%2B" still decodes to a literal '+'.
    std::string plus(text);
    for (auto &c : plus)
        if (c == '+') c = ' ';
    std::string out;
    Poco::URI::decode(plus, out);
    return out;
}
} // namespace

Params parseForm(std::string_view text) {
    Params params;
    size_t pos = 0;
    // Runs while pos is at or before the end, so a trailing '&' gives one final empty pair, which
    // is skipped. For "a=1&b&" the result is ("a","1") and ("b","").
    while (pos <= text.size() && !text.empty()) {
        size_t end = text.find('&', pos);
        if (end == std::string_view::npos) end = text.size();
        const auto pair = text.substr(pos, end - pos);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            if (eq == std::string_view::npos)
                params.emplace_back(decodeComponent(pair), "");
            else
                params.emplace_back(decodeComponent(pair.substr(0, eq)), decodeComponent(pair.substr(eq + 1)));
        }
        pos = end + 1;
    }
    return params;
}

std::string paramOf(const Params &params, const std::string &key, const std::string &fallback) {
    for (const auto &[k, v] : params)
        if (k == key) return v;
    return fallback;
}

bool hasParam(const Params &params, const std::string &key) {
    for (const auto &entry : params)
        if (entry.first == key) return true;
    return false;
}

std::vector<std::string> paramsOf(const Params &params, const std::string &key) {
    std::vector<std::string> values;
    for (const auto &[k, v] : params)
        if (k == key) values.push_back(v);
    return values;
}

std::string urlEncode(std::string_view text) {
    std::string out;
    // Every character in this set, including '%', '/' and space, is percent-encoded, so "a b/c"
    // becomes "a%20b%2Fc" and fits in a single path segment or query value.
    Poco::URI::encode(std::string(text), "!#$&'()*+,/:;=?@[]%\"<>\\^`{|} ", out);
    return out;
}

int64_t toInt(const std::string &text, int64_t fallback) {
    if (text.empty()) return fallback;
    try {
        size_t used = 0;
        const long long value = std::stoll(text, &used);
        // Trailing text makes the whole value invalid: "12x" gives the fallback, and so does a
        // number out of the int64_t range, through the exception.
        return used == text.size() ? value : fallback;
    } catch (const std::exception &) {
        return fallback;
    }
}

bool isDecimal(std::string_view text) {
    // At most 18 digits, so any accepted text fits in int64_t, whose largest value has 19 digits.
    if (text.empty() || text.size() > 18) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        // Empty segments are dropped, so "/a//b/" gives {"a", "b"}.
        if (end > pos) parts.emplace_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

ApiResult<Poco::JSON::Object::Ptr> parseObject(const std::string &body) {
    if (body.empty()) return Poco::JSON::Object::Ptr(new Poco::JSON::Object);
    // Poco reports a bad text and a value that is not an object by throwing.
    try {
        Poco::JSON::Parser parser;
        return parser.parse(body).extract<Poco::JSON::Object::Ptr>();
    } catch (const std::exception &) {
        return ApiError{400, "invalid_json", "The request body is not a JSON object"};
    }
}

std::string toJson(const Poco::Dynamic::Var &value) {
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(value, out);
    return out.str();
}

// Builds {"result":"error","error":{"code","description","context"}}, where context holds only the
// model and reason that are set; the HTTP status is not part of the body.
Poco::JSON::Object::Ptr errorBody(const ApiError &error) {
    Poco::JSON::Object::Ptr context = new Poco::JSON::Object;
    if (!error.model.empty()) context->set("model", error.model);
    if (!error.reason.empty()) context->set("reason", error.reason);
    Poco::JSON::Object::Ptr inner = new Poco::JSON::Object;
    inner->set("code", error.code);
    inner->set("description", error.description);
    inner->set("context", context);
    Poco::JSON::Object::Ptr outer = new Poco::JSON::Object;
    outer->set("result", "error");
    outer->set("error", inner);
    return outer;
}

int64_t jsonInt(const Poco::JSON::Object::Ptr &obj, const std::string &key, int64_t fallback) {
    if (!obj || !obj->has(key) || obj->isNull(key)) return fallback;
    const auto value = obj->get(key);
    // A string member goes through toInt, so "42" gives 42 and "4x" gives the fallback; other
    // types use Poco's conversion and fall back when it throws.
    if (value.isString()) return toInt(value.extract<std::string>(), fallback);
    try {
        return value.convert<int64_t>();
    } catch (const std::exception &) {
        return fallback;
    }
}

std::string jsonText(const Poco::JSON::Object::Ptr &obj, const std::string &key, const std::string &fallback) {
    if (!obj || !obj->has(key) || obj->isNull(key)) return fallback;
    // Numbers and other scalars come back as their text form.
    return obj->get(key).convert<std::string>();
}

ApiResult<std::vector<std::string>> jsonIds(const Poco::JSON::Object::Ptr &obj, const std::string &key) {
    std::vector<std::string> ids;
    // getArray gives a null pointer when the member is missing or is not an array, so both cases
    // yield an empty list, not an error.
    const auto array = obj ? obj->getArray(key) : nullptr;
    if (!array) return ids;
    for (unsigned i = 0; i < array->size(); ++i) {
        const auto value = array->get(i);
        if (!value.isString() && !value.isInteger())
            return ApiError{400, "validation_failed", "Each of " + key + " must be a number or a text"};
        // Integers are stored as their decimal text, so 7 and "7" give the same id.
        ids.push_back(value.convert<std::string>());
    }
    return ids;
}

bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

ApiResult<std::filesystem::path> fileIn(const std::filesystem::path &folder, const std::string &name) {
    namespace fs = std::filesystem;
    const ApiError refused{400, "validation_failed", "The file name is not valid"};
    if (!isPlainName(name)) return refused;
    const fs::path file = folder / name;
    std::error_code fileError, folderError;
    // weakly_canonical follows links in the parts that exist, so an entry that is a link to a file
    // in another folder resolves to that folder, and its parent then differs from home.
    const fs::path real = fs::weakly_canonical(file, fileError);
    const fs::path home = fs::weakly_canonical(folder, folderError);
    if (fileError || folderError || real.parent_path() != home) return refused;
    // The unresolved folder/name path is returned; the resolved one is used only for the check.
    return file;
}

std::string privateStateDirRefusal(const std::filesystem::path &dir) {
    const std::string quoted = "the state folder '" + dir.string() + "'";
    std::error_code ec;
    // Errors from creating the parents are ignored here because the mkdir below reports them.
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    // EEXIST is accepted, and the existing entry is then checked like any other.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "cannot create " + quoted + ": " + std::strerror(errno);
    struct stat st {};
    // lstat rather than stat, so a link is seen as a link and not as the folder it points to.
    if (::lstat(dir.c_str(), &st) != 0) return "cannot read the status of " + quoted + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return quoted + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return quoted + " is not a folder";
    if (st.st_uid != ::geteuid()) {
        return quoted + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " + std::to_string(::geteuid());
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        // The permission bits as four octal digits, e.g. 0775.
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return quoted + " can be written by other users (mode " + mode + ")";
    }
    // Only read or execute rights of others are left at this point, e.g. 0755, and they are cut
    // back to 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return "cannot make " + quoted + " private: " + std::strerror(errno);
    return {};
}

void writeFileAtomic(const std::filesystem::path &path, std::string_view data) {
    // The temporary file sits beside the target, so the rename stays within one folder and
    // replaces the target in one step without leaving a half-written file under its name.
    const std::filesystem::path tmp = path.string() + ".part-" + randomToken(6);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, path);
}

std::string readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace ZYN::emulator
