// Short container ids: the object ids control points keep ("co" and 16
// hexadecimal digits), the same for one container in every run of the server
// child, with the path behind each one kept in the cache database so that an
// id from an earlier run can be walked down from the root.
#include "server/library/clsDBInterface.h"

namespace {

XStr ShortIdText(uint64_t value)
{
    XStr text(u"co");
    text.Append(XStr::FromHex(value, 16).View());
    return text;
}

} // namespace

XStr clsDBInterface::GetShortContainerId(int32_t index)
{
    if (index == RootContainer)
        return XStr(u"0");
    if (index < 0)
        return XStr(u"-1");
    uint64_t value = 0;
    XStr path;
    // Up to the root, the keys summed and the path written from the top down.
    // Parent links always lead to containers registered earlier, so the walk
    // ends; the bound only guards against a link that does not.
    int64_t steps = GetRegisteredContainerCount() + 1;
    for (int32_t a = index; steps-- > 0;) {
        const STReturnedContainer& record = GetContainer(a);
        value += record.SegmentKey;
        XStr front = XStr::FromHex(record.SegmentKey, 16);
        if (!path.IsEmpty()) {
            front.Append(u"-");
            front.Append(path.View());
        }
        path = front;
        if (record.ParentIndex == a || record.ParentIndex == RootContainer || record.ParentIndex == -1)
            break;
        a = record.ParentIndex;
    }
    if (ShortIdMap.count(value) > 0)
        return ShortIdText(value);
    ShortIdMap[value] = index;
    if (PendingShortIds.count(value) > 0)
        return ShortIdText(value);
    // Without the cache database the id is still the container's own id: it
    // stays queued and is written once the database can be opened again.
    if (!OpenCacheDB(false)) {
        AddPendingShortId(value, path);
        return ShortIdText(value);
    }
    XSqlStatement select;
    if (XSqlStatement::Prepare(select, u"SELECT Container FROM ContainerIDs WHERE (iId=?);", CacheDB)) {
        (void)select.BindInt64(static_cast<int64_t>(value));
        if (QueryValue(select, u"Container").Equals(u"_noresults_"))
            AddPendingShortId(value, path);
    } else {
        AddPendingShortId(value, path);
    }
    return ShortIdText(value);
}

int32_t clsDBInterface::ResolveShortContainerId(const XStr& id)
{
    if (id.Equals(kEmptyContainerId))
        return -1;
    if (id.GetLength() < 2 || !id.StartsWith(u"co"))
        return RootContainer;
    if (id.Equals(u"co0"))
        return RootContainer;
    const uint64_t value = ParseHex(id.GetText() + 2);
    if (const auto known = ShortIdMap.find(value); known != ShortIdMap.end())
        return known->second;
    if (!OpenCacheDB(false))
        return -1;
    XSqlStatement select;
    if (!XSqlStatement::Prepare(select, u"SELECT Container FROM ContainerIDs WHERE (iId=?);", CacheDB))
        return -1;
    (void)select.BindInt64(static_cast<int64_t>(value));
    const XStr path = QueryValue(select, u"Container");
    if (path.Equals(u"_noresults_"))
        return -1;
    return WalkContainerPath(XStrList(path.GetText(), u"-"));
}

void clsDBInterface::AddPendingShortId(uint64_t value, const XStr& path)
{
    PendingShortIds[value] = path;
}

void clsDBInterface::FlushContainerIds()
{
    if (!PendingShortIds.empty() && OpenCacheDB(true)) {
        XSqlStatement insert;
        if (XSqlStatement::Prepare(insert, u"INSERT OR IGNORE INTO ContainerIDs VALUES(?,?);", CacheDB)) {
            for (auto it = PendingShortIds.begin(); it != PendingShortIds.end();) {
                (void)insert.BindInt64(static_cast<int64_t>(it->first));
                (void)insert.BindText(it->second);
                (void)insert.Step();
                const bool written = insert.IsDone();
                insert.Reset();
                // An id that could not be written is tried again next time.
                it = written ? PendingShortIds.erase(it) : std::next(it);
            }
        }
    }
    if (CacheTransactionOpen) {
        (void)ExecSQLIgnoreText(CacheDB, u"COMMIT;");
        // A commit that failed leaves the transaction open; it is committed
        // at the next flush.
        CacheTransactionOpen = IsInTransaction(CacheDB);
    }
}

int32_t clsDBInterface::WalkContainerPath(const XStrList& keys)
{
    int32_t current = RootContainer;
    for (int64_t i = 0; i < keys.GetCount(); ++i) {
        const uint64_t key = keys.At(i).HexToUInt64();
        int32_t next = FindChildContainer(current, key);
        if (next < 0 && Services.registerChildren) {
            Services.registerChildren(*this, current);
            next = FindChildContainer(current, key);
        }
        if (next < 0)
            return -1;
        current = next;
    }
    return current;
}
