#include "foundation/formats/internal/SqliteGatheredJournal.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>

namespace {

constexpr const char* kVfsName = "tundo-gathered-journal";
// Enough to cut the journal's writes sixty-fold (sixteen 4 KiB pages with
// their numbers and checksums) while staying below the 128 KiB that the
// default VFS writes at most in one call: it cuts a larger write short and
// reports the disk full.
constexpr int kBufferBytes = 64 * 1024;

sqlite3_vfs* base = nullptr;
sqlite3_vfs gathered{};

// A file opened through this VFS that it watches: a main database or a main
// journal. The default VFS's own file object follows it in the same block.
struct Layer {
    sqlite3_file file; // pMethods: this VFS's
    sqlite3_file* real;
    bool journal;
    // Journals only: the bytes gathered for [start, start + length).
    char* buffer;
    sqlite3_int64 start;
    int length;
    Layer* next; // in the list of open journals
};

// Guards every journal's buffer and the list: a database file of one
// connection flushes the journals of all.
std::mutex lock;
Layer* journals = nullptr;

constexpr int kLayerBytes = static_cast<int>((sizeof(Layer) + 7) & ~size_t{7});

Layer* AsLayer(sqlite3_file* file)
{
    return reinterpret_cast<Layer*>(file);
}

sqlite3_file* Real(sqlite3_file* file)
{
    return AsLayer(file)->real;
}

// Writes a journal's gathered bytes; the lock is held.
int FlushLocked(Layer& layer)
{
    if (layer.length == 0)
        return SQLITE_OK;
    const int rc = layer.real->pMethods->xWrite(layer.real, layer.buffer, layer.length, layer.start);
    // Kept on failure, so that the bytes are written again before anything
    // that depends on them (SQLite rolls back and closes the journal).
    if (rc == SQLITE_OK)
        layer.length = 0;
    return rc;
}

int Flush(Layer& layer)
{
    std::lock_guard guard(lock);
    return FlushLocked(layer);
}

int FlushAllJournals()
{
    std::lock_guard guard(lock);
    for (Layer* journal = journals; journal; journal = journal->next) {
        const int rc = FlushLocked(*journal);
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

int Close(sqlite3_file* file)
{
    Layer& layer = *AsLayer(file);
    int rc = SQLITE_OK;
    if (layer.journal) {
        std::lock_guard guard(lock);
        rc = FlushLocked(layer);
        for (Layer** link = &journals; *link; link = &(*link)->next) {
            if (*link == &layer) {
                *link = layer.next;
                break;
            }
        }
        sqlite3_free(layer.buffer);
        layer.buffer = nullptr;
        layer.length = 0;
    }
    const int closed = layer.real->pMethods->xClose(layer.real);
    return rc != SQLITE_OK ? rc : closed;
}

// What must reach the files before a read or sizing of this file: a
// journal's own gathered bytes (a database file has none).
int FlushIfJournal(Layer& layer)
{
    return layer.journal ? Flush(layer) : SQLITE_OK;
}

// What must reach the files before a change or sync of this file: a
// journal's own gathered bytes; for a database file, those of every journal,
// which hold the pages it is about to overwrite.
int FlushBeforeChange(Layer& layer)
{
    return layer.journal ? Flush(layer) : FlushAllJournals();
}

int Read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset)
{
    Layer& layer = *AsLayer(file);
    if (const int rc = FlushIfJournal(layer); rc != SQLITE_OK)
        return rc;
    return layer.real->pMethods->xRead(layer.real, data, amount, offset);
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset)
{
    Layer& layer = *AsLayer(file);
    if (!layer.journal) {
        if (const int rc = FlushBeforeChange(layer); rc != SQLITE_OK)
            return rc;
        return layer.real->pMethods->xWrite(layer.real, data, amount, offset);
    }
    std::lock_guard guard(lock);
    // A write at the start is the journal's header. Made at the end of a
    // transaction by a connection that keeps its journal open (locking_mode
    // EXCLUSIVE, or journal_mode PERSIST), it zeroes the header and so is the
    // commit itself: held back, a process that died afterwards would leave a
    // journal that rolls the committed transaction back. Headers are written
    // through, after what came before them.
    const bool header = offset == 0;
    if (!header && layer.length > 0 && offset == layer.start + layer.length &&
        layer.length + amount <= kBufferBytes) {
        std::memcpy(layer.buffer + layer.length, data, static_cast<size_t>(amount));
        layer.length += amount;
        return SQLITE_OK;
    }
    if (const int rc = FlushLocked(layer); rc != SQLITE_OK)
        return rc;
    if (header || !layer.buffer || amount > kBufferBytes)
        return layer.real->pMethods->xWrite(layer.real, data, amount, offset);
    std::memcpy(layer.buffer, data, static_cast<size_t>(amount));
    layer.start = offset;
    layer.length = amount;
    return SQLITE_OK;
}

int Truncate(sqlite3_file* file, sqlite3_int64 size)
{
    Layer& layer = *AsLayer(file);
    if (const int rc = FlushBeforeChange(layer); rc != SQLITE_OK)
        return rc;
    return layer.real->pMethods->xTruncate(layer.real, size);
}

int Sync(sqlite3_file* file, int flags)
{
    Layer& layer = *AsLayer(file);
    if (const int rc = FlushBeforeChange(layer); rc != SQLITE_OK)
        return rc;
    return layer.real->pMethods->xSync(layer.real, flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size)
{
    Layer& layer = *AsLayer(file);
    if (const int rc = FlushIfJournal(layer); rc != SQLITE_OK)
        return rc;
    return layer.real->pMethods->xFileSize(layer.real, size);
}

int Lock(sqlite3_file* file, int level)
{
    return Real(file)->pMethods->xLock(Real(file), level);
}

int Unlock(sqlite3_file* file, int level)
{
    return Real(file)->pMethods->xUnlock(Real(file), level);
}

int CheckReservedLock(sqlite3_file* file, int* out)
{
    return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}

int FileControl(sqlite3_file* file, int op, void* arg)
{
    return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}

int SectorSize(sqlite3_file* file)
{
    return Real(file)->pMethods->xSectorSize(Real(file));
}

int DeviceCharacteristics(sqlite3_file* file)
{
    return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}

int ShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out)
{
    return Real(file)->pMethods->xShmMap(Real(file), page, size, extend, out);
}

int ShmLock(sqlite3_file* file, int offset, int n, int flags)
{
    return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}

void ShmBarrier(sqlite3_file* file)
{
    Real(file)->pMethods->xShmBarrier(Real(file));
}

int ShmUnmap(sqlite3_file* file, int deleteFlag)
{
    return Real(file)->pMethods->xShmUnmap(Real(file), deleteFlag);
}

int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out)
{
    Layer& layer = *AsLayer(file);
    // Mapped pages of a journal would miss what is gathered.
    if (layer.journal) {
        *out = nullptr;
        return SQLITE_OK;
    }
    return layer.real->pMethods->xFetch(layer.real, offset, amount, out);
}

int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page)
{
    return Real(file)->pMethods->xUnfetch(Real(file), offset, page);
}

