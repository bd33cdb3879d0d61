/*
 * Masks secrets in bodies before they are logged. body chooses JSON or form masking from the first
 * non-space character and then cuts the result, while secret shortens a single value. Masking
 * scans the text once without parsing it, so malformed input is copied through rather than
 * rejected.
 */
#include "logredaction.h"

#include <array>
#include <cctype>
#include <string_view>

namespace ZYN {

namespace {

constexpr std::string_view mask = "***";
// JSON members whose text is a secret. "code" is left out: in JSON it is an error code.
constexpr std::array<std::string_view, 7> jsonSecrets{"access_token", "refresh_token", "token",        "password",
                                                      "app_password", "code_verifier", "client_secret"};
// Form fields whose value is a secret.
constexpr std::array<std::string_view, 7> formSecrets{"code",     "code_verifier", "refresh_token", "access_token",
                                                      "password", "token",         "client_secret"};

template<std::size_t N>
bool isSecret(const std::array<std::string_view, N> &names, std::string_view name) {
    for (const auto &secretName : names)
        if (secretName == name) return true;
    return false;
}

std::size_t skipSpaces(const std::string &text, std::size_t pos) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    return pos;
}

// The position after the closing quote of the JSON string that opens at `pos`.
std::size_t endOfJsonString(const std::string &text, std::size_t pos) {
    // A backslash skips the character after it, so an escaped quote does not end the string. An
    // unterminated string runs to the end of the text.
    for (++pos; pos < text.size(); ++pos) {
        if (text[pos] == '\\')
            ++pos;
        else if (text[pos] == '"')
            return pos + 1;
    }
    return text.size();
}

std::string maskJson(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] != '"') {
            out.push_back(text[pos++]);
            continue;
        }
        const std::size_t keyEnd = endOfJsonString(text, pos);
        // A string cut off by the end of the text yields an empty key, which matches no secret.
        const bool closed = keyEnd - pos >= 2 && text[keyEnd - 1] == '"';
        const std::string_view key = closed ? std::string_view(text.data() + pos + 1, keyEnd - pos - 2) : std::string_view();
        out.append(text, pos, keyEnd - pos);
        pos = keyEnd;
        const std::size_t colon = skipSpaces(text, pos);
        // Only a closed string followed by a colon counts as a key. Any other string, values
        // included, is copied as it is.
        if (colon >= text.size() || text[colon] != ':' || !isSecret(jsonSecrets, key)) continue;
        const std::size_t valueStart = skipSpaces(text, colon + 1);
        // Only string values are masked, so a number or object after a secret key stays visible.
        // "token": "x" becomes "token": "***", and the spaces around the colon are kept.
        if (valueStart >= text.size() || text[valueStart] != '"') continue;
        out.append(text, pos, valueStart - pos);
        out.append("\"").append(mask).append("\"");
        pos = endOfJsonString(text, valueStart);
    }
    return out;
}

std::string maskForm(const std::string &text) {
    std::string out;
    std::size_t pos = 0;
    // Using <= lets an empty text or a trailing & produce its empty last pair, so "a=1&" stays
    // "a=1&".
    while (pos <= text.size()) {
        std::size_t end = text.find('&', pos);
        if (end == std::string::npos) end = text.size();
        const std::string_view pair(text.data() + pos, end - pos);
        const std::size_t equal = pair.find('=');
        // Names are compared as written, without percent-decoding. "code=x&state=1" becomes
        // "code=***&state=1", and a pair without '=' is kept whole.
        if (equal != std::string_view::npos && isSecret(formSecrets, pair.substr(0, equal)))
            out.append(pair.substr(0, equal + 1)).append(mask);
        else
            out.append(pair);
        if (end == text.size()) break;
        out.push_back('&');
        pos = end + 1;
    }
    return out;
}

} // namespace

std::string LogRedaction::body(const std::string &text) {
    const std::size_t first = skipSpaces(text, 0);
    const bool json = first < text.size() && (text[first] == '{' || text[first] == '[');
    // Masking happens before cutting, so a secret that straddles the cut is masked rather than
    // shown in part.
    std::string masked = json ? maskJson(text) : maskForm(text);
    if (masked.size() > maxBodyLength) {
        masked.resize(maxBodyLength);
        // The note gives the length of the original text, not of the masked one.
        masked += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return masked;
}

std::string LogRedaction::secret(const std::string &value) {
    // A 40-character value gives its first four characters, then *** (40 chars).
    if (value.size() < 16) return std::string(mask);
    return value.substr(0, 4) + std::string(mask) + " (" + std::to_string(value.size()) + " chars)";
}

} // namespace ZYN
