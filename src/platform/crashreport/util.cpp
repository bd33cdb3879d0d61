// The free helpers: level and status texts, scrubbing of texts and events, the text dump of an
// event, the atomic file write.

#include "platform/crashreport/client_state.h"
#include "platform/secretset.h"

#include <Poco/JSON/Array.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <sstream>

namespace ZYN::crashreport {

// Values outside the listed cases fall through to "error".
std::string levelText(Level level) {
    switch (level) {
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warning:
            return "warning";
        case Level::Error:
            return "error";
        case Level::Fatal:
            return "fatal";
    }
    return "error";
}

std::string spanStatusText(SpanStatus status) {
    switch (status) {
        case SpanStatus::Ok:
            return "ok";
        case SpanStatus::Cancelled:
            return "cancelled";
        case SpanStatus::Aborted:
            return "aborted";
    }
    return "unknown_error";
}

std::string scrub(const std::string &input) {
    // The known values first: they are found whatever the words around them.
    const std::string text = platform::SecretSet::instance().masked(input);
    // Cheap pre-check: most texts carry none of the words the patterns start from.
    static const std::regex hint(R"(bearer|token|passw|secret|verifier|api_?key|authorization|@)", std::regex::icase);
    // The '@' in the hint lets the user-info pattern be reached.
    if (!std::regex_search(text, hint)) return text;

    static const std::regex authorization(R"((authorization["']?\s*[:=]\s*["']?)(?:(?:bearer|basic|digest)\s+)?[^"'\s&,;}]+)",
                                          std::regex::icase);
    static const std::regex bearer(R"((bearer\s+)[A-Za-z0-9\-._~+/]+=*)", std::regex::icase);
    static const std::regex keyValue(
            R"(((?:access_token|refresh_token|id_token|token|password|passwd|pwd|secret|client_secret|code_verifier|api_?key)["']?\s*[:=]\s*["']?)[^"'\s&,;}]+)",
            std::regex::icase);
    static const std::regex userInfo(R"((://[^/\s:@]+:)[^@\s/]+@)");
    std::string result = std::regex_replace(text, authorization, "$1[redacted]");
    result = std::regex_replace(result, bearer, "$1[redacted]");
    result = std::regex_replace(result, keyValue, "$1[redacted]");
    return std::regex_replace(result, userInfo, "$1[redacted]@");
}

namespace {

void scrubValue(Poco::Dynamic::Var &value);

// Names are collected first because the loop removes and re-sets entries. Each value is a copy:
// strings are replaced in it and set back, while nested objects and arrays are shared pointers
// scrubbed in place. Keys pass only through the secret set, not through the patterns.
void scrubObject(Poco::JSON::Object &object) {
    std::vector<std::string> names;
    object.getNames(names);
    for (const auto &name : names) {
        Poco::Dynamic::Var value = object.get(name);
        scrubValue(value);
        // Names are free text too (tag and extra keys).
        std::string maskedName;
        if (platform::SecretSet::instance().mask(name, maskedName)) {
            object.remove(name);
            object.set(maskedName, value);
        } else {
            object.set(name, value);
        }
    }
}

// Recurses through objects and arrays; only string leaves change, while numbers, bools and empty
// values stay as they are.
void scrubValue(Poco::Dynamic::Var &value) {
    if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
        if (auto object = value.extract<Poco::JSON::Object::Ptr>()) scrubObject(*object);
    } else if (value.type() == typeid(Poco::JSON::Array::Ptr)) {
        if (auto array = value.extract<Poco::JSON::Array::Ptr>()) {
            for (unsigned int i = 0; i < array->size(); ++i) {
                Poco::Dynamic::Var element = array->get(i);
                scrubValue(element);
                // Each element is set back because the scrubbed string lives only in the copy.
                array->set(i, element);
            }
        }
    } else if (value.isString()) {
        value = scrub(value.toString());
    }
}

} // namespace

void scrubEvent(Poco::JSON::Object &event) {
    scrubObject(event);
}

namespace {

void dumpValue(std::ostringstream &out, const Poco::Dynamic::Var &value, int depth);

// Each member prints as "key=<name> val=" indented by depth spaces, followed by its value, with
// nested members one space deeper. Example: {"a":{"b":1}} gives "key=a val=OBJECT" then " key=b
// val=1".
void dumpObject(std::ostringstream &out, const Poco::JSON::Object &object, int depth) {
    for (const auto &[name, value] : object) {
        out << std::string(depth, ' ') << "key=" << name << " val=";
        dumpValue(out, value, depth);
    }
}

// Strings print without quotes, so the bare time marker in the crash dump text can be found and
// replaced.
void dumpValue(std::ostringstream &out, const Poco::Dynamic::Var &value, int depth) {
    if (value.isEmpty()) {
        out << "NULL\n";
    } else if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
        out << "OBJECT\n";
        if (const auto object = value.extract<Poco::JSON::Object::Ptr>()) dumpObject(out, *object, depth + 1);
    } else if (value.type() == typeid(Poco::JSON::Array::Ptr)) {
        out << "LIST\n";
        if (const auto array = value.extract<Poco::JSON::Array::Ptr>()) {
            for (const auto &element : *array) {
                out << std::string(depth + 1, ' ') << "val=";
                dumpValue(out, element, depth + 1);
            }
        }
    } else if (value.type() == typeid(bool)) {
        out << (value.extract<bool>() ? "true" : "false") << "\n";
    } else if (value.isInteger()) {
        out << value.convert<Poco::Int64>() << "\n";
    } else if (value.isNumeric()) {
        out << value.convert<double>() << "\n";
    } else {
        out << value.toString() << "\n";
    }
}

} // namespace

std::string dumpEvent(const Poco::JSON::Object &event) {
    std::ostringstream out;
    dumpObject(out, event, 0);
    return out.str();
}

// Writes to a hidden ".<name>.tmp" beside the target, so the rename stays in one directory and a
// reader sees either the old file or the whole new one.
bool writeFileAtomically(const std::filesystem::path &path, const std::string &content) {
    const std::filesystem::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        // Interrupted writes are retried; a zero-byte write counts as a failure, so the loop
        // cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // The content is flushed before the rename. close runs even after a failure, and its result
    // counts too.
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    // On any failure the temporary file is removed and the target is left as it was.
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

} // namespace ZYN::crashreport