// The methods of a watched file, of the version the default VFS's file has;
// the default's methods of a version it lacks are never called.
sqlite3_io_methods MethodsFor(const sqlite3_io_methods& real)
{
    sqlite3_io_methods methods{};
    methods.iVersion = real.iVersion > 3 ? 3 : real.iVersion;
    methods.xClose = Close;
    methods.xRead = Read;
    methods.xWrite = Write;
    methods.xTruncate = Truncate;
    methods.xSync = Sync;
    methods.xFileSize = FileSize;
    methods.xLock = Lock;
    methods.xUnlock = Unlock;
    methods.xCheckReservedLock = CheckReservedLock;
    methods.xFileControl = FileControl;
    methods.xSectorSize = SectorSize;
    methods.xDeviceCharacteristics = DeviceCharacteristics;
    if (methods.iVersion >= 2) {
        methods.xShmMap = ShmMap;
        methods.xShmLock = ShmLock;
        methods.xShmBarrier = ShmBarrier;
        methods.xShmUnmap = ShmUnmap;
    }
    if (methods.iVersion >= 3) {
        methods.xFetch = Fetch;
        methods.xUnfetch = Unfetch;
    }
    return methods;
}

// One table of methods per version of the default VFS's files (all of them
// have the same in practice).
const sqlite3_io_methods* Methods(const sqlite3_io_methods& real)
{
    static sqlite3_io_methods versions[4];
    static std::once_flag made[4];
    const int version = real.iVersion < 1 ? 1 : (real.iVersion > 3 ? 3 : real.iVersion);
    std::call_once(made[version], [&] { versions[version] = MethodsFor(real); });
    return &versions[version];
}

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    const bool watched = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL)) != 0;
    if (!watched)
        return base->xOpen(base, name, file, flags, outFlags);
    Layer& layer = *AsLayer(file);
    std::memset(&layer, 0, sizeof layer);
    layer.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kLayerBytes);
    const int rc = base->xOpen(base, name, layer.real, flags, outFlags);
    if (rc != SQLITE_OK || !layer.real->pMethods) {
        // The default VFS cleans up after itself; nothing here to close.
        file->pMethods = nullptr;
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    layer.journal = (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0;
    if (layer.journal) {
        // Without a buffer the journal is written through, as by default.
        layer.buffer = static_cast<char*>(sqlite3_malloc(kBufferBytes));
        std::lock_guard guard(lock);
        layer.next = journals;
        journals = &layer;
    }
    file->pMethods = Methods(*layer.real->pMethods);
    return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int syncDirectory)
{
    return base->xDelete(base, name, syncDirectory);
}

int Access(sqlite3_vfs*, const char* name, int flags, int* out)
{
    return base->xAccess(base, name, flags, out);
}

int FullPathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    return base->xFullPathname(base, name, size, out);
}

