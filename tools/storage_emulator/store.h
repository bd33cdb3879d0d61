#pragma once

#include "util.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace ZYN::emulator {

struct User {
        int64_t id = 0;
        std::string email;
        std::string displayName;
        bool isStaff = false;
};

struct Drive {
        int64_t id = 0;
        int64_t accountId = 0;
        std::string name;
        std::string color;
        int64_t quota = 0;
        int64_t rootId = 0;
        bool locked = false;
};

struct DriveLink {
        int64_t id = 0;
        int64_t driveId = 0;
        int64_t userId = 0;
        std::string role;
};

struct Item {
        int64_t id = 0;
        int64_t driveId = 0;
        int64_t parentId = 0;
        std::string name;
        bool dir = false;
        int64_t size = 0;
        int64_t createdAt = 0;
        int64_t modifiedAt = 0;
        int64_t lastModifiedBy = 0;
        std::string symlink;  // link target as the uploader sent it
        std::string linkType; // content type of a link item, empty for plain files
        std::string blob;
        std::string hash;
        std::string color;
        bool trashed = false;
        bool locked = false;
        bool isLink() const { return !symlink.empty() || !linkType.empty(); }
};

struct Action {
        int64_t seq = 0;
        std::string action;
        int64_t fileId = 0;
        int64_t parentId = 0;
        std::string pathBefore;
        std::string pathAfter;
        std::string ancestorsBefore; // ",root,...,parent," before the change
        std::string ancestorsAfter;
        bool dir = false;
        int64_t size = 0;
        int64_t createdAt = 0;
        int64_t modifiedAt = 0;
        std::string symlink;
};

struct Tokens {
        std::string access;
        std::string refresh;
        int64_t expiresIn = 0;
        int64_t userId = 0;
};

struct AuthCode {
        int64_t userId = 0;
        std::string challenge;
        std::string method;
        std::string clientId;
        std::string redirectUri;
};

struct UploadSession {
        std::string token;
        int64_t driveId = 0; // 0 for log uploads
        int64_t userId = 0;
        std::string fileName;
        int64_t directoryId = 0;
        int64_t fileId = 0;
        int64_t totalSize = 0;
        int64_t totalChunks = 0;
        int64_t lastModifiedAt = 0;
};

// File bytes already on disk under blobs/, with their size and XXH3.
struct Blob {
        std::string name;
        int64_t size = 0;
        std::string hash;
};

struct NewItem {
        int64_t driveId = 0;
        int64_t parentId = 0;
        std::string name;
        bool dir = false;
        std::string content;
        std::optional<Blob> blob; // when set, used instead of content
        int64_t createdAt = 0;
        int64_t modifiedAt = 0;
        std::string symlink;
        std::string linkType;
        std::string color;
        int64_t userId = 0;
};

// An item is named by its drive and its id: as on the service, item ids are numbered per drive, from the
// drive's root, which is always 1.
struct ItemKey {
        int64_t driveId = 0;
        int64_t id = 0;
        bool operator==(const ItemKey &) const = default;
};

struct ItemKeyHash {
        size_t operator()(const ItemKey &key) const {
            return std::hash<int64_t>()(key.driveId) * 31 + std::hash<int64_t>()(key.id);
        }
};

// The id of every drive's root folder.
constexpr int64_t driveRootId = 1;

// The whole persistent state. Items live in memory and are written through to SQLite;
// everything else is read from SQLite. Shared by every request thread: _mutex serialises every change
// and guards _db and the members after the mutex.
class Store {
    public:
        explicit Store(const std::filesystem::path &stateDir);
        ~Store();
        Store(const Store &) = delete;
        Store &operator=(const Store &) = delete;

        const std::filesystem::path &stateDir() const { return _dir; }

        // Users, accounts, drives.
        // 409 when the email is taken.
        [[nodiscard]] ApiResult<int64_t> createUser(const std::string &email, const std::string &displayName,
                                                    const std::string &password, const std::string &appPassword, bool isStaff);
        std::optional<User> user(int64_t id);
        std::optional<int64_t> checkPassword(const std::string &email, const std::string &password, bool appPassword);
        int64_t createAccount(const std::string &name);
        std::optional<std::string> accountName(int64_t id);
        Drive createDrive(const std::string &name, int64_t accountId, int64_t quota, const std::string &color);
        void addDriveUser(int64_t driveId, int64_t userId, const std::string &role);
        void setDriveLocked(int64_t driveId, bool locked);
        std::optional<Drive> drive(int64_t id);
        std::optional<DriveLink> driveLink(int64_t driveId, int64_t userId);
        std::vector<DriveLink> userDrives(int64_t userId);
        std::vector<int64_t> driveMembers(int64_t driveId);
        bool userSeesAccount(int64_t userId, int64_t accountId);

