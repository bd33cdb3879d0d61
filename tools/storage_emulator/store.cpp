// Users, drives, tokens, upload sessions and settings of the emulated service.
#include "store.h"
#include "sqlite.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/file.h>
#include <unistd.h>

#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace ZYN::emulator {

namespace fs = std::filesystem;

namespace {
// drive_items is keyed by (drive_id, id), so item ids only need to be unique within a drive.
// tokens and auth_codes are keyed by the digest of the secret, never the secret itself. IF NOT
// EXISTS lets migrate run this on every start without touching existing data.
const char *schemaSql = R"SQL(
CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY, email TEXT UNIQUE NOT NULL, display_name TEXT,
  password_hash TEXT, app_password_hash TEXT, is_staff INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS accounts(id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE IF NOT EXISTS drives(id INTEGER PRIMARY KEY, account_id INTEGER, name TEXT, color TEXT,
  quota INTEGER, root_id INTEGER, locked INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS drive_users(id INTEGER PRIMARY KEY, drive_id INTEGER, user_id INTEGER, role TEXT,
  UNIQUE(drive_id, user_id));
CREATE TABLE IF NOT EXISTS drive_items(drive_id INTEGER, id INTEGER, parent_id INTEGER, name TEXT,
  is_dir INTEGER, size INTEGER, created_at INTEGER, modified_at INTEGER, last_modified_by INTEGER,
  symlink TEXT, link_type TEXT, blob TEXT, hash TEXT, color TEXT, trashed INTEGER, locked INTEGER,
  PRIMARY KEY(drive_id, id));
CREATE TABLE IF NOT EXISTS actions(seq INTEGER PRIMARY KEY AUTOINCREMENT, drive_id INTEGER, action TEXT,
  file_id INTEGER, parent_id INTEGER, path_before TEXT, path_after TEXT, anc_before TEXT, anc_after TEXT,
  is_dir INTEGER, size INTEGER, created_at INTEGER, modified_at INTEGER, symlink TEXT, user_id INTEGER, at INTEGER);
CREATE INDEX IF NOT EXISTS actions_drive ON actions(drive_id, seq);
CREATE TABLE IF NOT EXISTS tokens(digest TEXT PRIMARY KEY, user_id INTEGER, kind TEXT, expires_at INTEGER,
  revoked INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS auth_codes(digest TEXT PRIMARY KEY, user_id INTEGER, challenge TEXT, method TEXT,
  client_id TEXT, redirect_uri TEXT, expires_at INTEGER);
CREATE TABLE IF NOT EXISTS upload_sessions(token TEXT PRIMARY KEY, drive_id INTEGER, user_id INTEGER,
  file_name TEXT, directory_id INTEGER, file_id INTEGER, total_size INTEGER, total_chunks INTEGER,
  last_modified_at INTEGER, created INTEGER);
CREATE TABLE IF NOT EXISTS upload_chunks(token TEXT, number INTEGER, hash TEXT, size INTEGER,
  PRIMARY KEY(token, number));
CREATE TABLE IF NOT EXISTS drive_share_links(drive_id INTEGER, item_id INTEGER, url TEXT, PRIMARY KEY(drive_id, item_id));
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS log_uploads(id INTEGER PRIMARY KEY, name TEXT, user_id INTEGER, size INTEGER, at INTEGER);
)SQL";

// Passwords, tokens and auth codes are stored only as this prefixed SHA-256. A lookup hashes the
// presented secret the same way and searches by digest, so the prefix must never change or every
// stored secret stops matching.
std::string secretDigest(const std::string &secret) {
    return sha256Hex("zyn-emulator:" + secret);
}
} // namespace

// The order matters. The folder lock comes first, so nothing is created or read while another
// emulator holds the folder. open comes before migrate, and loadItems runs last, so it reads
// tables already brought to the current layout.
Store::Store(const fs::path &stateDir) : _dir(stateDir) {
    fs::create_directories(_dir);
    // Items are cached in memory, so a second process on the same folder would lose changes.
    _lockFd = ::open((_dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB makes a second emulator fail at once instead of blocking. The lock lasts as long as
    // _lockFd stays open, and it is released by the close in the destructor.
    if (_lockFd < 0 || flock(_lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (_lockFd >= 0) ::close(_lockFd);
        throw std::runtime_error("the state folder " + _dir.string() + " is in use by another emulator");
    }
    // The path helpers below resolve names inside these four folders, so they must exist before
    // any request arrives.
    fs::create_directories(_dir / "blobs");
    fs::create_directories(_dir / "sessions");
    fs::create_directories(_dir / "logs");
    fs::create_directories(_dir / "downloads");
    open();
    migrate();
    loadItems();
}

// wakeAll runs while the database is still open. Closing _lockFd last releases the folder for
// another emulator only after the database is closed.
Store::~Store() {
    wakeAll();
    sqlite3_close(_db);
    ::close(_lockFd);
}

void Store::open() {
    const auto file = (_dir / "state.db").string();
    // FULLMUTEX serialises use of the one connection inside SQLite. Multi-step work still needs
    // _mutex, which each method below takes around its statements.
    if (sqlite3_open_v2(file.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK)
        throw std::runtime_error("cannot open " + file);
    // While another connection holds the database lock, a statement retries for up to 5000 ms
    // before failing with SQLITE_BUSY, which Stmt turns into an exception.
    sqlite3_busy_timeout(_db, 5000);
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF;");
}

// The schema is created first, so drive_items and drive_share_links exist before the old rows are
// copied into them.
void Store::migrate() {
    exec(schemaSql);
    // A state kept by an older emulator numbered items across drives, so its ids are unique within each drive too
    // and carry over as they are.
    Stmt old(_db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='items'");
    // No old items table means the state is already in the current layout. Because the old tables
    // are dropped in the same transaction as the copy, this move happens at most once, and INSERT
    // OR IGNORE keeps rows already in the new tables.
    if (!old.step()) return;
    exec("BEGIN;"
         "INSERT OR IGNORE INTO drive_items SELECT drive_id, id, parent_id, name, is_dir, size, created_at, modified_at, "
         "last_modified_by, symlink, link_type, blob, hash, color, trashed, locked FROM items;"
         "INSERT OR IGNORE INTO drive_share_links SELECT i.drive_id, s.item_id, s.url FROM share_links s "
         "JOIN items i ON i.id = s.item_id;"
         "DROP TABLE items; DROP TABLE share_links;"
         "COMMIT;");
}

// fileIn resolves the name against the blobs folder, and any error it returns is passed back
// unchanged. The other path helpers below work the same way with their own folders.
ApiResult<fs::path> Store::blobFile(const std::string &name) const {
    return fileIn(_dir / "blobs", name);
}

ApiResult<fs::path> Store::sessionFolder(const std::string &token) const {
    return fileIn(_dir / "sessions", token);
}

// The chunks of a session share one file named content inside the session's folder, for example
// sessions/<token>/content.
ApiResult<fs::path> Store::sessionFile(const std::string &token) const {
    const auto folder = sessionFolder(token);
    if (!folder.ok()) return folder.error();
    return folder.value() / "content";
}

ApiResult<fs::path> Store::downloadPath(const std::string &name) const {
    return fileIn(_dir / "downloads", name);
}

// An empty name marks a blob with no file. Removal errors go into ec and are ignored, so dropping
// a blob whose file is already gone does nothing.
void Store::dropBlob(const Blob &blob) {
    if (blob.name.empty()) return;
    const auto file = blobFile(blob.name);
    if (!file.ok()) return; // no blob of ours has such a name
    std::error_code ec;
    fs::remove(file.value(), ec);
}

// sqlite3_exec runs every statement in the string in turn, which migrate and open rely on. SQLite
// allocates the error text, so it is freed before the exception is thrown.
void Store::exec(const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : "unknown";
        sqlite3_free(err);
        throw std::runtime_error("SQL failed: " + message);
    }
}

// The email check and the insert happen under one lock, so two concurrent calls with the same
// email cannot both pass the check. The UNIQUE column also rejects a duplicate.
ApiResult<int64_t> Store::createUser(const std::string &email, const std::string &displayName, const std::string &password,
                                     const std::string &appPassword, bool isStaff) {
    std::lock_guard lock(_mutex);
    Stmt check(_db, "SELECT id FROM users WHERE email=?");
    if (check.bind(1, email).step()) return ApiError{409, "conflict_error", "A user with this email already exists"};
    Stmt st(_db, "INSERT INTO users(email, display_name, password_hash, app_password_hash, is_staff) VALUES(?,?,?,?,?)");
    // An empty display name falls back to the email. An empty password is stored as an empty
    // string, and checkPassword refuses an empty stored value, so that kind of login is then
    // impossible for the user.
    st.bind(1, email).bind(2, displayName.empty() ? email : displayName);
    st.bind(3, password.empty() ? std::string() : secretDigest(password));
    st.bind(4, appPassword.empty() ? std::string() : secretDigest(appPassword)).bind(5, int64_t{isStaff});
    st.run();
    return int64_t{sqlite3_last_insert_rowid(_db)};
}

std::optional<User> Store::user(int64_t id) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "SELECT id, email, display_name, is_staff FROM users WHERE id=?");
    if (!st.bind(1, id).step()) return std::nullopt;
    return User{st.i64(0), st.text(1), st.text(2), st.i64(3) != 0};
}

// appPassword picks which hash column is compared. An unknown email, an empty stored hash or an
// empty given password all give nullopt, just like a wrong password, so callers cannot tell these
// cases apart.
std::optional<int64_t> Store::checkPassword(const std::string &email, const std::string &password, bool appPassword) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, appPassword ? "SELECT id, app_password_hash FROM users WHERE email=?"
                             : "SELECT id, password_hash FROM users WHERE email=?");
    if (!st.bind(1, email).step()) return std::nullopt;
    const std::string stored = st.text(1);
    if (stored.empty() || password.empty() || !constantTimeEqual(stored, secretDigest(password))) return std::nullopt;
    return st.i64(0);
}

int64_t Store::createAccount(const std::string &name) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "INSERT INTO accounts(name) VALUES(?)");
    st.bind(1, name).run();
    return sqlite3_last_insert_rowid(_db);
}

