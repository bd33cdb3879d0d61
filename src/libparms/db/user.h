/*
 * Holds one user's record as plain data: each field is filled by the full constructor or by a
 * setter and read back through a getter, with no check on any value. The avatar lives in a shared
 * vector that the constructor and setAvatar take over by move, so avatar() hands out another owner
 * of the same bytes. isStaff is outside the constructor and becomes true only through setIsStaff.
 * Both numeric ids start at 0.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ZYN {

// One row of table `user`, plus what the service tells about the user and is never stored.
// Copies share the avatar bytes.
class User {
    public:
        User() = default;
        // isStaff is not a parameter: a user built here is not staff until setIsStaff(true) is
        // called.
        User(int dbId, int userId, const std::string &keychainKey, const std::string &name, const std::string &email,
             const std::string &avatarUrl, std::shared_ptr<std::vector<char>> avatar, bool toMigrate) :
            _dbId(dbId),
            _userId(userId),
            _keychainKey(keychainKey),
            _name(name),
            _email(email),
            _avatarUrl(avatarUrl),
            _avatar(std::move(avatar)),
            _toMigrate(toMigrate) {}

        int dbId() const { return _dbId; }
        int userId() const { return _userId; }
        // Empty when the user holds no valid token.
        const std::string &keychainKey() const { return _keychainKey; }
        const std::string &name() const { return _name; }
        const std::string &email() const { return _email; }
        const std::string &avatarUrl() const { return _avatarUrl; }
        // Returns another owner, not a copy: bytes changed through it change in every User that
        // shares them.
        std::shared_ptr<std::vector<char>> avatar() const { return _avatar; }
        bool toMigrate() const { return _toMigrate; }
        bool isStaff() const { return _isStaff; }

        void setDbId(int dbId) { _dbId = dbId; }
        void setUserId(int userId) { _userId = userId; }
        void setKeychainKey(const std::string &keychainKey) { _keychainKey = keychainKey; }
        void setName(const std::string &name) { _name = name; }
        void setEmail(const std::string &email) { _email = email; }
        void setAvatarUrl(const std::string &avatarUrl) { _avatarUrl = avatarUrl; }
        void setAvatar(std::shared_ptr<std::vector<char>> avatar) { _avatar = std::move(avatar); }
        void setToMigrate(bool toMigrate) { _toMigrate = toMigrate; }
        void setIsStaff(bool isStaff) { _isStaff = isStaff; }

    private:
        int _dbId = 0;
        int _userId = 0;
        std::string _keychainKey;
        std::string _name;
        std::string _email;
        std::string _avatarUrl;
        std::shared_ptr<std::vector<char>> _avatar; // empty: no picture, stored as NULL
        bool _toMigrate = false;
        bool _isStaff = false; // not stored
};

} // namespace ZYN
