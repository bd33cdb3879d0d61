#pragma once

#include "libcommon/utility/types.h"

#include <Poco/Dynamic/Struct.h>
#include <Poco/Dynamic/Var.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

class QObject;

namespace ZYN {

// Last enumerator of the enumerations whose structure-form reader is range-checked.
template<class E>
struct CheckedEnumLast {};
template<>
struct CheckedEnumLast<VersionChannel> {
        static constexpr VersionChannel value = VersionChannel::Unknown;
};
template<>
struct CheckedEnumLast<Language> {
        static constexpr Language value = Language::Dutch;
};
template<>
struct CheckedEnumLast<NotificationsDisabled> {
        static constexpr NotificationsDisabled value = NotificationsDisabled::Always;
};
template<>
struct CheckedEnumLast<LogLevel> {
        static constexpr LogLevel value = LogLevel::Fatal;
};
template<>
struct CheckedEnumLast<ProxyType> {
        static constexpr ProxyType value = ProxyType::Socks5;
};
template<>
struct CheckedEnumLast<VirtualFileMode> {
        static constexpr VirtualFileMode value = VirtualFileMode::Mac;
};

template<class E>
concept CheckedEnum = std::is_enum_v<E> && requires {
    CheckedEnumLast<E>::value;
};

// Kinds of service address.
enum class ServiceUrl : int32_t { Api, DriveApi, NotifyApi, Login };

class CommonUtility {
    public:
        // Raised by the range-checked enumeration readers of the structure form.
        class InvalidEnumerationValue : public std::exception {
            public:
                const char *what() const noexcept override { return "Invalid enumeration value"; }
        };

        using ProgressCallback = std::function<bool(int)>;
        using SignalHandler = void (*)(int);

        // ---- Text and encodings ------------------------------------------------------------
        // "Wide" text is the item-name type (UTF-8 on this platform): the conversions keep the bytes.
        static SyncName s2ws(const std::string &str);
        static std::string ws2s(const SyncName &str);
        static std::string ws2s(const std::wstring &str);
        static std::wstring toWString(const std::string &utf8);
        static bool isValidUtf8(const std::string &str);

        static void strToBase64(const std::string &str, std::string &base64);
        static void wstrToBase64(const SyncName &str, std::string &base64);
        static void wstrToBase64(const std::wstring &str, std::string &base64);
        static void bytesToBase64(const std::vector<unsigned char> &bytes, std::string &base64);
        // The decoders raise Poco::DataFormatException on text that is not base64.
        static void base64ToStr(const std::string &base64, std::string &str);
        static void base64ToWStr(const std::string &base64, SyncName &str);
        static void base64ToWStr(const std::string &base64, std::wstring &str);
        static void base64ToBytes(const std::string &base64, std::vector<unsigned char> &bytes);

        // 4-byte big-endian integers of the legacy client channel.
        static QByteArray toQByteArray(int value);
        static int toInt(QByteArray byteArray);

        static std::string toUpper(const std::string &str);
        static std::string toLower(const std::string &str);
        static std::string ltrim(const std::string &str);
        static std::string rtrim(const std::string &str);
        static std::string trim(const std::string &str);
        static std::wstring ltrim(const std::wstring &str);
        static std::wstring rtrim(const std::wstring &str);
        static std::wstring trim(const std::wstring &str);

        static bool startsWith(const std::string &str, const std::string &prefix);
        static bool startsWith(const std::wstring &str, const std::wstring &prefix);
        static bool startsWithInsensitive(const std::string &str, const std::string &prefix);
        static bool startsWithInsensitive(const std::wstring &str, const std::wstring &prefix);
        static bool endsWith(const std::string &str, const std::string &suffix);
        static bool endsWith(const std::wstring &str, const std::wstring &suffix);
        static bool endsWithInsensitive(const std::string &str, const std::string &suffix);
        static bool endsWithInsensitive(const std::wstring &str, const std::wstring &suffix);
        static bool contains(const std::string &str, const std::string &needle);
        static bool contains(const std::wstring &str, const std::wstring &needle);
        static bool containsInsensitive(const std::string &str, const std::string &needle);
        static bool containsInsensitive(const std::wstring &str, const std::wstring &needle);

