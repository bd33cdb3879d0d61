/*
 * Implements FaultVfs, a SQLite VFS registered as the default that wraps each file opened through
 * it. SQLite allocates one block of szOsFile bytes per file: FaultFile sits at the start and the
 * real layer's file right after it. Every file method forwards to the real file. Read and lock
 * first check the owner's fault, and only for main database files. Reads starting at or past 4096
 * bytes fail, and shared locks are refused after the first one is granted.
 */
#include "faultvfs.h"

#include <stdexcept>

namespace ZYN::test {

namespace {

// A read starting at offset 4096 fails and one starting at 0 passes; only the start offset is
// checked, so a read that begins below 4096 and runs past it is forwarded.
constexpr sqlite3_int64 firstPageSize = 4096;

// Our file object, followed in the same allocation by the real layer's own.
struct FaultFile {
        // base comes first, so the pointer SQLite holds to the file is also a pointer to the
        // FaultFile.
        sqlite3_file base;
        FaultVfs *owner;
        bool mainDb;
        sqlite3_file *real;
};

FaultFile *faultFile(sqlite3_file *file) {
    return reinterpret_cast<FaultFile *>(file);
}

sqlite3_file *realFile(sqlite3_file *file) {
    return faultFile(file)->real;
}

bool hasFault(sqlite3_file *file, FaultVfs::Fault fault) {
    return faultFile(file)->mainDb && faultFile(file)->owner->fault() == fault;
}

int faultClose(sqlite3_file *file) {
    sqlite3_file *real = realFile(file);
    // A real file whose open failed has no methods and is not closed.
    return real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
}

int faultRead(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset) {
    if (hasFault(file, FaultVfs::Fault::ReadPastFirstPage) && offset >= firstPageSize) return SQLITE_IOERR_READ;
    return realFile(file)->pMethods->xRead(realFile(file), buffer, amount, offset);
}

int faultWrite(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset) {
    return realFile(file)->pMethods->xWrite(realFile(file), buffer, amount, offset);
}

int faultTruncate(sqlite3_file *file, sqlite3_int64 size) {
    return realFile(file)->pMethods->xTruncate(realFile(file), size);
}

int faultSync(sqlite3_file *file, int flags) {
    return realFile(file)->pMethods->xSync(realFile(file), flags);
}

int faultFileSize(sqlite3_file *file, sqlite3_int64 *size) {
    return realFile(file)->pMethods->xFileSize(realFile(file), size);
}

int faultLock(sqlite3_file *file, int level) {
    // refuseSharedLock increments a counter, so it is called only once the other conditions hold.
    // The first qualifying request sees 0 and is granted, and each later one sees at least 1 and
    // gets SQLITE_BUSY.
    if (level == SQLITE_LOCK_SHARED && hasFault(file, FaultVfs::Fault::BusyAfterFirstLock) &&
        faultFile(file)->owner->refuseSharedLock()) {
        return SQLITE_BUSY;
    }
    return realFile(file)->pMethods->xLock(realFile(file), level);
}

int faultUnlock(sqlite3_file *file, int level) {
    return realFile(file)->pMethods->xUnlock(realFile(file), level);
}

int faultCheckReservedLock(sqlite3_file *file, int *result) {
    return realFile(file)->pMethods->xCheckReservedLock(realFile(file), result);
}

int faultFileControl(sqlite3_file *file, int op, void *arg) {
    return realFile(file)->pMethods->xFileControl(realFile(file), op, arg);
}

int faultSectorSize(sqlite3_file *file) {
    return realFile(file)->pMethods->xSectorSize(realFile(file));
}

int faultDeviceCharacteristics(sqlite3_file *file) {
    return realFile(file)->pMethods->xDeviceCharacteristics(realFile(file));
}

// Version 1: no shared memory, so the files must use a rollback journal (the default).
const sqlite3_io_methods faultMethods = {1,
                                         faultClose,
                                         faultRead,
                                         faultWrite,
                                         faultTruncate,
                                         faultSync,
                                         faultFileSize,
                                         faultLock,
                                         faultUnlock,
                                         faultCheckReservedLock,
                                         faultFileControl,
                                         faultSectorSize,
                                         faultDeviceCharacteristics,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};

FaultVfs *ownerOf(sqlite3_vfs *vfs) {
    return static_cast<FaultVfs *>(vfs->pAppData);
}

int faultOpen(sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags) {
    FaultFile *ours = faultFile(file);
    // These fields are set before the real open, which needs the real file's location.
    ours->owner = ownerOf(vfs);
    ours->mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    // ours + 1 is the address right after FaultFile, inside the block the constructor sized.
    ours->real = reinterpret_cast<sqlite3_file *>(ours + 1);
    sqlite3_vfs *real = ours->owner->real();
    const int rc = real->xOpen(real, name, ours->real, flags, outFlags);
    // SQLite closes a file only when it has methods: a failed open must leave none.
    ours->base.pMethods = rc == SQLITE_OK ? &faultMethods : nullptr;
    return rc;
}

int faultDelete(sqlite3_vfs *vfs, const char *name, int syncDir) {
    sqlite3_vfs *real = ownerOf(vfs)->real();
    return real->xDelete(real, name, syncDir);
}

int faultAccess(sqlite3_vfs *vfs, const char *name, int flags, int *result) {
    sqlite3_vfs *real = ownerOf(vfs)->real();
    return real->xAccess(real, name, flags, result);
}

int faultFullPathname(sqlite3_vfs *vfs, const char *name, int size, char *out) {
    sqlite3_vfs *real = ownerOf(vfs)->real();
    return real->xFullPathname(real, name, size, out);
}

} // namespace

// Starts from a copy of the real default VFS, so the function pointers not overridden here stay
// the real ones.
FaultVfs::FaultVfs(Fault fault) : _fault(fault), _real(sqlite3_vfs_find(nullptr)) {
    if (!_real) throw std::runtime_error("no default SQLite VFS");
    _vfs = *_real;
    _vfs.zName = "zyn-fault";
    // Each file block must hold a FaultFile followed by the real layer's file.
    _vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + _real->szOsFile;
    // pAppData is how the static callbacks find this object.
    _vfs.pAppData = this;
    _vfs.pNext = nullptr;
    _vfs.xOpen = faultOpen;
    _vfs.xDelete = faultDelete;
    _vfs.xAccess = faultAccess;
    _vfs.xFullPathname = faultFullPathname;
    // Passing 1 makes this VFS the process default.
    if (sqlite3_vfs_register(&_vfs, 1) != SQLITE_OK) throw std::runtime_error("cannot register the fault VFS");
}

FaultVfs::~FaultVfs() {
    sqlite3_vfs_unregister(&_vfs);
}

} // namespace ZYN::test
