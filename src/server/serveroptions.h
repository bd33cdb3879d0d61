#pragma once

#include <string>
#include <vector>

namespace ZYN {

// The server's command line, read once at start-up. A plain value.
struct ServerOptions {
        bool helpAsked = false;
        bool versionAsked = false;
        bool clearSyncNodesAsked = false;
        bool clearKeychainKeysAsked = false;
        bool settingsAsked = false;
        bool synthesisAsked = false;
        bool crashRecovered = false;
        bool noUpdate = false;
        // Runs without the client program (headless use and tests).
        bool noClient = false;
        // A sign-in link (scheme "zyndro", host "auth-desktop") with its code and state; empty when none.
        std::string redirectLoginUrl;
        // Arguments that are no option of ours, in their order.
        std::vector<std::string> unknown;

        // Reads args, the program name excluded. Never fails: unknown arguments are collected.
        static ServerOptions parse(const std::vector<std::string> &args);

        // A one-shot request that runs instead of the server.
        bool oneShot() const { return helpAsked || versionAsked || clearSyncNodesAsked || clearKeychainKeysAsked; }
        // The message for the running instance: exactly one, by precedence.
        std::string messageForRunningInstance() const;

        // The lines printed for an argument that is no option, the hint included.
        static std::string unknownOptionText(const std::string &option);
        static std::string helpText(const std::string &appName, const std::string &version);
};

} // namespace ZYN
