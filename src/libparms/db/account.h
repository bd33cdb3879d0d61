/*
 * Holds one account row as plain values: the default constructor gives zero ids and an empty name,
 * the full constructor sets each field, and the defaulted equality compares all four fields, so
 * two records are equal only when every id and the name match.
 */
#pragma once

#include <string>

namespace ZYN {

// One row of table `account`: an account of the storage service reachable by one signed-in user.
class Account {
    public:
        Account() = default;
        Account(int dbId, int accountId, int userDbId, const std::string &name) :
            _dbId(dbId), _accountId(accountId), _userDbId(userDbId), _name(name) {}

        int dbId() const { return _dbId; }
        int accountId() const { return _accountId; }
        int userDbId() const { return _userDbId; }
        const std::string &name() const { return _name; }

        void setDbId(int dbId) { _dbId = dbId; }
        void setAccountId(int accountId) { _accountId = accountId; }
        void setUserDbId(int userDbId) { _userDbId = userDbId; }
        void setName(const std::string &name) { _name = name; }

        bool operator==(const Account &) const = default;

    private:
        int _dbId = 0;
        int _accountId = 0;
        int _userDbId = 0;
        std::string _name;
};

} // namespace ZYN