        static std::vector<std::string> splitStr(const std::string &str, const std::string &sep);
        static std::vector<std::wstring> splitStr(const std::wstring &str, const std::wstring &sep);
        static QString escape(const QString &text);
        static QString truncateLongText(const QString &text);

        // ---- File compression -----------------------------------------------------------
        [[nodiscard]] static bool compressFile(const QString &inputName, const QString &gzipName,
                                               const ProgressCallback &progress = {});
        [[nodiscard]] static bool compressFile(const std::string &inputName, const std::string &gzipName,
                                               const ProgressCallback &progress = {});
        [[nodiscard]] static bool compressFile(const std::wstring &inputName, const std::wstring &gzipName,
                                               const ProgressCallback &progress = {});

        // ---- Application folders ------------------------------------------------------------
        static SyncPath getGenericAppSupportDir();
        // Makes `path` a folder private to the user: created 0700 (parents as needed) when missing; an existing one
        // is refused when it is a link or not a folder, belongs to another user or grants any right to group or
        // others. Returns why it is refused, naming it as `what`; empty when it is usable.
        [[nodiscard]] static std::string privateDirRefusal(const SyncPath &path, const std::string &what);
        // The per-user application folder (0700), created when missing; empty on failure.
        static SyncPath getAppSupportDir();
        // The per-user temporary root: ZYNDRO_TMP_PATH, else ${TMPDIR:-/tmp}/zyndro-<uid>, checked by
        // privateDirRefusal: when refused, the result is empty and `refusal` says why.
        static SyncPath getTmpRootDir();
        static SyncPath getTmpRootDir(std::string &refusal);
        // The per-user cache folder, private (see privateDirRefusal); empty when refused.
        static SyncPath getAppCacheDir();
        // Folder for local sockets: $XDG_RUNTIME_DIR/Zyndro (0700), else the temporary root.
        static SyncPath getRuntimeDir();
        static SyncPath workingDirPath();
        static void setWorkingDirPath(const SyncPath &path);
        static SyncPath applicationFilePath();
        // An XDG base folder: the variable when it holds an absolute path, else the fallback below the home folder
        // (HOME, else the user database); empty when there is no home.
        static SyncPath xdgDir(const char *variable, const char *homeFallback);

        // ---- Languages and translations -----------------------------------------------------
        static void setupTranslations(QObject *app, Language language);
        static void resetTranslations();
        static QString languageCode(Language language);
        static Language languageFromCode(const QString &code);
        static bool isSupportedLanguage(const QString &code);
        static bool languageCodeIsEnglish(const QString &code);
        static QStringList languageCodeList(Language language);

        // ---- Environment --------------------------------------------------------------------
        static std::string readEnvironmentVariable(const std::string &name, bool &isSet);
        static std::string readEnvironmentVariable(const std::string &name);
        static std::string envVarValue(const std::string &name, bool &isSet) { return readEnvironmentVariable(name, isSet); }
        static std::string envVarValue(const std::string &name) { return readEnvironmentVariable(name); }
        // 0 on success (or when an existing variable is kept), else the system's error number.
        static int writeEnvironmentVariable(const char *name, const char *value, int overwrite);
        static bool isFileSizeMismatchDetectionEnabled();

