/*
 * Tests DigitalSignatureChecker, which checks a SHA-256 signature of an installer file against a
 * public key in PEM form, and Utility::startVerifiedInstaller, which starts the installer only
 * after that check passes. SigningKey makes a fresh RSA or EC key for each case, so a case can
 * tamper with the file, sign with another key or cut the signature short. The installer is a small
 * shell script that writes its remaining arguments, one per line, to the marker file named by its
 * first argument. The marker therefore shows both whether the script ran and what it received.
 */
#include "libcommonserver/utility/digitalsignaturechecker.h"
#include "libcommonserver/utility/utility.h"
#include "support/files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <sys/wait.h>

namespace ZYN {
namespace {

// A key pair made for the test, as the release process would hold one.
class SigningKey {
    public:
        // Generates a 2048-bit RSA key or a P-256 EC key, and the unique_ptr frees it with
        // EVP_PKEY_free.
        explicit SigningKey(bool rsa) : _key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free) {}

        // Writes the public half as PEM into a memory BIO. The text is copied out before the BIO
        // is freed, because the data pointer belongs to the BIO.
        std::string publicKeyPem() const {
            BIO *bio = BIO_new(BIO_s_mem());
            PEM_write_bio_PUBKEY(bio, _key.get());
            char *data = nullptr;
            const long size = BIO_get_mem_data(bio, &data);
            std::string pem(data, static_cast<size_t>(size));
            BIO_free(bio);
            return pem;
        }

        // EVP_DigestSignFinal is called twice: first with a null buffer to get the largest
        // possible size, then to sign. After signing, size holds the actual length, which can be
        // shorter for EC keys, hence the resize.
        std::string sign(const std::string &content) const {
            EVP_MD_CTX *ctx = EVP_MD_CTX_new();
            size_t size = 0;
            EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, _key.get());
            EVP_DigestSignUpdate(ctx, content.data(), content.size());
            EVP_DigestSignFinal(ctx, nullptr, &size);
            std::string signature(size, '\0');
            EVP_DigestSignFinal(ctx, reinterpret_cast<unsigned char *>(signature.data()), &size);
            signature.resize(size);
            EVP_MD_CTX_free(ctx);
            return signature;
        }

    private:
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> _key;
};

// Saves the first argument as the marker path, drops it, and prints the rest one per line. The
// quoted "$@" keeps each argument whole.
const std::string installerScript = "#!/bin/sh\n"
                                    "marker=\"$1\"\n"
                                    "shift\n"
                                    "printf '%s\\n' \"$@\" > \"$marker\"\n";

// One signature case: the key type, the change to make before checking, and whether the check
// should pass.
struct SignatureCase {
        const char *name;
        bool rsa;
        bool tamperFile;
        bool otherKey;
        bool truncateSignature;
        bool valid;
};

TEST(DigitalSignatureCheckerTest, OnlyTheUntouchedFileSignedWithTheTrustedKeyPasses) {
    const std::vector<SignatureCase> cases = {
            {"EC key, untouched", false, false, false, false, true},
            {"RSA key, untouched", true, false, false, false, true},
            {"one byte changed", false, true, false, false, false},
            {"signed with another key", false, false, true, false, false},
            {"signature cut short", true, false, false, true, false},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        test::TempDir dir;
        const SigningKey trusted(testCase.rsa);
        const SigningKey other(testCase.rsa);
        const SyncPath installer = dir.path() / "installer.run";
        std::string content = installerScript + std::string(100000, 'p');

        // The signature is made before any tampering. Flipping the lowest bit of the middle byte
        // afterwards leaves a file its signature no longer matches.
        std::string signature = (testCase.otherKey ? other : trusted).sign(content);
        // A signature cut in half is malformed.
        if (testCase.truncateSignature) signature.resize(signature.size() / 2);
        if (testCase.tamperFile) content[content.size() / 2] ^= 0x01;
        test::writeFile(installer, content);
        test::writeFile(DigitalSignatureChecker::signaturePathFor(installer), signature);

        const DigitalSignatureChecker checker(installer, DigitalSignatureChecker::signaturePathFor(installer),
                                              trusted.publicKeyPem());
        EXPECT_EQ(checker.isValid(), testCase.valid) << checker.error();
        // error() is empty exactly when the check passes.
        EXPECT_EQ(checker.error().empty(), testCase.valid);
    }
}

