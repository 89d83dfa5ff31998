/*
 * Tests the short ids given to containers: "co" and 16 hex digits, computed from the segment keys
 * on the way down from the root. Asking for an id queues it in PendingShortIds, and a flush writes
 * it with its path of keys to the ContainerIDs table. Resolving an id of a container the object
 * does not know reads that path back and walks it level by level, with the registerChildren
 * service filling in missing levels. Several tests therefore issue ids through one clsDBInterface
 * and resolve them through a fresh one over the same cache database.
 */
#include "server/library/clsDBInterface.h"

#include "LibraryTestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

class ShortIds : public LibraryTest {
protected:
    static void SetSegmentKey(clsDBInterface& db, uint32_t index, uint64_t key)
    {
        // The low eight bits of an index choose the bucket, the rest the place in it: index 259 is
        // entry 1 of bucket 3. Setting the key directly lets a test choose sums, such as one that
        // overflows, that real names would hardly give.
        db.ContainerBuckets[index & 255]->Entries[index / 256]->SegmentKey = key;
    }
    static uint32_t Add(clsDBInterface& db, int32_t parent, const char16_t* name, const char16_t* path)
    {
        return db.ContainerAddToCache({.parent = parent, .name = name, .path = path});
    }
    // The ContainerIDs rows of the cache database, read over a connection of
    // the test's own.
    std::map<int64_t, std::string> StoredIds() const
    {
        std::map<int64_t, std::string> rows;
        XSqlDatabase probe;
        // A database that cannot be opened, like a failed query below, gives an empty map, so
        // tests that expect rows fail on the count.
        if (OpenDatabase(probe, PathText(InstanceDir(0) / "TundoCacheDatav2.bin"), 1000, XSqlOpen::ExistingOnly) != 0)
            return rows;
        XSqlStatement select;
        if (!XSqlStatement::Prepare(select, u"SELECT iId, Container FROM ContainerIDs;", probe))
            return rows;
        while (select.Step())
            rows[select.ColumnInt64(0)] = select.ColumnText(1).ToUtf8();
        return rows;
    }
    // Services whose listing registers the levels "Genre" under the root and
    // "Rock" under "Genre", counting how often it is asked.
    LibraryServices TreeServices(int* listings)
    {
        LibraryServices services;
        // The lambda keeps the bare pointer, so the caller's counter has to outlive the interface
        // that gets these services. The count goes up for each listing, also for one that
        // registers nothing, such as a listing of "Rock".
        services.registerChildren = [listings](clsDBInterface& db, int32_t index) {
            ++*listings;
            if (index == db.RootContainer)
                Add(db, index, u"Genre", u"0\\Genre\\");
            else if (db.GetContainer(index).Name.Equals(u"Genre"))
                Add(db, index, u"Rock", u"0\\Genre\\Rock\\");
        };
        return services;
    }
};

TEST_F(ShortIds, TheIdIsTheWrappingSumOfTheSegmentKeysWithThePathOfKeys)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> keys; // from the level below the root down
        const char16_t* id;
        const char* path;
    };
    // The second sum is 0xFFFFFFFFFFFFFFFE + 3 = 2^64 + 1, which leaves 1 in 64 bits. The third is
    // 0x10 + 0xABCDEF = 0xABCDFF in the low digits, with the 02 of the middle key on top.
    const Case cases[] = {
        {"one level with key 1", {1}, u"co0000000000000001", "0000000000000001"},
        {"two levels, the sum wraps", {0xFFFFFFFFFFFFFFFEull, 3}, u"co0000000000000001", "FFFFFFFFFFFFFFFE-0000000000000003"},
        {"three levels", {0x10, 0x0200000000000000ull, 0xABCDEFull},
         u"co0200000000ABCDFF", "0000000000000010-0200000000000000-0000000000ABCDEF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first two cases have the same id but different paths. As an existing row keeps its
        // path, a database left from the first case would make the second fail. The file goes
        // before the interface is made, when the one of the previous round is already closed.
        fs::remove(Instance() / "TundoCacheDatav2.bin");
        clsDBInterface db;
        int32_t parent = db.RootContainer;
        for (size_t level = 0; level < c.keys.size(); ++level) {
            const std::u16string name = u"L" + std::u16string(XStr::FromInt64(static_cast<int64_t>(level)).View());
            const uint32_t index = Add(db, parent, name.c_str(), u"0\\L\\");
            SetSegmentKey(db, index, c.keys[level]);
            parent = static_cast<int32_t>(index);
        }

        const XStr id = db.GetShortContainerId(parent);
        db.FlushContainerIds();

        EXPECT_EQ(std::u16string(c.id), Text(id));
        const auto rows = StoredIds();
        ASSERT_EQ(1u, rows.size());
        // Skips the "co" and casts, because SQLite integers are signed: an id from
        // 0x8000000000000000 up is stored as a negative number.
        EXPECT_EQ(static_cast<int64_t>(ParseHex(c.id + 2)), rows.begin()->first);
        EXPECT_EQ(c.path, rows.begin()->second);
        EXPECT_EQ(parent, db.ResolveShortContainerId(id));
    }
}