        // Tokens and sign-in codes. Only digests of secrets are stored.
        Tokens issueTokens(int64_t userId, int64_t expiresIn);
        // Returns the user of a live access token; sets expired for a known but expired one.
        std::optional<int64_t> accessUser(const std::string &token, bool &expired);
        std::optional<Tokens> refresh(const std::string &refreshToken, bool &revoked);
        int expireAccessTokens(int64_t userId);
        int revokeRefreshTokens(int64_t userId);
        std::string createAuthCode(const AuthCode &code);
        std::optional<AuthCode> consumeAuthCode(const std::string &code);

        // Items, each named by its drive and its id in that drive. Every change records an action and wakes long polls.
        std::optional<Item> item(int64_t driveId, int64_t id);
        std::optional<Item> liveItem(int64_t driveId, int64_t id); // present and not in the trash
        // The drives that hold an item of this id, in the trash or not.
        std::vector<int64_t> drivesWithItem(int64_t id);
        std::string path(int64_t driveId, int64_t id);
        std::vector<Item> children(int64_t driveId, int64_t dirId);
        std::vector<Item> subtree(int64_t driveId, int64_t dirId, const std::set<int64_t> &without, int64_t &cursorSeq);
        std::vector<Item> driveItems(int64_t driveId);
        int64_t treeSize(int64_t driveId, int64_t id);
        int64_t usedSize(int64_t driveId);
        std::optional<Item> resolvePath(int64_t driveId, const std::string &path);
        // Changes below give back the item as it now is, or the reply that refuses them.
        [[nodiscard]] ApiResult<Item> createItem(const NewItem &spec);
        // Takes ownership of the blob: it is removed when the change is refused.
        [[nodiscard]] ApiResult<Item> updateContent(int64_t driveId, int64_t id, const Blob &blob, int64_t modifiedAt,
                                                    int64_t createdAt, int64_t userId, const std::string &symlink,
                                                    const std::string &linkType);
        [[nodiscard]] ApiResult<Blob> writeBlob(const std::string &content);
        // The bytes of a stream, written as they come; `length` of them, or all until its end when -1. A stream that
        // fails or ends early is refused (408) and leaves nothing behind.
        [[nodiscard]] ApiResult<Blob> writeBlob(std::istream &content, int64_t length);
        [[nodiscard]] ApiResult<Item> moveItem(int64_t driveId, int64_t id, int64_t parentId, const std::string &newName,
                                               int64_t userId);
        [[nodiscard]] ApiResult<Item> renameItem(int64_t driveId, int64_t id, const std::string &name, int64_t userId);
        [[nodiscard]] ApiResult<Item> trashItem(int64_t driveId, int64_t id, int64_t userId);
        [[nodiscard]] ApiResult<Item> restoreItem(int64_t driveId, int64_t id, int64_t userId);
        [[nodiscard]] ApiResult<void> setLocked(int64_t driveId, int64_t id, bool locked);
        [[nodiscard]] ApiResult<std::string> content(const Item &item);
        [[nodiscard]] ApiResult<std::filesystem::path> blobPath(const Item &item) const;
        // Removes the bytes of a blob that no item took; a name that is not a plain blob name is left alone.
        void dropBlob(const Blob &blob);
        // A file served at /downloads/{name}.
        [[nodiscard]] ApiResult<std::filesystem::path> downloadPath(const std::string &name) const;

        // Change history.
        int64_t lastSeq(int64_t driveId);
        std::vector<Action> actionsAfter(int64_t driveId, int64_t seq, int limit);
        // Waits until an action after seq satisfies wanted, or the deadline passes.
        bool waitForAction(int64_t driveId, int64_t seq, const std::function<bool(const Action &)> &wanted,
                           std::chrono::steady_clock::time_point deadline);
        void wakeAll();
        int pendingWaits();

