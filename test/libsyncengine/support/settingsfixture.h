#pragma once

#include "emulator.h"

#include "support/tempdir.h"

#include <filesystem>
#include <string>

namespace ZYN::test {

// An emulator account known to the server: a settings database (opened as the process-wide one) with
// its user, account and drive rows, and its token in the in-memory credential store. The token cache of
// the API jobs starts empty and is emptied again at the end.
class SettingsFixture {
    public:
        static constexpr int userDbId = 1;
        static constexpr int accountDbId = 1;
        static constexpr int driveDbId = 1;

        explicit SettingsFixture(const Emulator &emulator, const std::string &email = "user@example.test");
        // The same for an account made earlier, such as a parent test process's.
        explicit SettingsFixture(const EmulatorAccount &account, const std::string &email = "user@example.test");
        ~SettingsFixture();

        const EmulatorAccount &account() const { return _account; }
        const std::string &keychainKey() const { return _keychainKey; }
        // The row's keychain key now, and whether the credential store still holds a token under the first one.
        std::string storedKeychainKey() const;
        bool credentialStored() const;

    private:
        TempDir _dir;
        std::filesystem::path _previousDir;
        EmulatorAccount _account;
        std::string _keychainKey;
};

} // namespace ZYN::test