std::optional<std::string> Store::accountName(int64_t id) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "SELECT name FROM accounts WHERE id=?");
    if (!st.bind(1, id).step()) return std::nullopt;
    return st.text(0);
}

// The drive row and its root item are created under one lock. The root always has the id
// driveRootId, and _nextItemId starts one past it, so the drive's first new item gets driveRootId
// + 1.
Drive Store::createDrive(const std::string &name, int64_t accountId, int64_t quota, const std::string &color) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "INSERT INTO drives(account_id, name, color, quota, root_id) VALUES(?,?,?,?,?)");
    st.bind(1, accountId).bind(2, name).bind(3, color).bind(4, quota).bind(5, driveRootId).run();
    const Drive drive{sqlite3_last_insert_rowid(_db), accountId, name, color, quota, driveRootId, false};
    Item root;
    root.id = driveRootId;
    root.driveId = drive.id;
    root.dir = true;
    root.createdAt = root.modifiedAt = nowSeconds();
    _items[{drive.id, root.id}] = root;
    _nextItemId[drive.id] = driveRootId + 1;
    saveItem(root);
    return drive;
}

// Because of UNIQUE(drive_id, user_id), adding a member again replaces the row, which changes the
// role and gives the row a new id. driveMembers sorts by that id, so a re-added user moves to the
// end.
void Store::addDriveUser(int64_t driveId, int64_t userId, const std::string &role) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "INSERT OR REPLACE INTO drive_users(drive_id, user_id, role) VALUES(?,?,?)");
    st.bind(1, driveId).bind(2, userId).bind(3, role).run();
}

