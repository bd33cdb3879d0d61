/*
 * Turns the server's arguments into ServerOptions flags and builds the texts printed for them.
 * Each argument is compared exactly against the known spellings; an argument that is neither an
 * option nor a valid sign-in link is kept in unknown. messageForRunningInstance picks a single
 * message for an already running server by fixed precedence.
 */
#include "serveroptions.h"

#include <QUrl>
#include <QUrlQuery>

namespace ZYN {

namespace {

// The link must name our scheme and host and carry both values: anything else is not taken as a sign-in.
bool isSignInLink(const std::string &arg) {
    // In StrictMode, a string QUrl cannot parse strictly yields an invalid URL and is rejected.
    const QUrl url(QString::fromStdString(arg), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != "zyndro" || url.host(QUrl::FullyDecoded) != "auth-desktop") return false;
    const QUrlQuery query(url);
    return !query.queryItemValue("code").isEmpty() && !query.queryItemValue("state").isEmpty();
}

} // namespace

ServerOptions ServerOptions::parse(const std::vector<std::string> &args) {
    ServerOptions options;
    // A repeated option just sets its flag again; a second sign-in link replaces the first.
    for (const auto &arg : args) {
        if (arg == "--help" || arg == "-h")
            options.helpAsked = true;
        else if (arg == "--version" || arg == "-v")
            options.versionAsked = true;
        else if (arg == "--clearSyncNodes")
            options.clearSyncNodesAsked = true;
        else if (arg == "--clearKeychainKeys")
            options.clearKeychainKeysAsked = true;
        else if (arg == "--settings")
            options.settingsAsked = true;
        else if (arg == "--synthesis")
            options.synthesisAsked = true;
        else if (arg == "--crashRecovered")
            options.crashRecovered = true;
        else if (arg == "--noUpdate")
            options.noUpdate = true;
        else if (arg == "--noClient")
            options.noClient = true;
        else if (isSignInLink(arg))
            options.redirectLoginUrl = arg;
        else
            options.unknown.push_back(arg);
    }
    return options;
}

std::string ServerOptions::messageForRunningInstance() const {
    // Precedence example: with both --settings and --synthesis, only "showSettings" is sent.
    if (settingsAsked) return "showSettings";
    if (synthesisAsked) return "showSynthesis";
    // The link follows the "$$$" separator unchanged.
    if (!redirectLoginUrl.empty()) return "redirectLogin$$$" + redirectLoginUrl;
    // The fallback when none of the requests above was given.
    return "restartClient";
}

std::string ServerOptions::unknownOptionText(const std::string &option) {
    return "Unrecognized option '" + option + "'\nTry '--help' for more information.\n";
}

std::string ServerOptions::helpText(const std::string &appName, const std::string &version) {
    return appName + " version " + version +
           "\n"
           "File synchronisation desktop utility.\n\n"
           "Options:\n"
           "  -h, --help            show this help and exit\n"
           "  -v, --version         show the version and exit\n"
           "  --settings            ask the running server to show the settings window\n"
           "  --synthesis           ask the running server to show the activity window\n"
           "  --noClient            do not start the client program\n"
           "  --noUpdate            do not look for updates in this run\n"
           "  --crashRecovered      started again after a crash of the server\n"
           "  --clearSyncNodes      forget what every sync knows of its items, then exit\n"
           "  --clearKeychainKeys   delete every stored sign-in, then exit\n";
}

} // namespace ZYN
