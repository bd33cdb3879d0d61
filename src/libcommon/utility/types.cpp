/*
 * Turns the enumerations and result types declared in types.h into log text. Each toString keeps a
 * static table of value and name pairs and hands it to lookup, which scans it and falls back to
 * noConversionText, so every table must list the same integers as its enumeration. SourceLocation
 * reduces a compiler function signature and a file path to "file:line[function]". ExitInfo builds
 * its text from the names of its code and cause, plus that location whenever the code is not Ok.
 */
#include "libcommon/utility/types.h"

#include <algorithm>
#include <span>
#include <string_view>

namespace ZYN {

// Defined once, so every toString returns the same text, as a copy, for a value that has no row in
// its table.
const std::string noConversionText = "No conversion to string available";

namespace {

// One row of a conversion table: an enumerator's integer value and its name. The text points to a
// string literal, so rows can sit in static constexpr arrays.
struct EnumText {
        int32_t value;
        const char *text;
};

std::string lookup(std::span<const EnumText> table, int32_t value) {
    // A linear scan that stops at the first row with a matching value, so if two rows shared a
    // value the earlier one would win. Tables such as InconsistencyType skip numbers, which is why
    // the search goes by value and not by index.
    const auto it = std::find_if(table.begin(), table.end(), [value](const EnumText &e) { return e.value == value; });
    return it == table.end() ? noConversionText : std::string(it->text);
}

} // namespace

// For "void ZYN::Foo::bar(int)", cutting at the first parenthesis leaves "void ZYN::Foo::bar", the
// last colon leaves "bar", and no space remains. For "int main()" no colon is found, and the space
// step leaves "main".
std::string SourceLocation::functionName() const {
    // A null pointer reads as an empty name, and an empty name gives an empty result.
    std::string_view name(_functionName ? _functionName : "");
    // Parameters are cut first because their types may hold colons and spaces that would mislead
    // the later searches.
    if (const auto paren = name.find('('); paren != std::string_view::npos) name = name.substr(0, paren);
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
    // A full signature keeps its return type before the name.
    if (const auto space = name.rfind(' '); space != std::string_view::npos) name = name.substr(space + 1);
    return std::string(name);
}

std::string SourceLocation::toString() const {
    std::string_view file(_fileName ? _fileName : "");
    // Both separators are searched, so "src\a\b.cpp" and "src/a/b.cpp" both give "b.cpp". A name
    // with neither separator is kept whole.
    if (const auto sep = file.find_last_of("/\\"); sep != std::string_view::npos) file = file.substr(sep + 1);
    std::string text = std::string(file) + ":" + std::to_string(_line);
    if (const auto fn = functionName(); !fn.empty()) text += "[" + fn + "]";
    return text;
}

std::string ExitInfo::srcLocStr() const {
    // A successful result prints no location. Any other code adds " from (b.cpp:42[bar])", and the
    // leading space separates it from the cause in the string conversion.
    return _code == ExitCode::Ok ? std::string() : " from (" + _srcLoc.toString() + ")";
}

ExitInfo::operator std::string() const {
    // For DbError with DbAccessError made at b.cpp:42 in bar, this gives
    // "ExitInfo{DbError-DbAccessError from (b.cpp:42[bar])}".
    return "ExitInfo{" + ZYN::toString(_code) + "-" + ZYN::toString(_cause) + srcLocStr() + "}";
}

std::string toString(ExitInfo e) {
    // Takes its ExitInfo by value and delegates to the explicit conversion, so both produce the
    // same text.
    return static_cast<std::string>(e);
}

std::string toStringWithCode(const ExitInfo &e) {
    // The number in parentheses is operator int, code times 100 plus cause: DbError (5) with
    // DbAccessError (2) prints "...(502)".
    return toString(e) + "(" + std::to_string(static_cast<int>(e)) + ")";
}

// Each row must carry the integer its enumerator has in types.h. ExitCode counts up from Ok = 0
// with no gaps, so rows 0 to 17 match it one to one. A code added to the enumeration but not here
// prints noConversionText.
std::string toString(ExitCode e) {
    static constexpr EnumText table[] = {{0, "Ok"},
                                         {1, "Unknown"},
                                         {2, "NetworkError"},
                                         {3, "InvalidToken"},
                                         {4, "DataError"},
                                         {5, "DbError"},
                                         {6, "BackError"},
                                         {7, "SystemError"},
                                         {8, "FatalError"},
                                         {9, "LogicError"},
                                         {10, "TokenRefreshed"},
                                         {11, "RateLimited"},
                                         {12, "InvalidSync"},
                                         {13, "InvalidOperation"},
                                         {14, "OperationCanceled"},
                                         {15, "UpdateRequired"},
                                         {16, "LogUploadFailed"},
                                         {17, "UpdateFailed"}};
    return lookup(table, toInt(e));
}

// Rows 0 to 61 follow ExitCause in declaration order, and the commented members in types.h are 54
// to 61. Inserting a cause in the middle shifts every later number, both there and here.
std::string toString(ExitCause e) {
    static constexpr EnumText table[] = {{0, "Unknown"},
                                         {1, "WorkerExited"},
                                         {2, "DbAccessError"},
                                         {3, "DbEntryNotFound"},
                                         {4, "InvalidSnapshot"},
                                         {5, "SyncDirDoesntExist"},
                                         {6, "SyncDirAccessError"},
                                         {7, "SyncDirDiskMissing"},
                                         {8, "SyncDirNestingError"},
                                         {9, "SyncDirChanged"},
                                         {10, "HttpErr"},
                                         {11, "HttpErrForbidden"},
                                         {12, "RedirectionError"},
                                         {13, "ApiErr"},
                                         {14, "InvalidSize"},
                                         {15, "FileExists"},
                                         {16, "DirExists"},
                                         {17, "FileAccessError"},
                                         {18, "FileLocked"},
                                         {19, "NotEnoughDiskSpace"},
                                         {20, "DriveAccessError"},
                                         {21, "LoginError"},
                                         {22, "DriveMaintenance"},
                                         {23, "DriveNotRenew"},
                                         {24, "MigrationError"},
                                         {25, "MigrationProxyNotImplemented"},
                                         {26, "InconsistentPinState"},
                                         {27, "FileSizeMismatch"},
                                         {28, "UploadNotTerminated"},
                                         {29, "UnableToStartVfs"},
                                         {30, "NotEnoughMemory"},
                                         {31, "FileTooBig"},
                                         {32, "MoveToTrashFailed"},
                                         {33, "InvalidName"},
                                         {34, "CumuloNotAllowed"},
                                         {35, "CumuloExtNotRunning"},
                                         {36, "NotPlaceHolder"},
                                         {37, "NetworkTimeout"},
                                         {38, "SocketsDefuncted"},
                                         {39, "NotFound"},
                                         {40, "QuotaExceeded"},
                                         {41, "FullListParsingError"},
                                         {42, "OperationCanceled"},
                                         {43, "ShareLinkAlreadyExists"},
                                         {44, "InvalidArgument"},
                                         {45, "InvalidDestination"},
                                         {46, "DriveAsleep"},
                                         {47, "DriveWakingUp"},
                                         {48, "Http5xx"},
                                         {49, "NotEnoughINotifyWatches"},
                                         {50, "FileOrDirectoryCorrupted"},
                                         {51, "TmpDirAccessError"},
                                         {52, "UpdateTreeIntegrityCheckFailed"},
                                         {53, "MissingReplyData"},
                                         {54, "RemoteSyncDirNotFound"},
                                         {55, "LinkNotPlaceable"},
                                         {56, "ReadOnlyFileSystem"},
                                         {57, "FolderNotWritable"},
                                         {58, "FileRescued"},
                                         {59, "NameClash"},
                                         {60, "ExcludedByTemplate"},
                                         {61, "PathTooLong"}};
    return lookup(table, toInt(e));
}

std::string toString(ActionTarget e) {
    static constexpr EnumText table[] = {{0, "Drive"}, {1, "Sync"}, {2, "AllDrives"}};
    return lookup(table, toInt(e));
}

std::string toString(ActionType e) {
    static constexpr EnumText table[] = {{0, "Stop"}, {1, "Start"}};
    return lookup(table, toInt(e));
}

std::string toString(AppStateKey e) {
    // Unknown is listed last, as 9, matching its place in AppStateKey.
    static constexpr EnumText table[] = {{0, "LastServerSelfRestartDate"},
                                         {1, "LastClientSelfRestartDate"},
                                         {2, "LastSuccessfulLogUploadDate"},
                                         {3, "LastLogUploadArchivePath"},
                                         {4, "LogUploadState"},
                                         {5, "LogUploadPercent"},
                                         {6, "LogUploadToken"},
                                         {7, "AppUid"},
                                         {8, "NoUpdate"},
                                         {9, "Unknown"}};
    return lookup(table, toInt(e));
}

std::string toString(AppType e) {
    static constexpr EnumText table[] = {{0, "None"}, {1, "Server"}, {2, "Client"}, {3, "Test"}};
    return lookup(table, toInt(e));
}

std::string toString(CancelType e) {
    static constexpr EnumText table[] = {
            {0, "None"},     {1, "Create"},          {2, "Edit"},           {3, "Move"},
            {4, "Delete"},   {5, "MoveToBinFailed"}, {6, "TmpBlacklisted"}, {7, "ExcludedByTemplate"},
            {8, "Hardlink"}, {9, "FileRescued"}};
    return lookup(table, toInt(e));
}

// None is 3 here, not 0, because it follows ConfidentialityLevel's declaration order.
std::string toString(ConfidentialityLevel e) {
    static constexpr EnumText table[] = {{0, "Anonymous"}, {1, "Authenticated"}, {2, "Specific"}, {3, "None"}};
    return lookup(table, toInt(e));
}

std::string toString(ConflictResolutionStrategy e) {
    static constexpr EnumText table[] = {{0, "Unknown"}, {1, "KeepMostRecent"}, {2, "KeepLocal"}, {3, "KeepRemote"}};
    return lookup(table, toInt(e));
}

std::string toString(ConflictType e) {
    static constexpr EnumText table[] = {
            {0, "None"},           {1, "EditDelete"},   {2, "MoveDelete"}, {3, "MoveParentDelete"}, {4, "CreateParentDelete"},
            {5, "MoveMoveSource"}, {6, "MoveMoveDest"}, {7, "MoveCreate"}, {8, "CreateCreate"},     {9, "EditEdit"},
            {10, "MoveMoveCycle"}};
    return lookup(table, toInt(e));
}

std::string toString(ErrorLevel e) {
    static constexpr EnumText table[] = {{0, "Unknown"}, {1, "Server"}, {2, "SyncPal"}, {3, "Node"}};
    return lookup(table, toInt(e));
}

std::string toString(ExclusionTemplateComplexity e) {
    static constexpr EnumText table[] = {{0, "Simplest"}, {1, "Simple"}, {2, "Complex"}};
    return lookup(table, toInt(e));
}

// Only single flags have rows. A combination such as Case | ForbiddenChar, value 3, finds no row
// and prints noConversionText. The gap at 64 mirrors the enumeration, which has no member with
// that value.
std::string toString(InconsistencyType e) {
    static constexpr EnumText table[] = {{0, "None"},
                                         {1, "Case"},
                                         {2, "ForbiddenChar"},
                                         {4, "ReservedName"},
                                         {8, "NameLength"},
                                         {16, "PathLength"},
                                         {32, "NotYetSupportedChar"},
                                         {128, "ForbiddenCharOnlySpaces"},
                                         {256, "ForbiddenCharEndWithSpace"}};
    return lookup(table, toInt(e));
}

std::string toString(IoError e) {
    static constexpr EnumText table[] = {{0, "Success"},
                                         {1, "AccessDenied"},
                                         {2, "AttrNotFound"},
                                         {3, "DirectoryExists"},
                                         {4, "DiskFull"},
                                         {5, "FileExists"},
                                         {6, "FileNameTooLong"},
                                         {7, "InvalidArgument"},
                                         {8, "InvalidDirectoryIterator"},
                                         {9, "InvalidFileName"},
                                         {10, "IsADirectory"},
                                         {11, "IsAFile"},
                                         {12, "MaxDepthExceeded"},
                                         {13, "NoSuchFileOrDirectory"},
                                         {14, "ResultOutOfRange"},
                                         {15, "CrossDeviceLink"},
                                         {16, "FileOrDirectoryCorrupted"},
                                         {17, "Unknown"}};
    return lookup(table, toInt(e));
}

std::string toString(Language e) {
    static constexpr EnumText table[] = {{0, "Default"}, {1, "English"}, {2, "French"}, {3, "German"},
                                         {4, "Spanish"}, {5, "Italian"}, {6, "Dutch"}};
    return lookup(table, toInt(e));
}

std::string toString(LinkType e) {
    static constexpr EnumText table[] = {{0, "None"}, {1, "Symlink"}, {2, "Hardlink"}, {3, "FinderAlias"}, {4, "Junction"}};
    return lookup(table, toInt(e));
}

std::string toString(LogLevel e) {
    static constexpr EnumText table[] = {{0, "Debug"}, {1, "Info"}, {2, "Warning"}, {3, "Error"}, {4, "Fatal"}};
    return lookup(table, toInt(e));
}

std::string toString(LogUploadState e) {
    static constexpr EnumText table[] = {{0, "None"},   {1, "Archiving"},       {2, "Uploading"}, {3, "Success"},
                                         {4, "Failed"}, {5, "CancelRequested"}, {6, "Canceled"}};
    return lookup(table, toInt(e));
}

std::string toString(NodeStatus e) {
    static constexpr EnumText table[] = {{0, "Unknown"},   {1, "Unprocessed"},         {2, "PartiallyProcessed"},
                                         {3, "Processed"}, {4, "ConflictOpGenerated"}, {5, "ToDelete"}};
    return lookup(table, toInt(e));
}

std::string toString(NodeType e) {
    static constexpr EnumText table[] = {{0, "Unknown"}, {1, "File"}, {2, "Directory"}};
    return lookup(table, toInt(e));
}

std::string toString(NotificationsDisabled e) {
    static constexpr EnumText table[] = {{0, "Never"},     {1, "OneHour"}, {2, "UntilTomorrow"},
                                         {3, "ThreeDays"}, {4, "OneWeek"}, {5, "Always"}};
    return lookup(table, toInt(e));
}

// MoveEdit has its own row at 6, so Move | Edit prints MoveEdit. Other combinations, such as
// Create | Edit at 5, print noConversionText.
std::string toString(OperationType e) {
    static constexpr EnumText table[] = {{0, "None"},     {1, "Create"}, {2, "Move"},    {4, "Edit"},
                                         {6, "MoveEdit"}, {8, "Delete"}, {16, "Rights"}, {32, "MoveOut"}};
    return lookup(table, toInt(e));
}

std::string toString(PinState e) {
    static constexpr EnumText table[] = {
            {0, "Inherited"}, {1, "AlwaysLocal"}, {2, "OnlineOnly"}, {3, "Unspecified"}, {4, "Unknown"}};
    return lookup(table, toInt(e));
}

// Row order follows Platform. CommonUtility::platform returns only LinuxAMD (3) or LinuxARM (4).
std::string toString(Platform e) {
    static constexpr EnumText table[] = {{0, "MacOS"},    {1, "Windows"},  {2, "WindowsServer"},
                                         {3, "LinuxAMD"}, {4, "LinuxARM"}, {5, "Unknown"}};
    return lookup(table, toInt(e));
}

std::string toString(ProxyType e) {
    // Undefined is 0 and None is 1, so an unset value and the choice of no proxy print
    // differently.
    static constexpr EnumText table[] = {{0, "Undefined"}, {1, "None"}, {2, "System"}, {3, "HTTP"}, {4, "Socks5"}};
    return lookup(table, toInt(e));
}

std::string toString(ReplicaSide e) {
    static constexpr EnumText table[] = {{0, "Unknown"}, {1, "Local"}, {2, "Remote"}};
    return lookup(table, toInt(e));
}

std::string toString(SignalCategory e) {
    static constexpr EnumText table[] = {{0, "Kill"}, {1, "Crash"}};
    return lookup(table, toInt(e));
}

// Rows are keyed by signal number and named after the signal, so SignalType::Segv (11) prints
// SIGSEGV and not its enumerator name.
std::string toString(SignalType e) {
    static constexpr EnumText table[] = {{0, "None"},   {2, "SIGINT"},   {4, "SIGILL"},  {6, "SIGABRT"},
                                         {8, "SIGFPE"}, {11, "SIGSEGV"}, {15, "SIGTERM"}};
    return lookup(table, toInt(e));
}

std::string toString(SyncConfiguration e) {
    static constexpr EnumText table[] = {{0, "Classic"}, {1, "Advanced"}};
    return lookup(table, toInt(e));
}

std::string toString(SyncDirection e) {
    static constexpr EnumText table[] = {{0, "Unknown"}, {1, "Up"}, {2, "Down"}};
    return lookup(table, toInt(e));
}

std::string toString(SyncFileInstruction e) {
    static constexpr EnumText table[] = {{0, "None"}, {1, "Update"}, {2, "UpdateMetadata"}, {3, "Remove"}, {4, "Move"},
                                         {5, "Get"},  {6, "Put"},    {7, "Ignore"}};
    return lookup(table, toInt(e));
}

std::string toString(SyncFileStatus e) {
    static constexpr EnumText table[] = {{0, "Unknown"},       {1, "Error"},   {2, "Success"}, {3, "Conflict"},
                                         {4, "Inconsistency"}, {5, "Ignored"}, {6, "Syncing"}};
    return lookup(table, toInt(e));
}

std::string toString(SyncNodeType e) {
    // Rows exist for 0, 1, 4 and 5, that is Undefined, BlackList, TmpRemoteBlacklist and
    // TmpLocalBlacklist. Any other value of SyncNodeType prints noConversionText.
    static constexpr EnumText table[] = {{0, "Undefined"}, {1, "BlackList"}, {4, "TmpRemoteBlacklist"}, {5, "TmpLocalBlacklist"}};
    return lookup(table, toInt(e));
}

std::string toString(SyncStatus e) {
    static constexpr EnumText table[] = {{0, "Undefined"}, {1, "Starting"},  {2, "Running"}, {3, "Idle"}, {4, "PauseAsked"},
                                         {5, "Paused"},    {6, "StopAsked"}, {7, "Stopped"}, {8, "Error"}};
    return lookup(table, toInt(e));
}

std::string toString(SyncStep e) {
    // Steps 2 to 9 print the enumerator name followed by the stage's role in parentheses, for
    // example "Reconciliation2 (Conflict Finder)".
    static constexpr EnumText table[] = {{0, "None"},
                                         {1, "Idle"},
                                         {2, "UpdateDetection1 (Compute FS operations)"},
                                         {3, "UpdateDetection2 (Update Trees)"},
                                         {4, "Reconciliation1 (Platform Inconsistency Checker)"},
                                         {5, "Reconciliation2 (Conflict Finder)"},
                                         {6, "Reconciliation3 (Conflict Resolver)"},
                                         {7, "Reconciliation4 (Operation Generator)"},
                                         {8, "Propagation1 (Sorter)"},
                                         {9, "Propagation2 (Executor)"},
                                         {10, "Done"}};
    return lookup(table, toInt(e));
}

std::string toString(UpdateState e) {
    // NoUpdate (9) and Unknown (10) close the table, as they close UpdateState.
    static constexpr EnumText table[] = {{0, "UpToDate"},    {1, "Checking"}, {2, "Available"},  {3, "ManualUpdateAvailable"},
                                         {4, "Downloading"}, {5, "Ready"},    {6, "CheckError"}, {7, "DownloadError"},
                                         {8, "UpdateError"}, {9, "NoUpdate"}, {10, "Unknown"}};
    return lookup(table, toInt(e));
}

std::string toString(UploadSessionType e) {
    static constexpr EnumText table[] = {{0, "Unknown"}, {1, "Drive"}, {2, "Log"}};
    return lookup(table, toInt(e));
}

std::string toString(VersionChannel e) {
    static constexpr EnumText table[] = {{0, "Prod"}, {1, "Next"}, {2, "Beta"}, {3, "Internal"}, {4, "Legacy"}, {5, "Unknown"}};
    return lookup(table, toInt(e));
}

std::string toString(VirtualFileMode e) {
    static constexpr EnumText table[] = {{0, "Off"}, {1, "Win"}, {2, "Mac"}};
    return lookup(table, toInt(e));
}

} // namespace ZYN