// An unknown drive id updates no row and raises no error.
void Store::setDriveLocked(int64_t driveId, bool locked) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "UPDATE drives SET locked=? WHERE id=?");
    st.bind(1, int64_t{locked}).bind(2, driveId).run();
}

std::optional<Drive> Store::drive(int64_t id) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "SELECT id, account_id, name, color, quota, root_id, locked FROM drives WHERE id=?");
    if (!st.bind(1, id).step()) return std::nullopt;
    return Drive{st.i64(0), st.i64(1), st.text(2), st.text(3), st.i64(4), st.i64(5), st.i64(6) != 0};
}

std::optional<DriveLink> Store::driveLink(int64_t driveId, int64_t userId) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "SELECT id, drive_id, user_id, role FROM drive_users WHERE drive_id=? AND user_id=?");
    if (!st.bind(1, driveId).bind(2, userId).step()) return std::nullopt;
    return DriveLink{st.i64(0), st.i64(1), st.i64(2), st.text(3)};
}

std::vector<DriveLink> Store::userDrives(int64_t userId) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "SELECT id, drive_id, user_id, role FROM drive_users WHERE user_id=? ORDER BY drive_id");
    st.bind(1, userId);
    std::vector<DriveLink> links;
    while (st.step()) links.push_back({st.i64(0), st.i64(1), st.i64(2), st.text(3)});
    return links;
}

