/*
 * Declares the enums that the service's texts map to and the three lookup functions that do the
 * mapping. Each enum ends with Unknown, the value the functions return for unlisted text. Values
 * are numbered from 0 in declaration order with int32_t storage, so inserting a member renumbers
 * those after it.
 */
#pragma once

#include <cstdint>
#include <string>

namespace ZYN {

// The service's fixed texts for change kinds, error codes and error reasons, matched byte for byte;
// any other text is Unknown.
enum class ActionCode : int32_t {
    FileCreate,
    FileRename,
    FileUpdate,
    FileAccess,
    FileTrash,
    FileDelete,
    FileMove,
    FileMoveOut,
    FileRestore,
    FileShareCreate,
    FileShareDelete,
    ShareLinkCreate,
    ShareLinkDelete,
    AclInsert,
    AclUpdate,
    AclRemove,
    AclUserInsert,
    AclUserUpdate,
    AclUserRemove,
    AclTeamInsert,
    AclTeamUpdate,
    AclTeamRemove,
    AclMainUsersInsert,
    AclMainUsersUpdate,
    AclMainUsersRemove,
    // No text maps to it in the table; it is getActionCode's fallback.
    Unknown
};

enum class NetworkErrorCode : int32_t {
    ForbiddenError,
    NotAuthorized,
    ProductMaintenance,
    DriveIsInMaintenanceError,
    FileShareLinkAlreadyExists,
    ObjectNotFound,
    InvalidGrant,
    ValidationFailed,
    UploadNotTerminatedError,
    UploadError,
    DestinationAlreadyExists,
    ConflictError,
    AccessDenied,
    LockError,
    LimitExceededError,
    QuotaExceededError,
    Unknown
};

enum class NetworkErrorReason : int32_t { RefreshTokenRevoked, NotRenew, Technical, Unknown };

ActionCode getActionCode(const std::string &action);
NetworkErrorCode getNetworkErrorCode(const std::string &code);
NetworkErrorReason getNetworkErrorReason(const std::string &reason);

} // namespace ZYN
