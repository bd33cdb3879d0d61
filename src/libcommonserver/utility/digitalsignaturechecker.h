#pragma once

#include "libcommon/utility/types.h"

#include <string>

namespace ZYN {

// Checks a downloaded installer against its detached signature (the raw signature that
// `openssl dgst -sha256 -sign` makes, with an RSA or EC key) and the public key the updater trusts.
// The whole file is read through one descriptor, so a caller that starts the installer from that same
// descriptor runs exactly what was checked.
class DigitalSignatureChecker {
    public:
        // The key trusted when the settings name no other. Its private half is held by the release process.
        static const std::string &defaultPublicKeyPem();
        // "<installer>.sig", where the updater puts the signature it downloads beside the installer.
        static SyncPath signaturePathFor(const SyncPath &filePath);

        DigitalSignatureChecker(const SyncPath &filePath, const SyncPath &signaturePath,
                                const std::string &publicKeyPem = defaultPublicKeyPem());

        bool isValid() const { return _valid; }
        // Why the check failed; empty when it passed.
        const std::string &error() const { return _error; }

        // The check itself, on an open descriptor read from its current offset to its end.
        static bool verifyDescriptor(int fd, const std::string &signature, const std::string &publicKeyPem, std::string &error);
        // Reads a signature file (small; a larger file is refused).
        static bool readSignature(const SyncPath &signaturePath, std::string &signature, std::string &error);

    private:
        SyncPath _filePath;
        bool _valid = false;
        std::string _error;
};

} // namespace ZYN