std::vector<int64_t> Store::driveMembers(int64_t driveId) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "SELECT user_id FROM drive_users WHERE drive_id=? ORDER BY id");
    st.bind(1, driveId);
    std::vector<int64_t> ids;
    while (st.step()) ids.push_back(st.i64(0));
    return ids;
}

// True when at least one drive of the account lists the user as a member, whatever the role.
bool Store::userSeesAccount(int64_t userId, int64_t accountId) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "SELECT 1 FROM drive_users du JOIN drives d ON d.id=du.drive_id WHERE du.user_id=? AND d.account_id=?");
    return st.bind(1, userId).bind(2, accountId).step();
}

// Only digests are stored, and the plain tokens exist only in the returned value. The access token
// expires expiresIn seconds from now, for example 7200 at now 1000 gives 8200. The refresh token
// gets expires_at 0, and refresh never checks that value.
Tokens Store::issueTokens(int64_t userId, int64_t expiresIn) {
    std::lock_guard lock(_mutex);
    Tokens tokens{randomToken(), randomToken(), expiresIn, userId};
    Stmt st(_db, "INSERT INTO tokens(digest, user_id, kind, expires_at) VALUES(?,?,?,?)");
    st.bind(1, secretDigest(tokens.access)).bind(2, userId).bind(3, "access").bind(4, nowSeconds() + expiresIn).run();
    Stmt rt(_db, "INSERT INTO tokens(digest, user_id, kind, expires_at) VALUES(?,?,?,0)");
    rt.bind(1, secretDigest(tokens.refresh)).bind(2, userId).bind(3, "refresh").run();
    return tokens;
}

// expired separates a known but unusable token (revoked, or expires_at at or before now, so a
// token is refused in its very second of expiry) from an unknown token. Both return nullopt.
std::optional<int64_t> Store::accessUser(const std::string &token, bool &expired) {
    std::lock_guard lock(_mutex);
    expired = false;
    Stmt st(_db, "SELECT user_id, expires_at, revoked FROM tokens WHERE digest=? AND kind='access'");
    if (!st.bind(1, secretDigest(token)).step()) return std::nullopt;
    if (st.i64(2) != 0 || st.i64(1) <= nowSeconds()) {
        expired = true;
        return std::nullopt;
    }
    return st.i64(0);
}

// Each call adds a new access token and returns the same refresh token unchanged. A revoked
// refresh token sets revoked, while an unknown one leaves it false.
std::optional<Tokens> Store::refresh(const std::string &refreshToken, bool &revoked) {
    revoked = false;
    int64_t userId = 0;
    {
        std::lock_guard lock(_mutex);
        Stmt st(_db, "SELECT user_id, revoked FROM tokens WHERE digest=? AND kind='refresh'");
        if (!st.bind(1, secretDigest(refreshToken)).step()) return std::nullopt;
        if (st.i64(1) != 0) {
            revoked = true;
            return std::nullopt;
        }
        userId = st.i64(0);
    }
    // The lock is released before this call because setting takes _mutex itself, and std::mutex is
    // not recursive. 7200 is the fallback passed to toInt for the lifetime.
    const int64_t expires = toInt(setting("access_token_lifetime"), 7200);
    std::lock_guard lock(_mutex);
    Tokens tokens{randomToken(), refreshToken, expires, userId};
    Stmt st(_db, "INSERT INTO tokens(digest, user_id, kind, expires_at) VALUES(?,?,?,?)");
    st.bind(1, secretDigest(tokens.access)).bind(2, userId).bind(3, "access").bind(4, nowSeconds() + expires).run();
    return tokens;
}

