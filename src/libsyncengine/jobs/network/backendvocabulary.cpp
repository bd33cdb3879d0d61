/*
 * Maps the service's text values for change kinds, error codes and error reasons to their enums.
 * Each function builds its table once on first call; C++ makes the initialisation of a
 * function-local static thread-safe. Matching is exact and case-sensitive, so any text not listed,
 * such as "File_Create", gives Unknown.
 */
#include "backendvocabulary.h"

#include <map>
#include <unordered_map>

namespace ZYN {

// Whole-string match: "file_move_out" gives FileMoveOut and never FileMove, and "file_moved" gives
// Unknown.
ActionCode getActionCode(const std::string &action) {
    // Asked for every change of every listing: a hash table, built once.
    static const std::unordered_map<std::string, ActionCode> table{{"file_create", ActionCode::FileCreate},
                                                                   {"file_rename", ActionCode::FileRename},
                                                                   {"file_update", ActionCode::FileUpdate},
                                                                   {"file_access", ActionCode::FileAccess},
                                                                   {"file_trash", ActionCode::FileTrash},
                                                                   {"file_delete", ActionCode::FileDelete},
                                                                   {"file_move", ActionCode::FileMove},
                                                                   {"file_move_out", ActionCode::FileMoveOut},
                                                                   {"file_restore", ActionCode::FileRestore},
                                                                   {"file_share_create", ActionCode::FileShareCreate},
                                                                   {"file_share_delete", ActionCode::FileShareDelete},
                                                                   {"share_link_create", ActionCode::ShareLinkCreate},
                                                                   {"share_link_delete", ActionCode::ShareLinkDelete},
                                                                   {"acl_insert", ActionCode::AclInsert},
                                                                   {"acl_update", ActionCode::AclUpdate},
                                                                   {"acl_remove", ActionCode::AclRemove},
                                                                   {"acl_user_insert", ActionCode::AclUserInsert},
                                                                   {"acl_user_update", ActionCode::AclUserUpdate},
                                                                   {"acl_user_remove", ActionCode::AclUserRemove},
                                                                   {"acl_team_insert", ActionCode::AclTeamInsert},
                                                                   {"acl_team_update", ActionCode::AclTeamUpdate},
                                                                   {"acl_team_remove", ActionCode::AclTeamRemove},
                                                                   {"acl_main_users_insert", ActionCode::AclMainUsersInsert},
                                                                   {"acl_main_users_update", ActionCode::AclMainUsersUpdate},
                                                                   {"acl_main_users_remove", ActionCode::AclMainUsersRemove}};
    // find returns end for any unlisted text, which falls back to Unknown.
    const auto it = table.find(action);
    return it == table.end() ? ActionCode::Unknown : it->second;
}

// Same rule with an ordered map: "quota_exceeded_error" gives QuotaExceededError, while
// "quota_exceeded" gives Unknown.
NetworkErrorCode getNetworkErrorCode(const std::string &code) {
    static const std::map<std::string, NetworkErrorCode> table{
            {"forbidden_error", NetworkErrorCode::ForbiddenError},
            {"not_authorized", NetworkErrorCode::NotAuthorized},
            {"product_maintenance", NetworkErrorCode::ProductMaintenance},
            {"drive_is_in_maintenance_error", NetworkErrorCode::DriveIsInMaintenanceError},
            {"file_share_link_already_exists", NetworkErrorCode::FileShareLinkAlreadyExists},
            {"object_not_found", NetworkErrorCode::ObjectNotFound},
            {"invalid_grant", NetworkErrorCode::InvalidGrant},
            {"validation_failed", NetworkErrorCode::ValidationFailed},
            {"upload_not_terminated_error", NetworkErrorCode::UploadNotTerminatedError},
            {"upload_error", NetworkErrorCode::UploadError},
            {"destination_already_exists", NetworkErrorCode::DestinationAlreadyExists},
            {"conflict_error", NetworkErrorCode::ConflictError},
            {"access_denied", NetworkErrorCode::AccessDenied},
            {"lock_error", NetworkErrorCode::LockError},
            {"limit_exceeded_error", NetworkErrorCode::LimitExceededError},
            {"quota_exceeded_error", NetworkErrorCode::QuotaExceededError}};
    // An absent code leaves the caller with Unknown rather than an exception.
    const auto it = table.find(code);
    return it == table.end() ? NetworkErrorCode::Unknown : it->second;
}

// Only three reasons are known: "refresh_token_revoked" gives RefreshTokenRevoked, and anything
// else outside the table gives Unknown.
NetworkErrorReason getNetworkErrorReason(const std::string &reason) {
    static const std::map<std::string, NetworkErrorReason> table{
            {"refresh_token_revoked", NetworkErrorReason::RefreshTokenRevoked},
            {"not_renew", NetworkErrorReason::NotRenew},
            {"technical", NetworkErrorReason::Technical}};
    const auto it = table.find(reason);
    return it == table.end() ? NetworkErrorReason::Unknown : it->second;
}

} // namespace ZYN
