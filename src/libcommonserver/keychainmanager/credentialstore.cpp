/*
 * Keeps secrets in one of two stores behind one interface: the desktop's Secret Service through
 * libsecret, or a map in memory. The public write, read and remove each build the target name,
 * which is refused unless it is UTF-8, and then call the matching virtual doWrite, doRead or
 * doRemove. Every outcome is reported through CredentialError. A missing entry is always NotFound
 * with the same message, whichever store answers. Service entries are matched on two attributes,
 * the target and the key. The memory store keys on the target alone, which already contains the
 * key.
 */
#include "credentialstore.h"

#include <libsecret/secret.h>

namespace ZYN {

namespace {

// Shared by both stores, so a caller sees one text for a missing entry.
constexpr const char *notFoundMessage = "Credential not found.";

// With an explicit length, glib also rejects embedded NUL bytes, so a key containing '\0' is
// refused.
bool isValidUtf8(const std::string &text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// Built once on first use. The nullptr entry ends the attribute list, and every lookup and clear
// matches on both target and key.
const SecretSchema *secretSchema() {
    static const SecretSchema schema = {
            .name = "com.zyndro.desktop.Credential",
            .flags = SECRET_SCHEMA_NONE,
            .attributes = {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                           {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
            .reserved = 0,
            .reserved1 = nullptr,
            .reserved2 = nullptr,
            .reserved3 = nullptr,
            .reserved4 = nullptr,
            .reserved5 = nullptr,
            .reserved6 = nullptr,
            .reserved7 = nullptr,
    };
    return &schema;
}

// Takes ownership of a non-null gError: it copies the message and code into error, then frees the
// GError.
void takeGError(GError *gError, CredentialError &error) {
    error.set(CredentialError::Type::GenericError, gError->message ? gError->message : "", gError->code);
    g_error_free(gError);
}

// Each call is synchronous and blocks the calling thread until the service answers or fails.
class SecretServiceStore : public CredentialStore {
    protected:
        void doWrite(const std::string &target, const std::string &key, const std::string &data,
                     CredentialError &error) override {
            // Wraps the bytes with their explicit length, so binary data containing NUL bytes is
            // stored whole.
            SecretValue *value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
            GError *gError = nullptr;
            // Stores into the default collection with the target as label; the attribute list ends
            // with nullptr. An item with the same attributes is updated rather than duplicated.
            const gboolean stored =
                    secret_password_store_binary_sync(secretSchema(), SECRET_COLLECTION_DEFAULT, target.c_str(), value, nullptr,
                                                      &gError, "target", target.c_str(), "key", key.c_str(), nullptr);
            // Released once the call returns, whatever its outcome.
            secret_value_unref(value);
            // A GError wins over the boolean; FALSE without an error still counts as a failure.
            if (gError) {
                takeGError(gError, error);
            } else if (!stored) {
                error.set(CredentialError::Type::GenericError, "The secret service did not store the credential.");
            }
        }

        std::string doRead(const std::string &target, const std::string &key, CredentialError &error) override {
            GError *gError = nullptr;
            // Lookup returns null without an error when no item matches; that case becomes
            // NotFound below.
            SecretValue *value = secret_password_lookup_binary_sync(secretSchema(), nullptr, &gError, "target", target.c_str(),
                                                                    "key", key.c_str(), nullptr);
            if (gError) {
                // Both may come back; the value is released so that only the error is reported.
                if (value) secret_value_unref(value);
                takeGError(gError, error);
                return {};
            }
            if (!value) {
                error.set(CredentialError::Type::NotFound, notFoundMessage);
                return {};
            }
            gsize length = 0;
            const gchar *bytes = secret_value_get(value, &length);
            // Copies exactly length bytes; a null pointer yields an empty secret.
            std::string data(bytes ? bytes : "", bytes ? length : 0);
            secret_value_unref(value);
            return data;
        }

        void doRemove(const std::string &target, const std::string &key, CredentialError &error) override {
            GError *gError = nullptr;
            // FALSE without an error means no item matched, which is reported as NotFound.
            const gboolean removed = secret_password_clear_sync(secretSchema(), nullptr, &gError, "target", target.c_str(), "key",
                                                                key.c_str(), nullptr);
            if (gError) {
                takeGError(gError, error);
            } else if (!removed) {
                error.set(CredentialError::Type::NotFound, notFoundMessage);
            }
        }
};

// Serves tests: a map guarded by a mutex. Writes never fail, and missing entries give the same
// NotFound as the service store.
class InMemoryStore : public CredentialStore {
    protected:
        void doWrite(const std::string &target, const std::string &, const std::string &data, CredentialError &) override {
            const std::scoped_lock lock(_mutex);
            // Overwrites any earlier value for the same target.
            _entries[target] = data;
        }

        std::string doRead(const std::string &target, const std::string &, CredentialError &error) override {
            const std::scoped_lock lock(_mutex);
            const auto it = _entries.find(target);
            if (it == _entries.end()) {
                error.set(CredentialError::Type::NotFound, notFoundMessage);
                return {};
            }
            return it->second;
        }

        void doRemove(const std::string &target, const std::string &, CredentialError &error) override {
            const std::scoped_lock lock(_mutex);
            // erase returns the count removed; 0 means nothing was there.
            if (_entries.erase(target) == 0) error.set(CredentialError::Type::NotFound, notFoundMessage);
        }

    private:
        std::mutex _mutex;
        std::unordered_map<std::string, std::string> _entries;
};

} // namespace

// Example: package "com.zyndro.desktop", service "desktopclient", key "abc" give
// "com.zyndro.desktop.desktopclient/abc".
std::optional<std::string> credentialTargetName(const std::string &package, const std::string &service, const std::string &key,
                                                CredentialError &error) {
    // Cleared first, so a stale error from the caller's earlier use never survives a successful
    // call.
    error.reset();
    std::string target = package + "." + service + "/" + key;
    // The Secret Service carries attributes as D-Bus strings, which must be UTF-8.
    if (!isValidUtf8(target)) {
        error.set(CredentialError::Type::GenericError, "Failed to create credential target name.");
        return std::nullopt;
    }
    return target;
}

std::unique_ptr<CredentialStore> CredentialStore::makeSecretService() {
    return std::make_unique<SecretServiceStore>();
}

std::unique_ptr<CredentialStore> CredentialStore::makeInMemory() {
    return std::make_unique<InMemoryStore>();
}

void CredentialStore::write(const std::string &package, const std::string &service, const std::string &key,
                            const std::string &data, CredentialError &error) {
    const auto target = credentialTargetName(package, service, key, error);
    if (!target) return;
    // Checked in bytes before any store is reached: 2560 bytes are accepted, 2561 give
    // PasswordTooLong.
    if (data.size() > maxDataSize) {
        error.set(CredentialError::Type::PasswordTooLong, "Password too long.");
        return;
    }
    doWrite(*target, key, data, error);
}

std::string CredentialStore::read(const std::string &package, const std::string &service, const std::string &key,
                                  CredentialError &error) {
    const auto target = credentialTargetName(package, service, key, error);
    if (!target) return {};
    // Reads have no size limit; the store returns what it holds.
    return doRead(*target, key, error);
}

void CredentialStore::remove(const std::string &package, const std::string &service, const std::string &key,
                             CredentialError &error) {
    const auto target = credentialTargetName(package, service, key, error);
    if (!target) return;
    doRemove(*target, key, error);
}

} // namespace ZYN