// Only access tokens are marked, so refresh still works afterwards. The return value is the number
// of tokens changed, and 0 when the user had none active.
int Store::expireAccessTokens(int64_t userId) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "UPDATE tokens SET revoked=1 WHERE user_id=? AND kind='access' AND revoked=0");
    st.bind(1, userId).run();
    return sqlite3_changes(_db);
}

// This marks every unrevoked token of the user, access and refresh alike, and returns how many
// were changed.
int Store::revokeRefreshTokens(int64_t userId) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "UPDATE tokens SET revoked=1 WHERE user_id=? AND revoked=0");
    st.bind(1, userId).run();
    return sqlite3_changes(_db);
}

// The code is random text of length 24 that lives 600 seconds. Only its digest is stored, so the
// returned text is the one copy that can be exchanged.
std::string Store::createAuthCode(const AuthCode &code) {
    std::lock_guard lock(_mutex);
    const std::string text = randomToken(24);
    Stmt st(_db, "INSERT INTO auth_codes(digest, user_id, challenge, method, client_id, redirect_uri, expires_at) "
                 "VALUES(?,?,?,?,?,?,?)");
    st.bind(1, secretDigest(text)).bind(2, code.userId).bind(3, code.challenge).bind(4, code.method);
    st.bind(5, code.clientId).bind(6, code.redirectUri).bind(7, nowSeconds() + 600).run();
    return text;
}

// The row is deleted even when it has expired, so a failed exchange cannot be retried with the
// same code. Unknown and expired codes both give nullopt.
std::optional<AuthCode> Store::consumeAuthCode(const std::string &code) {
    std::lock_guard lock(_mutex);
    const std::string digest = secretDigest(code);
    Stmt st(_db, "SELECT user_id, challenge, method, client_id, redirect_uri, expires_at FROM auth_codes WHERE digest=?");
    if (!st.bind(1, digest).step()) return std::nullopt;
    AuthCode found{st.i64(0), st.text(1), st.text(2), st.text(3), st.text(4)};
    const bool live = st.i64(5) > nowSeconds();
    Stmt del(_db, "DELETE FROM auth_codes WHERE digest=?"); // a code is good for one exchange only
    del.bind(1, digest).run();
    if (!live) return std::nullopt;
    return found;
}

// The folder path is resolved before locking, and a bad token returns its error before any row is
// written. The folder is created after the insert, so putChunk finds it once the session exists.
ApiResult<void> Store::createSession(const UploadSession &session) {
    const auto folder = sessionFolder(session.token);
    if (!folder.ok()) return folder.error();
    std::lock_guard lock(_mutex);
    Stmt st(_db, "INSERT INTO upload_sessions(token, drive_id, user_id, file_name, directory_id, file_id, total_size, "
                 "total_chunks, last_modified_at, created) VALUES(?,?,?,?,?,?,?,?,?,?)");
    st.bind(1, session.token)
            .bind(2, session.driveId)
            .bind(3, session.userId)
            .bind(4, session.fileName)
            .bind(5, session.directoryId);
    st.bind(6, session.fileId)
            .bind(7, session.totalSize)
            .bind(8, session.totalChunks)
            .bind(9, session.lastModifiedAt)
            .bind(10, nowSeconds());
    st.run();
    fs::create_directories(folder.value());
    return {};
}

std::optional<UploadSession> Store::session(const std::string &token) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "SELECT token, drive_id, user_id, file_name, directory_id, file_id, total_size, total_chunks, "
                 "last_modified_at FROM upload_sessions WHERE token=?");
    if (!st.bind(1, token).step()) return std::nullopt;
    return UploadSession{st.text(0), st.i64(1), st.i64(2), st.text(3), st.i64(4), st.i64(5), st.i64(6), st.i64(7), st.i64(8)};
}

