#pragma once

#include <string>

namespace ZYN {

// What of a request or reply may reach the log: secrets masked, bodies cut short.
class LogRedaction {
    public:
        static constexpr std::size_t maxBodyLength = 512;

        // The body with the values of secret keys (tokens, codes, passwords) masked, in JSON and in
        // form encoding, cut to maxBodyLength bytes with a note of the full length.
        static std::string body(const std::string &text);
        // The first four characters of a secret and its length; nothing of a short one.
        static std::string secret(const std::string &value);
};

} // namespace ZYN
