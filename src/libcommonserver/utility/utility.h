#pragma once

#include "libcommon/utility/types.h"

#include <log4cplus/logger.h>

#include <QString>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace Poco {
class URI;
namespace Net {
class HTTPResponse;
}
namespace XML {
class Node;
}
} // namespace Poco

namespace ZYN {

struct ItemType;
class DirectoryEntry;

// Server-side helpers. Names and paths are UTF-8 (SyncName); "wide" texts are SyncName as well.
class Utility {
    public:
        // --- server error texts (those of paths, names and IoError are in libcommon/utility/formatting.h) ---
        static std::string formatRequest(const Poco::URI &uri, const std::string &code, const std::string &description);
        static std::string formatGenericServerError(const std::string &text, const Poco::Net::HTTPResponse &response);
        static void logGenericServerError(const log4cplus::Logger &logger, const std::string &errorTitle, const std::string &text,
                                          const Poco::Net::HTTPResponse &response);

        static ExitCause exitCauseFromInaccessibleSyncDirectory(const SyncPath &path,
                                                                const SourceLocation &location = SourceLocation::currentLoc());
        static bool isHttpServerError(int status);
        static bool isToleratedVfsStartFailure(const ExitInfo &exitInfo);

        // Short identifier of a source location, e.g. "APP:1093".
        static std::string errId(const std::string &fileName, int line);

        static log4cplus::Logger logger();

        // --- sync names ---
        [[nodiscard]] static bool normalizedSyncName(const SyncName &name, SyncName &normalizedName,
                                                     UnicodeNormalization normalization = UnicodeNormalization::NFC);
        [[nodiscard]] static bool normalizedSyncPath(const SyncPath &path, SyncPath &normalizedPath,
                                                     UnicodeNormalization normalization = UnicodeNormalization::NFC);
        [[nodiscard]] static bool checkIfSameNormalization(const SyncName &a, const SyncName &b, bool &isSame);
        [[nodiscard]] static bool checkIfSameNormalization(const SyncPath &a, const SyncPath &b, bool &isSame);
        [[nodiscard]] static bool checkIfEqualUpToCaseAndEncoding(const SyncPath &a, const SyncPath &b, bool &isEqual);
        static SyncName sharedFolderName();
        static SyncName commonDocumentsFolderName();
        // False only when the entry's type cannot be determined (ioError says why).
        [[nodiscard]] static bool checkIfDirEntryIsManaged(const std::filesystem::directory_entry &dirEntry, bool &isManaged,
                                                           IoError &ioError);
        [[nodiscard]] static bool checkIfDirEntryIsManaged(const std::filesystem::directory_entry &dirEntry, bool &isManaged,
                                                           IoError &ioError, const ItemType &itemType);
        // The same for an entry of IoHelper::DirectoryIterator.
        [[nodiscard]] static bool checkIfDirEntryIsManaged(const DirectoryEntry &dirEntry, bool &isManaged, IoError &ioError);
        [[nodiscard]] static bool checkIfDirEntryIsManaged(const DirectoryEntry &dirEntry, bool &isManaged, IoError &ioError,
                                                           const ItemType &itemType);

        // --- disk space, temporary files, processes ---
        static int64_t freeDiskSpaceLimit();
        static int64_t getFreeDiskSpace(const SyncPath &path); // -1: unknown
        static bool enoughSpace(const SyncPath &path);
        [[nodiscard]] static IoError tryCreateTmpFile(const SyncName &fileName);
        static SyncName logFileName();
        static SyncName logFileNameWithTime();
        // The data folder of the installation, <prefix>/share/zyndro, where the default exclusion lists go.
        static SyncPath installedDataDir();
        // The default exclusion list: in test mode its name (relative to the working directory); else the first
        // found of: beside the executable, the installation's data folder, <executable's folder>/../share/zyndro.
        // When none exists, the path in the installation's data folder.
        static SyncPath getExcludedTemplateFilePath(bool test = false);
        [[nodiscard]] static bool longPath(const SyncPath &shortPathIn, SyncPath &longPathOut, bool &notFound);
        // Starts the program with these arguments (no shell) and does not wait for it.
        [[nodiscard]] static bool runDetachedProcess(const SyncPath &program, const std::vector<std::string> &arguments = {});
        static void msleep(int msec);

