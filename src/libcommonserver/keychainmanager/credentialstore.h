#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ZYN {

// Outcome of one operation of the credential store.
struct CredentialError {
        enum class Type : int32_t { NoError = 0, GenericError = 1, NotFound = 2, PasswordTooLong = 10 };

        Type type = Type::NoError;
        std::string message;
        int32_t code = 0; // the store's own error code, -1 for failures found before reaching it

        void reset() { *this = CredentialError(); }
        void set(Type newType, const std::string &newMessage, int32_t newCode = -1) {
            type = newType;
            message = newMessage;
            code = newCode;
        }
};

// "<package>.<service>/<key>": the name under which one secret is kept. Nothing when it cannot be
// built (a text that is not UTF-8).
std::optional<std::string> credentialTargetName(const std::string &package, const std::string &service, const std::string &key,
                                                CredentialError &error);

// Where secrets live. The system store is the desktop's Secret Service (no fallback to a file: when
// the service cannot be reached, every operation fails); the in-memory store serves tests with the
// same rules and answers.
class CredentialStore {
    public:
        // Longest secret accepted, in bytes; kept equal for every store so that callers meet one limit.
        static constexpr size_t maxDataSize = 2560;

        virtual ~CredentialStore() = default;

        static std::unique_ptr<CredentialStore> makeSecretService();
        static std::unique_ptr<CredentialStore> makeInMemory();

        void write(const std::string &package, const std::string &service, const std::string &key, const std::string &data,
                   CredentialError &error);
        // The secret; empty on any failure (NotFound when there is none).
        std::string read(const std::string &package, const std::string &service, const std::string &key, CredentialError &error);
        // NotFound when there was nothing to delete.
        void remove(const std::string &package, const std::string &service, const std::string &key, CredentialError &error);

    protected:
        virtual void doWrite(const std::string &target, const std::string &key, const std::string &data,
                             CredentialError &error) = 0;
        virtual std::string doRead(const std::string &target, const std::string &key, CredentialError &error) = 0;
        virtual void doRemove(const std::string &target, const std::string &key, CredentialError &error) = 0;
};

} // namespace ZYN