void* DlOpen(sqlite3_vfs*, const char* name)
{
    return base->xDlOpen(base, name);
}

void DlError(sqlite3_vfs*, int size, char* out)
{
    base->xDlError(base, size, out);
}

void (*DlSym(sqlite3_vfs*, void* library, const char* symbol))(void)
{
    return base->xDlSym(base, library, symbol);
}

void DlClose(sqlite3_vfs*, void* library)
{
    base->xDlClose(base, library);
}

int Randomness(sqlite3_vfs*, int size, char* out)
{
    return base->xRandomness(base, size, out);
}

int Sleep(sqlite3_vfs*, int microseconds)
{
    return base->xSleep(base, microseconds);
}

int CurrentTime(sqlite3_vfs*, double* out)
{
    return base->xCurrentTime(base, out);
}

int GetLastError(sqlite3_vfs*, int size, char* out)
{
    return base->xGetLastError ? base->xGetLastError(base, size, out) : 0;
}

int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out)
{
    return base->xCurrentTimeInt64(base, out);
}

bool Register()
{
    base = sqlite3_vfs_find(nullptr);
    if (!base)
        return false;
    gathered.iVersion = base->iVersion >= 2 ? 2 : 1;
    gathered.szOsFile = kLayerBytes + base->szOsFile;
    gathered.mxPathname = base->mxPathname;
    gathered.zName = kVfsName;
    gathered.xOpen = Open;
    gathered.xDelete = Delete;
    gathered.xAccess = Access;
    gathered.xFullPathname = FullPathname;
    gathered.xDlOpen = DlOpen;
    gathered.xDlError = DlError;
    gathered.xDlSym = DlSym;
    gathered.xDlClose = DlClose;
    gathered.xRandomness = Randomness;
    gathered.xSleep = Sleep;
    gathered.xCurrentTime = CurrentTime;
    gathered.xGetLastError = GetLastError;
    if (gathered.iVersion >= 2) {
        if (base->xCurrentTimeInt64)
            gathered.xCurrentTimeInt64 = CurrentTimeInt64;
        else
            gathered.iVersion = 1;
    }
    return sqlite3_vfs_register(&gathered, 0) == SQLITE_OK;
}

} // namespace

const char* GatheredJournalVfsName()
{
    static const bool registered = Register();
    return registered ? kVfsName : nullptr;
}