TEST(DigitalSignatureCheckerTest, AMissingOrEmptySignatureAndTheWrongBuiltInKeyAreRefused) {
    test::TempDir dir;
    const SigningKey key(false);
    const SyncPath installer = dir.path() / "installer.run";
    test::writeFile(installer, installerScript);
    const SyncPath signature = DigitalSignatureChecker::signaturePathFor(installer);

    // A missing signature file fails, and so does an empty one.
    EXPECT_FALSE(DigitalSignatureChecker(installer, signature, key.publicKeyPem()).isValid());
    test::writeFile(signature, "");
    EXPECT_FALSE(DigitalSignatureChecker(installer, signature, key.publicKeyPem()).isValid());

    test::writeFile(signature, key.sign(installerScript));
    EXPECT_TRUE(DigitalSignatureChecker(installer, signature, key.publicKeyPem()).isValid());
    // Without a key of its own the checker trusts only the release key.
    EXPECT_FALSE(DigitalSignatureChecker(installer, signature).isValid());
    // A key text that is not PEM also fails.
    EXPECT_FALSE(DigitalSignatureChecker(installer, signature, "not a key").isValid());
}

TEST(DigitalSignatureCheckerTest, ASignatureFileIsReadWholeUpToItsLimitOnly) {
    test::TempDir dir;
    const SyncPath signature = dir.path() / "file.sig";
    const struct {
            size_t size;
            bool accepted;
    } cases[] = {{1, true}, {64 * 1024, true}, {64 * 1024 + 1, false}, {1024 * 1024, false}};
    for (const auto &c : cases) {
        test::writeFile(signature, std::string(c.size, 'x'));
        std::string read;
        std::string error;
        EXPECT_EQ(DigitalSignatureChecker::readSignature(signature, read, error), c.accepted) << c.size;
        if (c.accepted) {
            EXPECT_EQ(read.size(), c.size);
        }
    }
}

class InstallerStartTest : public testing::Test {
    protected:
        void SetUp() override {
            _installer = _dir.path() / "installer.run";
            test::writeFile(_installer, installerScript);
            // owner_all gives read, write and execute to the owner only, so the script can run and
            // no one else can write to it.
            std::filesystem::permissions(_installer, std::filesystem::perms::owner_all);
            test::writeFile(DigitalSignatureChecker::signaturePathFor(_installer), _key.sign(installerScript));
        }

        // The signature path always comes from the fixture's own installer, so a test can pass
        // another installer path and still have a valid signature. The arguments hold a space, a
        // semicolon and $HOME, which a shell would split, run or expand.
        bool start(const SyncPath &installer, int64_t &pid) {
            return Utility::startVerifiedInstaller(installer, DigitalSignatureChecker::signaturePathFor(_installer),
                                                   _key.publicKeyPem(), {_marker.native(), "a b; touch pwned", "$HOME"}, pid);
        }

        test::TempDir _dir;
        SigningKey _key{false};
        SyncPath _installer;
        SyncPath _marker = _dir.path() / "marker";
};

TEST_F(InstallerStartTest, AVerifiedInstallerStartsWithItsArgumentsUntouched) {
    int64_t pid = -1;
    ASSERT_TRUE(start(_installer, pid));
    ASSERT_GT(pid, 0);
    int status = 0;
    // The test reaps the child itself, so the returned pid must be that of the started process.
    ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Every argument arrives as it was given: no shell saw them.
    EXPECT_EQ(test::readFile(_marker), "a b; touch pwned\n$HOME\n");
    EXPECT_FALSE(std::filesystem::exists(_dir.path() / "pwned"));
}

TEST_F(InstallerStartTest, ATamperedInstallerIsNotStarted) {
    // Changing the script after it was signed makes the signature check fail.
    test::writeFile(_installer, installerScript + "touch \"$marker.tampered\"\n");
    int64_t pid = 0;
    EXPECT_FALSE(start(_installer, pid));
    // A refused start sets the pid to -1.
    EXPECT_EQ(pid, -1);
    EXPECT_FALSE(std::filesystem::exists(_marker));
}

TEST_F(InstallerStartTest, AnInstallerReachedThroughALinkOrWritableByOthersIsNotStarted) {
    const SyncPath link = _dir.path() / "link.run";
    std::filesystem::create_symlink(_installer, link);
    int64_t pid = 0;
    // The link leads to the valid, signed installer, yet it is refused.
    EXPECT_FALSE(start(link, pid));

    // With group write added the start is refused, even though the content still matches its
    // signature.
    std::filesystem::permissions(_installer, std::filesystem::perms::group_write, std::filesystem::perm_options::add);
    EXPECT_FALSE(start(_installer, pid));
    EXPECT_FALSE(std::filesystem::exists(_marker));
}

} // namespace
} // namespace ZYN