        // ---- Signals and crash markers ---------------------------------------------------------
        // Installs `handler` for SIGTERM, SIGABRT, SIGINT, SIGSEGV, SIGFPE and SIGILL on an alternate stack;
        // after it returns, the signal is raised again with its default action. The handler must be
        // async-signal-safe; writeMarkerFile is (the marker paths are built here, beforehand).
        [[nodiscard]] static bool installSignalHandler(SignalHandler handler);
        // Installs a handler that writes the marker of `appType` with the signal caught, then re-raises.
        [[nodiscard]] static bool installSignalHandler(AppType appType);
        static SignalCategory signalCategory(SignalType signal);
        static SyncPath markerFilePath(AppType appType, SignalCategory category);
        static SyncPath signalFilePath(AppType appType, SignalCategory category) { return markerFilePath(appType, category); }
        // Builds the marker paths ahead so that writeMarkerFile allocates nothing when called in a handler.
        static void prepareMarkerFiles(AppType appType);
        static void writeMarkerFile(AppType appType, SignalType signal);
        static void writeSignalFile(AppType appType, SignalType signal) { writeMarkerFile(appType, signal); }
        // Reads and removes a marker; `signal` is None when there is none. False when it could not be removed.
        [[nodiscard]] static bool takeMarkerFile(AppType appType, SignalCategory category, SignalType &signal);
        [[nodiscard]] static bool readSignalFile(AppType appType, SignalCategory category, SignalType &signal) {
            return takeMarkerFile(appType, category, signal);
        }
        static void writeDebugEventFile(const std::string &text, bool crash);
        [[noreturn]] static void crash();

        // ---- Paths and names ----------------------------------------------------------------
        static bool isSubDir(const SyncPath &ancestor, const SyncPath &path);
        static bool isDescendantOrEqual(const SyncPath &path, const SyncPath &ancestor);
        static bool isStrictDescendant(const SyncPath &path, const SyncPath &ancestor);
        static bool isVolumeRoot(const SyncPath &path, SyncPath &suggestedPath);
        static bool isForbiddenSyncDir(const SyncPath &path, SyncPath &suggestedPath) {
            return isVolumeRoot(path, suggestedPath);
        }

        enum class PathRelation { Equal, Inside, Outside };
        // Where `path` lies relative to `rootPath`, element by element; `relative` is set when Inside.
        static PathRelation pathRelation(const SyncPath &rootPath, const SyncPath &path, SyncPath &relative);
        // The part of `path` below `rootPath`; empty when equal or outside (pathRelation tells them apart).
        static SyncPath relativePath(const SyncPath &rootPath, const SyncPath &path);
        static std::vector<SyncName> splitPath(const SyncPath &path);

        [[nodiscard]] static bool normalizedSyncName(const SyncName &name, SyncName &normalizedName,
                                                     UnicodeNormalization form = UnicodeNormalization::NFC);
        static std::unordered_set<SyncName> computeSyncNameNormalizations(const SyncName &name);
        // Every mix of forms per segment: up to 3^n texts. To test equality, compare normalised forms instead.
        static std::unordered_set<SyncName> computePathNormalizations(const SyncPath &path);

        // ---- File systems and disk space ----------------------------------------------------
        static std::string fileSystemName(const SyncPath &path);
        static std::string fileSystemNameCached(const SyncPath &path);
        static bool isNTFS(const SyncPath &path);
        static bool isFAT(const SyncPath &path);
        static bool isAPFS(const SyncPath &path);
        static bool isVfsSupported(const SyncPath &path);
        static bool isFileSystemSupported(const SyncPath &path);
        static bool isSupportedFileSystem(const SyncPath &path) { return isFileSystemSupported(path); }
        static uint64_t maxPathLength();
        static int64_t freeDiskSpace(const QString &path);

        // ---- Random identifiers --------------------------------------------------------------
        static const std::string alphanumericAlphabet;
        static const std::string unreservedAlphabet;
        static std::string randomText(const std::string &alphabet, int length);
        static std::string randomAlphanumericText(int length) { return randomText(alphanumericAlphabet, length); }
        static std::string randomUnreservedText(int length) { return randomText(unreservedAlphabet, length); }
        static std::string generateRandomString(const std::string &alphabet, int length) { return randomText(alphabet, length); }
        static std::string generateRandomStringAlphaNum(int length) { return randomAlphanumericText(length); }
        static std::string generateRandomStringPKCE(int length) { return randomUnreservedText(length); }
        static std::string randomAlphaNumString(int length) { return randomAlphanumericText(length); }
        static std::string randomAlphanumericString(int length) { return randomAlphanumericText(length); }
        static std::string newUuidText();
        static std::string createUuidString() { return newUuidText(); }

