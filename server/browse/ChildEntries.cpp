/*
 * Orders the containers and the entries of a browse answer by natural comparison of a sort text,
 * or of the shown name when there is none, and builds the two library count lines. The container
 * sort looks its keys up in the registry through db. The entry sort finds its keys in the result
 * itself, so SortKeys and Entries must still be filled when it runs.
 */
#include "server/browse/ChildEntries.h"

#include "foundation/core/XStrList.h"
#include "server/library/clsDBInterface.h"

#include <algorithm>

namespace {

const XStr& ContainerKey(const STReturnedContainer& record)
{
    return record.SortText.IsEmpty() ? record.Name : record.SortText;
}

const XStr& EntryKey(const ChildEntry& entry)
{
    return entry.SortText.IsEmpty() ? entry.Title : entry.SortText;
}

// A statement that cannot be prepared and one without a row both count as 0, so a failed read
// shows as an empty library.
int64_t CountOf(clsDBInterface& db, const char16_t* sql)
{
    XSqlStatement statement;
    if (!XSqlStatement::Prepare(statement, sql, db.MainDB) || !statement.Step())
        return 0;
    return statement.ColumnInt64(0);
}

} // namespace

int CompareContainers(const clsDBInterface& db, int32_t a, int32_t b)
{
    return CompareNatural(ContainerKey(db.GetContainer(a)).GetText(), ContainerKey(db.GetContainer(b)).GetText());
}

namespace {

// For a track, Key is a position in SortKeys; for a full entry, Id is an index into Entries, not
// an object id. The pointer borrows from result, so result must not change while it is in use.
const char16_t* ChildKey(const BrowseResult& result, const ChildRef& child)
{
    return child.IsTrack() ? result.SortKeys.At(child.Key)
                           : EntryKey(*result.Entries[static_cast<size_t>(child.Id)]).GetText();
}

} // namespace

int CompareChildEntries(const BrowseResult& result, const ChildRef& a, const ChildRef& b)
{
    return CompareNatural(ChildKey(result, a), ChildKey(result, b));
}

void SortContainers(const clsDBInterface& db, BrowseResult& result, bool descending)
{
    std::stable_sort(result.Containers.begin(), result.Containers.end(), [&](int32_t a, int32_t b) {
        const int order = CompareContainers(db, a, b);
        // Descending tests order > 0 instead of negating the ascending test: equal keys must give
        // false both ways, or std::stable_sort loses its strict ordering.
        return descending ? order > 0 : order < 0;
    });
}

void SortChildEntries(BrowseResult& result)
{
    std::stable_sort(result.Order.begin(), result.Order.end(), [&](const ChildRef& a, const ChildRef& b) {
        return CompareChildEntries(result, a, b) < 0;
    });
}

void AddLibraryDetails(clsDBInterface& db, int32_t parent, BrowseResult& result)
{
    int64_t tracks = 0;
    int64_t albums = 0;
    if (db.OpenMainDB(false)) {
        tracks = CountOf(db, u"SELECT COUNT(*) AS NumberOfTracks FROM QuarnTable;");
        albums = CountOf(db, u"SELECT COUNT(*) AS NumberOfAlbums FROM t_album WHERE (trackcount > 0);");
    }
    AddTextEntry(XStr::Formatted(u"%d Tracks", tracks), parent, result);
    AddTextEntry(XStr::Formatted(u"%d Albums", albums), parent, result);
}
