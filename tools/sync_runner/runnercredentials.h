#pragma once

#include <chrono>
#include <string>

namespace ZYN {

// The user's token in the desktop's Secret Service, where the sync's jobs read it. There is no other place:
// without a Secret Service the runner stops with a message that says how to start one.
// Called from the runner's main thread before the sync starts.
class RunnerCredentials {
    public:
        // What a person is told when no Secret Service takes the token.
        static std::string noSecretServiceMessage(const std::string &detail);

        // Whether the Secret Service stores and deletes a test entry within the wait. A store that hangs (a locked
        // keyring waiting for a prompt nobody answers) counts as absent; its thread is left behind, so the caller
        // then ends the process.
        [[nodiscard]] static bool checkStore(std::chrono::seconds wait, std::string &error);

        // Exchanges the refresh token for a new access token and stores the token record under the key.
        [[nodiscard]] static bool storeToken(const std::string &keychainKey, int userId, const std::string &refreshToken,
                                             std::string &error);
};

} // namespace ZYN