        // --- hashes and byte texts ---
        static std::string computeMd5Hash(const std::string &text);
        static std::string computeMd5Hash(const char *data, std::size_t length);
        static std::string computeXxHash(const std::string &text);
        static std::string computeXxHash(const char *data, std::size_t length);
        static std::string xxHashToStr(uint64_t hash);
        // XXH3-64 of a file's bytes, read in 1 MiB pieces; hash is set only on Success. A symbolic link is not
        // followed: hashing one is refused.
        [[nodiscard]] static IoError computeFileXxHash(const SyncPath &path, std::string &hash);
        static void str2HexStr(const std::string &input, std::string &output, bool upperCase = false);
        static void strHex2Str(const std::string &input, std::string &output);

        // --- strings, XML, environment ---
        static std::vector<std::string> splitStr(const std::string &text, char separator);
        static std::string joinStr(const std::vector<std::string> &pieces, char separator = 0);
        static std::string joinStringSet(const std::unordered_set<std::string> &set);
        // Defined apart (utilityxml.cpp): its callers link Poco::XML.
        [[nodiscard]] static bool findNodeValue(const Poco::XML::Node &node, const std::string &path, std::string &value);
        static bool isCreationDateValid(int64_t creationDate);
        [[nodiscard]] static bool getLinuxDesktopType(std::string &currentDesktop);

        // --- system integration (registry stand-ins, launch at log-on, URL scheme, navigation pane, installer check) ---
        // The signed-in user's name; the user id in decimal when the account has no name.
        static std::string userName();

        // Launch at log-on: the XDG autostart entry "<appName>.desktop" of the user ($XDG_CONFIG_HOME/autostart)
        // or, read only, of the system ($XDG_CONFIG_DIRS, /etc/xdg by default). An entry marked Hidden does not count.
        static bool hasLaunchOnStartup(const std::string &appName);
        static bool hasSystemLaunchOnStartup(const std::string &appName);
        // Writes (enable) or removes the user's entry; the second name takes no part in it.
        [[nodiscard]] static bool setLaunchOnStartup(const std::string &appName, const std::string &otherAppName, bool enable);
        static SyncPath launchOnStartupFilePath(const std::string &appName);

        // The "zyndro" URL scheme: a desktop entry ($XDG_DATA_HOME/applications) that starts the server with the
        // link as its argument, made the scheme's default handler with xdg-mime when that is installed.
        [[nodiscard]] static bool registerUrlScheme();
        static SyncPath urlSchemeDesktopFilePath();

        // The file manager's side pane: one GTK bookmark per sync folder. The class id of the sync identifies the
        // entry; lines that the user wrote are never changed.
        static void addNavigationPaneEntry(const std::string &clsid, const SyncPath &folderPath, bool pinned);
        static void setNavigationPaneEntryPinned(const std::string &clsid, bool pinned);
        static void removeNavigationPaneEntry(const std::string &clsid);
        // The class ids of the entries that exist, for the clean-up at start-up.
        static std::vector<std::string> navigationPaneEntryIds();
        static SyncPath navigationPaneIndexFilePath();

        // Starts a downloaded installer only when its detached signature verifies against the public key (PEM).
        // The file is checked and started through the same open descriptor, so what runs is what was checked.
        // The process id of the installer is returned for the caller to reap.
        [[nodiscard]] static bool startVerifiedInstaller(const SyncPath &installerPath, const SyncPath &signaturePath,
                                                         const std::string &publicKeyPem,
                                                         const std::vector<std::string> &arguments, int64_t &processId);
        // --- end system integration ---
};

} // namespace ZYN