// The path error from sessionFile comes back before any file is opened.
ApiResult<void> Store::putChunk(const std::string &token, int64_t number, int64_t offset, const std::string &hash,
                                const std::string &data) {
    const auto file = sessionFile(token);
    if (!file.ok()) return file.error();
    // Chunks of one session arrive in parallel, each into its own range of the one file: written outside the lock.
    const int fd = ::open(file.value().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ENOENT) return ApiError{404, "object_not_found", "No such upload session", "UploadSession"};
        throw std::runtime_error("cannot open " + file.value().string());
    }
    std::size_t written = 0;
    // pwrite may write fewer bytes than asked or be interrupted, so the loop goes on from the last
    // byte written. A chunk of 10 bytes at offset 1048576 fills bytes 1048576 to 1048585.
    while (written < data.size()) {
        const ssize_t n = ::pwrite(fd, data.data() + written, data.size() - written, static_cast<off_t>(offset) +
                                                                                          static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + file.value().string());
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The chunk is recorded only after its bytes are on disk. INSERT OR REPLACE means a resent
    // chunk number overwrites its hash and size.
    std::lock_guard lock(_mutex);
    Stmt st(_db, "INSERT OR REPLACE INTO upload_chunks(token, number, hash, size) VALUES(?,?,?,?)");
    st.bind(1, token).bind(2, number).bind(3, hash).bind(4, static_cast<int64_t>(data.size())).run();
    return {};
}

// The map is keyed by chunk number, in ascending order, with each value holding the chunk's hash
// and size in bytes.
std::map<int64_t, std::pair<std::string, int64_t>> Store::chunks(const std::string &token) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "SELECT number, hash, size FROM upload_chunks WHERE token=? ORDER BY number");
    st.bind(1, token);
    std::map<int64_t, std::pair<std::string, int64_t>> found;
    while (st.step()) found[st.i64(0)] = {st.text(1), st.i64(2)};
    return found;
}

// The blob name is random, so a new blob never takes the place of an existing one.
ApiResult<Blob> Store::assembleBlob(const std::string &token, int64_t size) {
    Blob blob{randomToken(12), 0, {}};
    const auto target = blobFile(blob.name);
    if (!target.ok()) return target.error();
    const auto file = sessionFile(token);
    if (!file.ok()) return file.error();
    // An empty file has no chunk, hence no file yet; a short one would be missing bytes the chunks did not cover.
    if (size == 0) std::ofstream(file.value(), std::ios::binary | std::ios::app).flush();
    std::error_code ec;
    // Only the length is compared. A file shorter or longer than size is refused, for example
    // chunks covering 4 MiB of a 5 MiB upload.
    if (const auto onDisk = fs::file_size(file.value(), ec); ec || static_cast<int64_t>(onDisk) != size) {
        return ApiError{400, "upload_not_terminated_error", "Chunks are missing"};
    }
    // The blob is a second name of the session's file: no copy, and a refused finish still finds its chunks.
    fs::create_hard_link(file.value(), target.value(), ec);
    if (ec) throw std::runtime_error("cannot link " + target.value().string() + ": " + ec.message());
    std::ifstream in(target.value(), std::ios::binary);
    XXH3_state_t *state = XXH3_createState();
    XXH3_64bits_reset(state);
    std::vector<char> buffer(1 << 20);
    // The final partial read fails the stream test but still has gcount above 0, so the tail is
    // hashed. The next read gives 0 and ends the loop. blob.size counts the bytes actually hashed.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        XXH3_64bits_update(state, buffer.data(), static_cast<size_t>(in.gcount()));
        blob.size += in.gcount();
    }
    char hex[17];
    // The 64-bit digest is written as 16 lowercase hex digits, padded with leading zeros.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(XXH3_64bits_digest(state)));
    XXH3_freeState(state);
    blob.hash = hex;
    return blob;
}

