#include "libcommonserver/db/transaction.h"

#include "libcommonserver/db/db.h"

namespace ZYN {

Transaction::Transaction(Db &db) : _db(db) {}

Transaction::~Transaction() {
    // A failure that went through sqlFail has already rolled back and closed the connection.
    if (isOpen()) (void)_db.rollbackTransaction(); // logged by Db; a destructor has nobody to tell
}

bool Transaction::begin() {
    if (_begun) return false;
    _begun = _db.startTransaction();
    return _begun;
}

bool Transaction::commit() {
    if (!isOpen()) return false;
    if (!_db.commitTransaction()) return false;
    _begun = false;
    return true;
}

bool Transaction::isOpen() const {
    return _begun && _db.isTransactionRunning();
}

} // namespace ZYN