        // ---- Versions and platform ----------------------------------------------------------
        static const std::string &currentVersion();
        static const std::string &currentVersionWithBuild();
        static int currentBuildNumber();
        static std::string versionText(); // "3.8.5 (build 2)"
        static std::string dbVersionNumber(const std::string &version);
        static void versionNumbers(const std::string &version, std::vector<int32_t> &numbers);
        static bool isVersionLower(const std::string &version1, const std::string &version2);
        static const std::string &userAgentString();
        static Platform platform();
        static std::string getOsVersion();
        static bool isWindows() { return false; }
        static bool isMac() { return false; }
        static bool isLinux() { return true; }

        // ---- Service URLs -------------------------------------------------------------------
        static bool usePreprodUrl();
        // Production bases are settings: the program may replace the built-in defaults at start-up.
        static void setProductionUrl(ServiceUrl kind, const std::string &url);
        // The base of a service: its environment override, else the pre-production or production value.
        static std::string serviceUrl(ServiceUrl kind, bool preprod);
        static std::string apiUrl(uint8_t apiVersion, bool forceProduction = false);
        static std::string driveApiUrl(uint8_t apiVersion);
        static std::string notifyApiUrl(uint8_t apiVersion);
        static std::string loginApiUrl();
        // An extra CA certificate file to trust (ZYNDRO_CA_FILE); empty when none.
        static std::string extraCaFile();

        // ---- Application-state values ---------------------------------------------------------
        static std::string appStateKeyToString(AppStateKey key);
        [[nodiscard]] static bool appStateValueToString(const AppStateValue &value, std::string &text);
        [[nodiscard]] static bool stringToAppStateValue(const std::string &text, AppStateValue &value);

        // ---- Display ---------------------------------------------------------------------------
        static QString documentIconPath(const QString &filePath, NodeType type);
        static QString getFileIconPath(const QString &filePath, NodeType type) { return documentIconPath(filePath, type); }
        static bool isDarkColor(int red, int green, int blue);
        static QString homeRelativeDisplayPath(const QString &path);
        static QString homeRelativePath(const QString &path) { return homeRelativeDisplayPath(path); }
        static std::string macApplicationIconPath(bool flag);
        static bool isDarkMode();

        // ---- Structure form of the information records ---------------------------------------
        // The value under `key`; raises Poco::NotFoundException carrying the key when it is missing.
        static const Poco::Dynamic::Var &valueFromStruct(const Poco::DynamicStruct &str, const std::string &key) {
            return str[key];
        }

        // Reads one value. Missing key: Poco::NotFoundException; empty value: Poco::InvalidAccessException;
        // unconvertible value: the conversion's exception; texts and bytes are base64; checked enumerations
        // above their last value (compared unsigned) raise InvalidEnumerationValue.
        template<class T>
        static void readValueFromStruct(const Poco::DynamicStruct &str, const std::string &key, T &value) {
            const Poco::Dynamic::Var &var = valueFromStruct(str, key);
            if constexpr (std::is_same_v<T, std::string>) {
                std::string decoded;
                base64ToStr(var.convert<std::string>(), decoded);
                value = std::move(decoded);
            } else if constexpr (std::is_same_v<T, std::wstring>) {
                std::wstring decoded;
                base64ToWStr(var.convert<std::string>(), decoded);
                value = std::move(decoded);
            } else if constexpr (std::is_same_v<T, QString>) {
                std::string decoded;
                base64ToStr(var.convert<std::string>(), decoded);
                value = QString::fromStdString(decoded);
            } else if constexpr (std::is_same_v<T, std::vector<unsigned char>>) {
                std::vector<unsigned char> decoded;
                base64ToBytes(var.convert<std::string>(), decoded);
                value = std::move(decoded);
            } else if constexpr (CheckedEnum<T>) {
                readValueFromStruct(str, key, value, CheckedEnumLast<T>::value);
            } else if constexpr (std::is_enum_v<T>) {
                value = static_cast<T>(var.convert<int>());
            } else {
                value = var.convert<T>();
            }
        }