// Rows are removed under the lock and files after it, so slow disk work never holds _mutex. A blob
// linked from the content file keeps its data, since only this name of the file goes away.
void Store::dropSession(const std::string &token) {
    {
        std::lock_guard lock(_mutex);
        Stmt a(_db, "DELETE FROM upload_sessions WHERE token=?");
        a.bind(1, token).run();
        Stmt b(_db, "DELETE FROM upload_chunks WHERE token=?");
        b.bind(1, token).run();
    }
    const auto folder = sessionFolder(token);
    if (!folder.ok()) return; // no session of ours has such a token
    std::error_code ec;
    // Errors are ignored, so dropping a session whose folder never existed is harmless.
    fs::remove_all(folder.value(), ec);
}

std::optional<std::string> Store::shareLink(int64_t driveId, int64_t itemId) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "SELECT url FROM drive_share_links WHERE drive_id=? AND item_id=?");
    if (!st.bind(1, driveId).bind(2, itemId).step()) return std::nullopt;
    return st.text(0);
}

// The check and the insert share one lock, so an item gets at most one link. The URL is "/s/"
// followed by 12 random characters.
ApiResult<std::string> Store::createShareLink(int64_t driveId, int64_t itemId) {
    std::lock_guard lock(_mutex);
    Stmt check(_db, "SELECT url FROM drive_share_links WHERE drive_id=? AND item_id=?");
    if (check.bind(1, driveId).bind(2, itemId).step()) {
        return ApiError{400, "file_share_link_already_exists", "A share link already exists for this item", "File"};
    }
    const std::string url = "/s/" + randomToken(12);
    Stmt st(_db, "INSERT INTO drive_share_links(drive_id, item_id, url) VALUES(?,?,?)");
    st.bind(1, driveId).bind(2, itemId).bind(3, url).run();
    return url;
}

// fallback is returned only when the key is absent. A key stored with an empty value returns the
// empty string.
std::string Store::setting(const std::string &key, const std::string &fallback) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "SELECT value FROM settings WHERE key=?");
    if (!st.bind(1, key).step()) return fallback;
    return st.text(0);
}

void Store::setSetting(const std::string &key, const std::string &value) {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "INSERT OR REPLACE INTO settings(key, value) VALUES(?,?)");
    st.bind(1, key).bind(2, value).run();
}

// The row is inserted first because its id prefixes the stored file name, for example id 7 and
// name app.log give 7-app.log. The rename moves the blob file into logs, and it throws if it
// fails.
ApiResult<void> Store::saveLogUpload(const std::string &name, const Blob &blob, int64_t userId) {
    const auto from = blobFile(blob.name);
    if (!from.ok()) return from.error();
    std::lock_guard lock(_mutex);
    Stmt st(_db, "INSERT INTO log_uploads(name, user_id, size, at) VALUES(?,?,?,?)");
    st.bind(1, name).bind(2, userId).bind(3, blob.size).bind(4, nowSeconds()).run();
    const auto id = sqlite3_last_insert_rowid(_db);
    const auto to = fileIn(_dir / "logs", std::to_string(id) + "-" + name);
    if (!to.ok()) return to.error();
    fs::rename(from.value(), to.value());
    return {};
}

// Names are built the same way saveLogUpload names the files, so each one can be passed straight
// to logUploadContent.
std::vector<std::pair<std::string, int64_t>> Store::logUploads() {
    std::lock_guard lock(_mutex);
    Stmt st(_db, "SELECT id, name, size FROM log_uploads ORDER BY id");
    std::vector<std::pair<std::string, int64_t>> list;
    while (st.step()) list.emplace_back(std::to_string(st.i64(0)) + "-" + st.text(1), st.i64(2));
    return list;
}

ApiResult<std::string> Store::logUploadContent(const std::string &name) {
    const auto file = fileIn(_dir / "logs", name);
    if (!file.ok()) return file.error();
    std::error_code ec;
    // A missing path or one that is not a regular file, such as a folder, gives 404 before any
    // read.
    if (!fs::is_regular_file(file.value(), ec)) return ApiError{404, "object_not_found", "No such log upload"};
    return readFile(file.value());
}

} // namespace ZYN::emulator
