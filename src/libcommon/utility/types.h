/*
 * Declares the shared vocabulary of the sync layers: aliases for paths, names, ids and times, the
 * int32-backed enumerations, and ExitInfo. ExitInfo is a result that carries an exit code, a cause
 * and the source location where it was made. toInt and fromInt convert between an enumeration and
 * its underlying integer without range checks. The FlagEnum operators combine OperationType and
 * InconsistencyType as bit sets. Each enumeration from ExitCode to VirtualFileMode has a toString
 * in types.cpp whose table is keyed by these integers, so renumbering an enumerator means changing
 * its table too.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <source_location>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

namespace ZYN {

using SyncPath = std::filesystem::path;
using SyncName = std::filesystem::path::string_type; // UTF-8 on Linux
using SyncChar = SyncName::value_type;
using NodeId = std::string;
using DbNodeId = int64_t;
using SyncTime = int64_t;
using UniqueId = uint64_t;
using int64 = int64_t;
using uint64 = uint64_t;

using NodeSet = std::unordered_set<NodeId>;

// Scoped and plain enumerations, for the integer conversions and texts below.
template<class E>
concept Enumeration = std::is_enum_v<E>;

// Gives the underlying int32_t of any enumeration; for example, toInt(IoError::DiskFull) is 4. The
// toString tables and ExitInfo's operator int are keyed by these numbers.
template<Enumeration E>
constexpr std::underlying_type_t<E> toInt(E e) {
    return static_cast<std::underlying_type_t<E>>(e);
}

// Casts with no range check, so fromInt<IoError>(99) gives a value that matches no enumerator.
// ioError2StdString and the toString tables both have fallbacks for such values.
template<Enumeration E>
constexpr E fromInt(std::underlying_type_t<E> v) {
    return static_cast<E>(v);
}

// Numbered from 0 in declaration order. These numbers are the keys of the ExitCode table in
// types.cpp and the hundreds of ExitInfo's operator int, so inserting a code renumbers every later
// one.
enum class ExitCode : int32_t {
    Ok = 0,
    Unknown,
    NetworkError,
    InvalidToken,
    DataError,
    DbError,
    BackError,
    SystemError,
    FatalError,
    LogicError,
    TokenRefreshed,
    RateLimited,
    InvalidSync,
    InvalidOperation,
    OperationCanceled,
    UpdateRequired,
    LogUploadFailed,
    UpdateFailed
};

// Numbered 0 to 61 in declaration order, all below 100, which keeps code * 100 + cause distinct
// for every pair.
enum class ExitCause : int32_t {
    Unknown = 0,
    WorkerExited,
    DbAccessError,
    DbEntryNotFound,
    InvalidSnapshot,
    SyncDirDoesntExist,
    SyncDirAccessError,
    SyncDirDiskMissing,
    SyncDirNestingError,
    SyncDirChanged,
    HttpErr,
    HttpErrForbidden,
    RedirectionError,
    ApiErr,
    InvalidSize,
    FileExists,
    DirExists,
    FileAccessError,
    FileLocked,
    NotEnoughDiskSpace,
    DriveAccessError,
    LoginError,
    DriveMaintenance,
    DriveNotRenew,
    MigrationError,
    MigrationProxyNotImplemented,
    InconsistentPinState,
    FileSizeMismatch,
    UploadNotTerminated,
    UnableToStartVfs,
    NotEnoughMemory,
    FileTooBig,
    MoveToTrashFailed,
    InvalidName,
    CumuloNotAllowed,
    CumuloExtNotRunning,
    NotPlaceHolder,
    NetworkTimeout,
    SocketsDefuncted,
    NotFound,
    QuotaExceeded,
    FullListParsingError,
    OperationCanceled,
    ShareLinkAlreadyExists,
    InvalidArgument,
    InvalidDestination,
    DriveAsleep,
    DriveWakingUp,
    Http5xx,
    NotEnoughINotifyWatches,
    FileOrDirectoryCorrupted,
    TmpDirAccessError,
    UpdateTreeIntegrityCheckFailed,
    MissingReplyData,
    RemoteSyncDirNotFound, // the service has no folder of the sync's remote root id (any more)
    LinkNotPlaceable,   // a remote link with no local form here (a junction, a hard link to outside the sync)
    ReadOnlyFileSystem, // the local folder is on a file system mounted read-only
    FolderNotWritable,  // the local folder may be read but not written by this user
    FileRescued,        // a local change kept in the rescue folder instead of being deleted
    NameClash,          // another item of the folder has the same name (or one that differs in case only)
    ExcludedByTemplate, // the item matches an exclusion template
    PathTooLong         // the item's path is longer than the local file system accepts
};

// Where a result was made; the texts live as long as the program.
class SourceLocation {
    public:
        constexpr SourceLocation() = default;
        constexpr SourceLocation(uint32_t line, const char *fileName, const char *functionName) :
            _line(line), _fileName(fileName), _functionName(functionName) {}

        // Used as a default argument, std::source_location::current() reports the place where
        // currentLoc is called, not this line.
        static constexpr SourceLocation currentLoc(const std::source_location &loc = std::source_location::current()) {
            return {static_cast<uint32_t>(loc.line()), loc.file_name(), loc.function_name()};
        }

        uint32_t line() const { return _line; }
        const char *fileName() const { return _fileName; }
        const char *rawFunctionName() const { return _functionName; }
        // The bare function name: no return type, qualification or parameters.
        std::string functionName() const;
        std::string toString() const;

    private:
        uint32_t _line = 0;
        const char *_fileName = "";
        const char *_functionName = "";
};

struct [[nodiscard]] ExitInfo {
        ExitInfo() = default;
        // ExitInfo(ExitCode::DbError, ExitCause::DbAccessError) records the code, the cause and a
        // location. Passing only a code leaves the cause Unknown.
        ExitInfo(ExitCode code, ExitCause cause = ExitCause::Unknown,
                 const SourceLocation &srcLoc = SourceLocation::currentLoc()) :
            _code(code), _cause(cause), _srcLoc(srcLoc) {}
        // Lets a caller pass a location without naming a cause, which keeps its default, Unknown.
        ExitInfo(ExitCode code, const SourceLocation &srcLoc) : _code(code), _srcLoc(srcLoc) {}

        ExitCode code() const { return _code; }
        ExitCause cause() const { return _cause; }
        const SourceLocation &srcLoc() const { return _srcLoc; }

        // TokenRefreshed counts as success along with Ok, so if (exitInfo) passes for both. Every
        // other code, including the default Unknown, tests false.
        explicit operator bool() const { return _code == ExitCode::Ok || _code == ExitCode::TokenRefreshed; }
        // DbError (5) with DbAccessError (2) gives 502. The cause always sits in the last two
        // digits because every cause is below 100.
        explicit operator int() const { return toInt(_code) * 100 + toInt(_cause); }
        explicit operator std::string() const;
        // Implicit, so an ExitInfo can be compared with, or switched on as, an ExitCode or an
        // ExitCause directly.
        operator ExitCode() const { return _code; }
        operator ExitCause() const { return _cause; }

        std::string srcLocStr() const;

        // The source location takes no part in equality: two results with the same code and cause,
        // made in different places, compare equal.
        bool operator==(const ExitInfo &other) const { return _code == other._code && _cause == other._cause; }
        // Compares the code only and ignores the cause.
        bool operator==(ExitCode code) const { return _code == code; }

    private:
        // A default-constructed ExitInfo holds Unknown, so it tests false.
        ExitCode _code = ExitCode::Unknown;
        ExitCause _cause = ExitCause::Unknown;
        SourceLocation _srcLoc;
};

enum class ActionTarget : int32_t { Drive, Sync, AllDrives };
enum class ActionType : int32_t { Stop, Start };
enum class AppStateKey : int32_t {
    LastServerSelfRestartDate,
    LastClientSelfRestartDate,
    LastSuccessfulLogUploadDate,
    LastLogUploadArchivePath,
    LogUploadState,
    LogUploadPercent,
    LogUploadToken,
    AppUid,
    NoUpdate,
    Unknown
};
enum class AppType : int32_t { None, Server, Client, Test };
enum class CancelType : int32_t {
    None,
    Create,
    Edit,
    Move,
    Delete,
    MoveToBinFailed,
    TmpBlacklisted,
    ExcludedByTemplate,
    Hardlink,
    FileRescued
};
enum class ConfidentialityLevel : int32_t { Anonymous, Authenticated, Specific, None };
enum class ConflictResolutionStrategy : int32_t { Unknown, KeepMostRecent, KeepLocal, KeepRemote };
enum class ConflictType : int32_t {
    None,
    EditDelete,
    MoveDelete,
    MoveParentDelete,
    CreateParentDelete,
    MoveMoveSource,
    MoveMoveDest,
    MoveCreate,
    CreateCreate,
    EditEdit,
    MoveMoveCycle
};
enum class ErrorLevel : int32_t { Unknown, Server, SyncPal, Node };
enum class ExclusionTemplateComplexity : int32_t { Simplest, Simple, Complex };
// Powers of two, so that several inconsistencies can be held in one value. 64 is unused.
enum class InconsistencyType : int32_t {
    None = 0,
    Case = 1,
    ForbiddenChar = 2,
    ReservedName = 4,
    NameLength = 8,
    PathLength = 16,
    NotYetSupportedChar = 32,
    ForbiddenCharOnlySpaces = 128,
    ForbiddenCharEndWithSpace = 256
};
enum class IoError : int32_t {
    Success,
    AccessDenied,
    AttrNotFound,
    DirectoryExists,
    DiskFull,
    FileExists,
    FileNameTooLong,
    InvalidArgument,
    InvalidDirectoryIterator,
    InvalidFileName,
    IsADirectory,
    IsAFile,
    MaxDepthExceeded,
    NoSuchFileOrDirectory,
    ResultOutOfRange,
    CrossDeviceLink,
    FileOrDirectoryCorrupted,
    Unknown
};
enum class Language : int32_t { Default, English, French, German, Spanish, Italian, Dutch };
enum class LinkType : int32_t { None, Symlink, Hardlink, FinderAlias, Junction };
enum class LogLevel : int32_t { Debug, Info, Warning, Error, Fatal };
enum class LogUploadState : int32_t { None, Archiving, Uploading, Success, Failed, CancelRequested, Canceled };
enum class NodeStatus : int32_t { Unknown, Unprocessed, PartiallyProcessed, Processed, ConflictOpGenerated, ToDelete };
enum class NodeType : int32_t { Unknown, File, Directory };
enum class NotificationsDisabled : int32_t { Never, OneHour, UntilTomorrow, ThreeDays, OneWeek, Always };
enum class OperationType : int32_t {
    None = 0,
    Create = 1,
    Move = 2,
    Edit = 4,
    // Equals 6, a named combination of the Move and Edit bits.
    MoveEdit = Move | Edit,
    Delete = 8,
    Rights = 16,
    MoveOut = 32
};
enum class PinState : int32_t { Inherited, AlwaysLocal, OnlineOnly, Unspecified, Unknown };
// CommonUtility::platform yields only LinuxAMD or LinuxARM.
enum class Platform : int32_t { MacOS, Windows, WindowsServer, LinuxAMD, LinuxARM, Unknown };
enum class ProxyType : int32_t { Undefined, None, System, HTTP, Socks5 };
enum class ReplicaSide : int32_t { Unknown, Local, Remote };
enum class SignalCategory : int32_t { Kill, Crash };
// Numbered as this platform numbers its signals.
enum class SignalType : int32_t { None = 0, Int = 2, Ill = 4, Abrt = 6, Fpe = 8, Segv = 11, Term = 15 };
enum class SyncConfiguration : int32_t { Classic, Advanced };
enum class SyncDirection : int32_t { Unknown, Up, Down };
enum class SyncFileInstruction : int32_t { None, Update, UpdateMetadata, Remove, Move, Get, Put, Ignore };
enum class SyncFileStatus : int32_t { Unknown, Error, Success, Conflict, Inconsistency, Ignored, Syncing };
// WhiteList and UndecidedList take 2 and 3, so the temporary lists start at 4.
enum class SyncNodeType : int32_t { Undefined, BlackList, WhiteList, UndecidedList, TmpRemoteBlacklist, TmpLocalBlacklist };
enum class SyncStatus : int32_t { Undefined, Starting, Running, Idle, PauseAsked, Paused, StopAsked, Stopped, Error };
// The sync's stages in running order. toString adds each stage's role to its name.
enum class SyncStep : int32_t {
    None,
    Idle,
    UpdateDetection1,
    UpdateDetection2,
    Reconciliation1,
    Reconciliation2,
    Reconciliation3,
    Reconciliation4,
    Propagation1,
    Propagation2,
    Done
};
enum class UpdateState : int32_t {
    UpToDate,
    Checking,
    Available,
    ManualUpdateAvailable,
    Downloading,
    Ready,
    CheckError,
    DownloadError,
    UpdateError,
    NoUpdate,
    Unknown
};
enum class UploadSessionType : int32_t { Unknown, Drive, Log };
enum class VersionChannel : int32_t { Prod, Next, Beta, Internal, Legacy, Unknown };
enum class VirtualFileMode : int32_t { Off, Win, Mac };

// Bit-flag helpers for the flag enumerations.
template<class E>
concept FlagEnum = std::is_same_v<E, OperationType> || std::is_same_v<E, InconsistencyType>;

// The result may match no enumerator. For example, Create | Delete is 9, which toString prints as
// noConversionText.
template<FlagEnum E>
constexpr E operator|(E a, E b) {
    return fromInt<E>(toInt(a) | toInt(b));
}
template<FlagEnum E>
constexpr E operator&(E a, E b) {
    // Keeps the shared bits, so OperationType::MoveEdit & OperationType::Move gives Move.
    return fromInt<E>(toInt(a) & toInt(b));
}
template<FlagEnum E>
constexpr E &operator|=(E &a, E b) {
    return a = a | b;
}
// True for any nonzero value, so bitWiseEnumToBool(op & OperationType::Edit) tests whether op has
// the Edit bit.
template<FlagEnum E>
constexpr bool bitWiseEnumToBool(E e) {
    return toInt(e) != 0;
}

extern const std::string noConversionText; // "No conversion to string available"

std::string toString(ExitCode e);
std::string toString(ExitCause e);
std::string toString(ExitInfo e);
std::string toString(ActionTarget e);
std::string toString(ActionType e);
std::string toString(AppStateKey e);
std::string toString(AppType e);
std::string toString(CancelType e);
std::string toString(ConfidentialityLevel e);
std::string toString(ConflictResolutionStrategy e);
std::string toString(ConflictType e);
std::string toString(ErrorLevel e);
std::string toString(ExclusionTemplateComplexity e);
std::string toString(InconsistencyType e);
std::string toString(IoError e);
std::string toString(Language e);
std::string toString(LinkType e);
std::string toString(LogLevel e);
std::string toString(LogUploadState e);
std::string toString(NodeStatus e);
std::string toString(NodeType e);
std::string toString(NotificationsDisabled e);
std::string toString(OperationType e);
std::string toString(PinState e);
std::string toString(Platform e);
std::string toString(ProxyType e);
std::string toString(ReplicaSide e);
std::string toString(SignalCategory e);
std::string toString(SignalType e);
std::string toString(SyncConfiguration e);
std::string toString(SyncDirection e);
std::string toString(SyncFileInstruction e);
std::string toString(SyncFileStatus e);
std::string toString(SyncNodeType e);
std::string toString(SyncStatus e);
std::string toString(SyncStep e);
std::string toString(UpdateState e);
std::string toString(UploadSessionType e);
std::string toString(VersionChannel e);
std::string toString(VirtualFileMode e);

// Appends the integer value: toStringWithCode(IoError::DiskFull) gives "DiskFull(4)", and a value
// with no name still shows its number.
template<Enumeration E>
std::string toStringWithCode(E e) {
    return toString(e) + "(" + std::to_string(toInt(e)) + ")";
}
// ExitInfo has its own overload because toInt does not apply to it. Its number is code * 100 +
// cause.
std::string toStringWithCode(const ExitInfo &e);

// The value of one query parameter or result column of the database layer.
// SyncName is the narrow string here, so it has no alternative of its own.
using dbtype = std::variant<std::monostate, int, int64_t, double, std::string, std::shared_ptr<std::vector<char>>>;

// Unicode normalisation form of item names.
enum class UnicodeNormalization : int32_t { NFC = 0, NFD = 1 };

// The value of one application-state key, stored as text; the alternative held is the key's type.
using AppStateValue = std::variant<std::string, int, int64_t, LogUploadState>;

} // namespace ZYN