TEST_F(ShortIds, IdsThatAreNotContainerIdsResolveAsTheirRulesSay)
{
    clsDBInterface db;
    const uint32_t known = Add(db, db.RootContainer, u"Known", u"0\\K\\");
    const XStr knownId = db.GetShortContainerId(static_cast<int32_t>(known));
    struct Case {
        const char* name;
        std::u16string id;
        int32_t expected;
    };
    // Two outcomes are kept apart. Text that is no co id mostly falls back to the root, while "13"
    // and co ids that lead to no container give -1. The prefix is case-sensitive, the hex digits
    // after it are not.
    const Case cases[] = {
        {"the root", u"0", db.RootContainer},
        {"the root's short form", u"co0", db.RootContainer},
        {"not a co id", u"xyz", db.RootContainer},
        {"empty", u"", db.RootContainer},
        {"one character", u"c", db.RootContainer},
        {"co in capitals is not a co id", u"CO0000000000000001", db.RootContainer},
        {"13", u"13", -1},
        {"an unknown co id", u"co00000000DEADBEEF", -1},
        {"a co id without digits", u"co", -1},
        {"a known co id", std::u16string(knownId.View()), static_cast<int32_t>(known)},
        {"a known co id in lower case", std::u16string(knownId.ToLower().View()), static_cast<int32_t>(known)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(c.expected, db.ResolveShortContainerId(XStr(std::u16string_view(c.id))));
    }
    EXPECT_EQ(u"0", Text(db.GetShortContainerId(db.RootContainer)));
    EXPECT_EQ(u"-1", Text(db.GetShortContainerId(-1)));
}

TEST_F(ShortIds, IdsIssuedByOneObjectResolveInAFreshOne)
{
    XStr rockId;
    XStr genreId;
    {
        clsDBInterface db;
        const uint32_t genre = Add(db, db.RootContainer, u"Genre", u"0\\Genre\\");
        const uint32_t rock = Add(db, static_cast<int32_t>(genre), u"Rock", u"0\\Genre\\Rock\\");
        std::lock_guard lock(BrowseMutex);
        // Declared after the lock and so destroyed before it: the ids are written while
        // BrowseMutex is still held. The enclosing block then closes this interface before the
        // fresh one reads the rows.
        auto flush = db.MakeFlushGuard();
        rockId = db.GetShortContainerId(static_cast<int32_t>(rock));
        genreId = db.GetShortContainerId(static_cast<int32_t>(genre));
    }
    int listings = 0;
    clsDBInterface fresh(TreeServices(&listings));

    // The fresh object has only its root at first. Resolving lists the root, which registers
    // "Genre", and then "Genre", which registers "Rock", hence two listings.
    const int32_t rock = fresh.ResolveShortContainerId(rockId);

    ASSERT_GE(rock, 0);
    EXPECT_EQ(u"Rock", Text(fresh.GetContainer(rock).Name));
    EXPECT_EQ(u"Genre", Text(fresh.GetContainer(fresh.GetContainer(rock).ParentIndex).Name));
    EXPECT_EQ(2, listings) << "each missing level is listed once";
    EXPECT_EQ(fresh.GetContainer(rock).ParentIndex, fresh.ResolveShortContainerId(genreId));
    EXPECT_EQ(2, listings) << "registered levels are found without listing";
    EXPECT_EQ(Text(rockId), Text(fresh.GetShortContainerId(rock)));
}

TEST_F(ShortIds, AWalkFailsAtALevelThatNoListingRegisters)
{
    int listings = 0;
    clsDBInterface db(TreeServices(&listings));
    // These keys have to equal the ones the containers get when the listing adds them by name
    // alone. The cases that reach "Genre" and "Rock" prove that they do.
    const uint64_t genreKey = SegmentKey(u"Genre", u"", u"");
    const uint64_t rockKey = SegmentKey(u"Rock", u"", u"");
    struct Case {
        const char* name;
        std::vector<uint64_t> keys;
        const char16_t* reached; // null: -1
    };
    // An empty key list stays at the root, whose name is empty, so u"" there means success and
    // only a null pointer means -1. A key counts only at its own level: rockKey fails under the
    // root, although "Rock" exists below "Genre".
    const Case cases[] = {
        {"no keys: the root", {}, u""},
        {"one level", {genreKey}, u"Genre"},
        {"two levels", {genreKey, rockKey}, u"Rock"},
        {"a key no listing gives", {genreKey, rockKey + 1}, nullptr},
        {"a key of the wrong level", {rockKey}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XStrList keys;
        for (uint64_t key : c.keys)
            keys.Add(XStr::FromHex(key, 16).GetText());

        const int32_t index = db.WalkContainerPath(keys);

        if (c.reached) {
            ASSERT_GE(index, 0);
            EXPECT_EQ(std::u16string(c.reached), Text(db.GetContainer(index).Name));
        } else {
            EXPECT_EQ(-1, index);
        }
    }
}

TEST_F(ShortIds, WithTheCacheDatabaseDownIdsAreStillIssuedAndWrittenOnceItIsBack)
{
    const fs::path cachePath = Instance() / "TundoCacheDatav2.bin";
    fs::create_directory(cachePath); // a folder where the file belongs: it cannot be opened
    XStr rockId;
    {
        clsDBInterface db;
        const uint32_t genre = Add(db, db.RootContainer, u"Genre", u"0\\Genre\\");
        const uint32_t rock = Add(db, static_cast<int32_t>(genre), u"Rock", u"0\\Genre\\Rock\\");

        rockId = db.GetShortContainerId(static_cast<int32_t>(rock));
        db.FlushContainerIds();

        EXPECT_TRUE(rockId.StartsWith(u"co")) << "never the root's parent id -1: " << rockId.ToUtf8();
        EXPECT_EQ(static_cast<int32_t>(rock), db.ResolveShortContainerId(rockId)) << "known in this process";
        EXPECT_EQ(-1, db.ResolveShortContainerId(XStr(u"co00000000DEADBEEF"))) << "unreadable cache database";
        EXPECT_EQ(1u, db.PendingShortIds.size()) << "kept for a later flush";
        EXPECT_TRUE(Holds(ReadBytes(Instance() / "catastrophic.txt"), "Could not open cache data file"));

        // The folder is empty, so fs::remove can delete it. The id is still queued at this point,
        // and the next flush creates the database file in its place.
        fs::remove(cachePath);
        db.FlushContainerIds();

        EXPECT_TRUE(db.PendingShortIds.empty());
    }
    EXPECT_EQ(1u, StoredIds().size());
    // A row alone would not show that the path in it is right, so the id is also resolved by an
    // object that never issued it.
    int listings = 0;
    clsDBInterface fresh(TreeServices(&listings));
    const int32_t rock = fresh.ResolveShortContainerId(rockId);
    ASSERT_GE(rock, 0);
    EXPECT_EQ(u"Rock", Text(fresh.GetContainer(rock).Name));
}

// The signature is the one sqlite3_trace_v2 asks for. For SQLITE_TRACE_STMT, the only event
// registered, the last argument is the SQL text, so the cast holds.
int CountSelects(unsigned, void* count, void*, void* sql)
{
    if (std::string(static_cast<const char*>(sql)).find("SELECT Container FROM ContainerIDs") != std::string::npos)
        ++*static_cast<int*>(count);
    return 0;
}

TEST_F(ShortIds, AContainerIssuedTwiceIsLookedUpInTheCacheDatabaseOnce)
{
    clsDBInterface db;
    const uint32_t a = Add(db, db.RootContainer, u"A", u"0\\A\\");
    // The trace hangs on a connection, so the database has to be open before the first id is asked
    // for. Otherwise there would be no handle to attach to.
    ASSERT_TRUE(db.OpenCacheDB(false));
    int selects = 0;
    sqlite3_trace_v2(db.CacheDB.Get(), SQLITE_TRACE_STMT, &CountSelects, &selects);

    const XStr first = db.GetShortContainerId(static_cast<int32_t>(a));
    const XStr second = db.GetShortContainerId(static_cast<int32_t>(a));
    db.FlushContainerIds();
    // Asks once more after the flush has emptied the queue: the container must still count as
    // looked up, or the select would run a second time.
    const XStr third = db.GetShortContainerId(static_cast<int32_t>(a));

    EXPECT_EQ(Text(first), Text(second));
    EXPECT_EQ(Text(first), Text(third));
    EXPECT_EQ(1, selects);
    EXPECT_TRUE(db.PendingShortIds.empty());
}

TEST_F(ShortIds, AnExistingRowKeepsItsPath)
{
    clsDBInterface db;
    const uint32_t a = Add(db, db.RootContainer, u"A", u"0\\A\\");
    // The container lies directly below the root, so the sum has one term and the id's value is
    // the segment key itself.
    const uint64_t value = db.GetContainer(static_cast<int32_t>(a)).SegmentKey;
    ASSERT_TRUE(db.OpenCacheDB(false));
    XSqlStatement insert;
    ASSERT_TRUE(XSqlStatement::Prepare(insert, u"INSERT INTO ContainerIDs VALUES(?, 'written earlier');", db.CacheDB));
    ASSERT_TRUE(insert.BindInt64(static_cast<int64_t>(value)));
    // Step reports whether there is a row to read, and an INSERT has none. That the row was
    // written is shown by the last check.
    EXPECT_FALSE(insert.Step());

    (void)db.GetShortContainerId(static_cast<int32_t>(a));
    db.FlushContainerIds();

    EXPECT_TRUE(db.PendingShortIds.empty()) << "an id with a row is not queued";
    EXPECT_EQ("written earlier", StoredIds()[static_cast<int64_t>(value)]);
}

TEST_F(ShortIds, TheFlushGuardWritesTheIdsOnEveryWayOutBeforeTheLockIsReleased)
{
    clsDBInterface db;
    const uint32_t a = Add(db, db.RootContainer, u"A", u"0\\A\\");
    const uint32_t b = Add(db, db.RootContainer, u"B", u"0\\B\\");

    {
        std::lock_guard lock(BrowseMutex);
        auto flush = db.MakeFlushGuard();
        (void)db.GetShortContainerId(static_cast<int32_t>(a));
    }
    EXPECT_EQ(1u, StoredIds().size());
    try {
        std::lock_guard lock(BrowseMutex);
        auto flush = db.MakeFlushGuard();
        (void)db.GetShortContainerId(static_cast<int32_t>(b));
        // Unwinding destroys the guard before the lock, as a normal exit does, so the second id is
        // stored although the request failed.
        throw std::runtime_error("request failed");
    } catch (const std::runtime_error&) {
    }

    EXPECT_EQ(2u, StoredIds().size());
    EXPECT_FALSE(db.CacheTransactionOpen);
    EXPECT_FALSE(IsInTransaction(db.CacheDB));
}

TEST_F(ShortIds, AFlushCommitsRowsOtherWritersLeftInTheTransaction)
{
    clsDBInterface db;
    ASSERT_TRUE(db.OpenCacheDB(true));
    ASSERT_TRUE(db.OpenCacheDB(true)) << "a second request for a transaction begins no other";
    ASSERT_TRUE(ExecSQLIgnoreText(db.CacheDB, u"INSERT INTO FixedURLs (ShownText, URL) VALUES('Station', 'http://radio.invalid/');"));

    // No short id is pending here. The flush still has to commit, or the other writer's row would
    // stay in the open transaction.
    db.FlushContainerIds();

    EXPECT_FALSE(db.CacheTransactionOpen);
    // A second connection sees only committed rows, so the count proves the commit. The writing
    // connection would see its own row either way.
    XSqlDatabase probe;
    ASSERT_EQ(0, OpenDatabase(probe, PathText(Instance() / "TundoCacheDatav2.bin"), 1000));
    XSqlStatement count;
    ASSERT_TRUE(XSqlStatement::Prepare(count, u"SELECT COUNT(*) FROM FixedURLs;", probe));
    ASSERT_TRUE(count.Step());
    EXPECT_EQ(1, count.ColumnInt(0));
}

} // namespace