        // Upload sessions.
        [[nodiscard]] ApiResult<void> createSession(const UploadSession &session);
        std::optional<UploadSession> session(const std::string &token);
        // Writes the chunk at its offset in the session's one file; 404 once the session is gone.
        [[nodiscard]] ApiResult<void> putChunk(const std::string &token, int64_t number, int64_t offset,
                                               const std::string &hash, const std::string &data);
        std::map<int64_t, std::pair<std::string, int64_t>> chunks(const std::string &token); // number -> hash, size
        // The session's file of `size` bytes as a new blob, without copying it (read once for its hash); the session
        // keeps its file until it is dropped.
        [[nodiscard]] ApiResult<Blob> assembleBlob(const std::string &token, int64_t size);
        void dropSession(const std::string &token);

        // Share links and settings.
        std::optional<std::string> shareLink(int64_t driveId, int64_t itemId);
        // 400 when the item has one already.
        [[nodiscard]] ApiResult<std::string> createShareLink(int64_t driveId, int64_t itemId);
        std::string setting(const std::string &key, const std::string &fallback = {});
        void setSetting(const std::string &key, const std::string &value);
        [[nodiscard]] ApiResult<void> saveLogUpload(const std::string &name, const Blob &blob, int64_t userId);
        std::vector<std::pair<std::string, int64_t>> logUploads();
        // The bytes of an uploaded log archive, by the name logUploads gives; 404 when there is none.
        [[nodiscard]] ApiResult<std::string> logUploadContent(const std::string &name);

    private:
        void open();
        void migrate();
        void loadItems();
        void exec(const char *sql);
        ApiResult<std::filesystem::path> blobFile(const std::string &name) const;
        ApiResult<std::filesystem::path> sessionFolder(const std::string &token) const;
        // The one file that the chunks of the session are written into.
        ApiResult<std::filesystem::path> sessionFile(const std::string &token) const;
        void saveItem(const Item &item);
        // The locked parts of createItem and updateContent; the caller drops the blob when they refuse.
        ApiResult<Item> insertItem(const NewItem &spec, int64_t id, const Blob &blob);
        ApiResult<Item> replaceContent(const ItemKey &key, const Blob &blob, int64_t modifiedAt, int64_t createdAt,
                                       int64_t userId, const std::string &symlink, const std::string &linkType,
                                       std::string &oldBlob);
        std::string pathLocked(const ItemKey &key) const;
        std::string ancestorsLocked(const ItemKey &key) const;
        bool liveLocked(const ItemKey &key) const;
        ApiResult<void> checkNameFree(const ItemKey &parent, const std::string &name, int64_t exceptId) const;
        std::optional<int64_t> childNamed(const ItemKey &parent, const std::string &name) const;
        void indexName(const Item &item);
        void unindexName(const Item &item);
        ApiResult<Item *> mustLive(const ItemKey &key);
        ApiResult<void> checkWritable(const Item &item) const;
        void record(const std::string &action, const Item &item, const std::string &pathBefore,
                    const std::string &ancestorsBefore, int64_t userId);
        int64_t usedSizeLocked(int64_t driveId) const;
        int64_t treeSizeLocked(const ItemKey &key) const;
        std::vector<Action> actionsAfterLocked(int64_t driveId, int64_t seq, int limit);
        int64_t lastSeqLocked();
        ApiResult<void> checkQuota(int64_t driveId, int64_t extra);

        std::filesystem::path _dir;
        int _lockFd = -1;
        sqlite3 *_db = nullptr;
        std::mutex _mutex; // guards _db and the members below
        std::condition_variable _changed;
        int _waiting = 0;
        bool _stopping = false;
        std::unordered_map<ItemKey, Item, ItemKeyHash> _items;
        // Parent -> the ids of its children, which live in the parent's drive.
        std::unordered_map<ItemKey, std::set<int64_t>, ItemKeyHash> _children;
        // Parent -> name -> the child of that name that is not in the trash: a folder of any size
        // answers a name at once.
        std::unordered_map<ItemKey, std::unordered_map<std::string, int64_t>, ItemKeyHash> _names;
        std::unordered_map<int64_t, int64_t> _nextItemId; // drive -> the id its next item takes
};

// A name an item may take: plain and at most 255 bytes; a 400 otherwise.
[[nodiscard]] ApiResult<void> validateName(const std::string &name);

} // namespace ZYN::emulator
