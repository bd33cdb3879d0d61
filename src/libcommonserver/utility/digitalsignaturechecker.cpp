/*
 * Checks an installer file against a detached SHA-256 signature using OpenSSL's EVP interface. The
 * constructor reads the signature file, opens the installer read-only, streams it through
 * verifyDescriptor, and keeps the outcome and reason, logging a warning on any failure. OpenSSL
 * objects are held in unique_ptr with custom deleters, so every early return frees them. The two
 * static helpers can also be used alone on a descriptor the caller keeps open.
 */
#include "digitalsignaturechecker.h"

#include "libcommonserver/log/log.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace ZYN {

namespace {

// Signature files up to 64 KiB are accepted, far above any RSA or EC signature size.
constexpr size_t maxSignatureSize = 64 * 1024;

// Takes the oldest queued OpenSSL error and clears the queue, so a later failure does not report a
// stale code. With an empty queue the label alone is returned.
std::string openSslError(const std::string &what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return what + ": " + text.data();
}

struct PkeyDeleter {
        void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
        void operator()(BIO *bio) const { BIO_free(bio); }
};
struct MdCtxDeleter {
        void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

const std::string &DigitalSignatureChecker::defaultPublicKeyPem() {
    static const std::string pem = "-----BEGIN PUBLIC KEY-----\n"
                                   "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEZ+ZQqMaD1vFPsxiU/9l47KriLlWn\n"
                                   "D0xrMAd/6D9YcHcSDJCsK2DazEaX3K1OeiDcienGZzXfJfsx0pfpeo1b3w==\n"
                                   "-----END PUBLIC KEY-----\n";
    return pem;
}

SyncPath DigitalSignatureChecker::signaturePathFor(const SyncPath &filePath) {
    SyncPath path = filePath;
    // The suffix is appended to the whole name, so "/tmp/setup.pkg" becomes "/tmp/setup.pkg.sig",
    // with no extension replaced.
    path += ".sig";
    return path;
}

DigitalSignatureChecker::DigitalSignatureChecker(const SyncPath &filePath, const SyncPath &signaturePath,
                                                 const std::string &publicKeyPem) :
    _filePath(filePath) {
    std::string signature;
    if (readSignature(signaturePath, signature, _error)) {
        // O_CLOEXEC keeps the descriptor from leaking into child processes started while it is
        // open.
        const int fd = open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            _error = "cannot open the file: " + std::string(std::strerror(errno));
        } else {
            // _valid becomes true only if the signature was read and the whole file verified.
            _valid = verifyDescriptor(fd, signature, publicKeyPem, _error);
            close(fd);
        }
    }
    if (!_valid) {
        LOG_WARN(Log::mainLogger(), "Signature check failed for " << filePath << ": " << _error);
    }
}

bool DigitalSignatureChecker::readSignature(const SyncPath &signaturePath, std::string &signature, std::string &error) {
    std::ifstream in(signaturePath, std::ios::binary);
    if (!in) {
        error = "cannot read the signature " + signaturePath.string();
        return false;
    }
    // One byte past the limit is enough to refuse an oversized file without reading all of it.
    signature.resize(maxSignatureSize + 1);
    in.read(signature.data(), static_cast<std::streamsize>(signature.size()));
    // A short file sets eof and fail but not bad. The size read, not the stream state, decides: a
    // 70,000-byte file fills 65,537 bytes and is refused, and an empty one gives 0 and is refused.
    signature.resize(static_cast<size_t>(in.gcount()));
    if (in.bad() || signature.empty() || signature.size() > maxSignatureSize) {
        error = "unusable signature file " + signaturePath.string();
        return false;
    }
    return true;
}

bool DigitalSignatureChecker::verifyDescriptor(int fd, const std::string &signature, const std::string &publicKeyPem,
                                               std::string &error) {
    // Errors left queued by earlier calls are dropped, so openSslError reports only this check's
    // failures.
    ERR_clear_error();
    const std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
    // The digest context is set up from the key itself, so RSA and EC keys both work without
    // naming the algorithm.
    const std::unique_ptr<EVP_PKEY, PkeyDeleter> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        error = openSslError("unreadable public key");
        return false;
    }
    const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        error = openSslError("unsupported public key");
        return false;
    }

    std::array<unsigned char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t count = read(fd, buffer.data(), buffer.size());
        if (count == 0) break;
        if (count < 0) {
            // A read interrupted by a signal is retried rather than failing the check.
            if (errno == EINTR) continue;
            error = "cannot read the file: " + std::string(std::strerror(errno));
            return false;
        }
        if (EVP_DigestVerifyUpdate(ctx.get(), buffer.data(), static_cast<size_t>(count)) != 1) {
            error = openSslError("digest failure");
            return false;
        }
    }

    const int result =
            EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()), signature.size());
    // EVP_DigestVerifyFinal returns 0 for a mismatch and a negative value for an error. Both are
    // reported under the same message, with any queued OpenSSL detail.
    if (result != 1) {
        error = openSslError("the signature does not match the file");
        return false;
    }
    return true;
}

} // namespace ZYN
