#pragma once

namespace ZYN {

class Db;

// One transaction of a Db, rolled back when the object goes out of scope unless commit() succeeded.
// Borrows the Db, which must outlive it. No lock of its own: the caller holds the Db mutex for the
// whole scope, as for every transaction. Transactions do not nest: a begin() while one is open fails.
class Transaction {
    public:
        explicit Transaction(Db &db);
        ~Transaction();
        Transaction(const Transaction &) = delete;
        Transaction &operator=(const Transaction &) = delete;

        // False when BEGIN did not run (or another transaction is open): nothing is then undone at the end.
        [[nodiscard]] bool begin();
        // False when nothing was committed; the transaction is then rolled back at the end of the scope.
        [[nodiscard]] bool commit();
        // Begun, and neither committed nor ended by a failure that closed the connection.
        bool isOpen() const;

    private:
        Db &_db;
        bool _begun = false;
};

} // namespace ZYN