        // Reads an enumeration, raising InvalidEnumerationValue above `last` (compared unsigned).
        template<class E>
        requires std::is_enum_v<E>
        static void readValueFromStruct(const Poco::DynamicStruct &str, const std::string &key, E &value, E last) {
            const int number = valueFromStruct(str, key).convert<int>();
            if (static_cast<uint32_t>(number) > static_cast<uint32_t>(ZYN::toInt(last))) throw InvalidEnumerationValue();
            value = static_cast<E>(number);
        }

        // Reads a nested structure through `converter` (Var holding the structure -> T). A value that is not
        // a structure raises Poco::BadCastException.
        template<class T, class Converter>
        requires std::is_invocable_v<Converter, const Poco::Dynamic::Var &>
        static void readValueFromStruct(const Poco::DynamicStruct &str, const std::string &key, T &value, Converter converter) {
            const Poco::Dynamic::Var &var = valueFromStruct(str, key);
            const Poco::Dynamic::Var nested(var.extract<Poco::DynamicStruct>());
            value = converter(nested);
        }

        // Inserts one value; a key already present keeps its first value. Texts and bytes go in as base64,
        // enumerations as their 32-bit number, 64-bit integers as Poco::Int64 (Poco::UInt64 when unsigned).
        template<class T>
        static void writeValueToStruct(Poco::DynamicStruct &str, const std::string &key, const T &value) {
            if constexpr (std::is_same_v<T, QString>) {
                std::string base64;
                strToBase64(value.toStdString(), base64);
                str.insert(key, base64);
            } else if constexpr (std::is_same_v<T, std::wstring>) {
                std::string base64;
                wstrToBase64(value, base64);
                str.insert(key, base64);
            } else if constexpr (std::is_same_v<T, std::vector<unsigned char>>) {
                std::string base64;
                bytesToBase64(value, base64);
                str.insert(key, base64);
            } else if constexpr (std::is_convertible_v<const T &, std::string>) {
                std::string base64;
                strToBase64(std::string(value), base64);
                str.insert(key, base64);
            } else if constexpr (std::is_enum_v<T>) {
                str.insert(key, static_cast<int32_t>(ZYN::toInt(value)));
            } else if constexpr (std::is_same_v<T, bool>) {
                str.insert(key, value);
            } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 8) {
                str.insert(key, static_cast<Poco::UInt64>(value));
            } else if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {
                str.insert(key, static_cast<Poco::Int64>(value));
            } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 4) {
                str.insert(key, static_cast<Poco::UInt32>(value));
            } else if constexpr (std::is_integral_v<T>) {
                str.insert(key, static_cast<int32_t>(value));
            } else {
                str.insert(key, value);
            }
        }

        // Inserts what `converter` makes of the value (for nested records).
        template<class T, class Converter>
        requires std::is_invocable_v<Converter, const T &>
        static void writeValueToStruct(Poco::DynamicStruct &str, const std::string &key, const T &value, Converter converter) {
            str.insert(key, Poco::Dynamic::Var(converter(value)));
        }

        // Inserts a text as it stands (already base64).
        static void writeRawValueToStruct(Poco::DynamicStruct &str, const std::string &key, const std::string &value) {
            str.insert(key, value);
        }

        // Inserts a list as a Poco::Dynamic::Array of what `converter` makes of each element.
        template<class List, class Converter>
        static void writeValueListToStruct(Poco::DynamicStruct &str, const std::string &key, const List &list,
                                           Converter converter) {
            Poco::Dynamic::Array array;
            for (const auto &element : list) array.emplace_back(converter(element));
            str.insert(key, array);
        }
};

// UTF-8 text as an item name.
SyncName Str2SyncName(const std::string &str);

// Folder of the translation files.
QString applicationTrPath();

} // namespace ZYN
