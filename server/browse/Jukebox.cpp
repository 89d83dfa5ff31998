// The jukebox selections and the track items of a list of track ids.
#include "foundation/core/XRandom.h"
#include "foundation/core/XStrList.h"
#include "foundation/formats/XSqlite.h"
#include "server/browse/NodeBuilders.h"
#include "server/browse/SqlFilter.h"
#include "server/browse/TrackLists.h"
#include "server/library/clsDBInterface.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace {

// The most ids one query names.
constexpr size_t kMaxIdsPerQuery = 51;

// Runs one query for a batch of ids and appends their items. Without a
// media database there are none; a query that does not prepare or bind on
// it sets result's ReadFailed.
void AddBatch(clsDBInterface& db, int32_t index, BrowseResult& result, const std::vector<int64_t>& batch,
              uint32_t flags)
{
    if (!db.MainDB.IsOpen())
        return;
    XStrList columns;
    TrackColumnNames(columns);
    XStr sql = SelectFromTracks(columns);
    sql.Append(u" WHERE (");
    for (size_t i = 0; i < batch.size(); ++i)
        sql.Append(i == 0 ? u"iID=?" : u" OR iID=?");
    sql.Append(u");");
    XSqlStatement rows;
    if (!XSqlStatement::Prepare(rows, sql, db.MainDB)) {
        result.ReadFailed = true;
        return;
    }
    for (int64_t id : batch) {
        if (!rows.BindInt64(id)) {
            result.ReadFailed = true;
            return;
        }
    }
    BuildTrackList(db, rows, result, 0, index, flags, false);
}

} // namespace

void AddTrackItemsForIds(clsDBInterface& db, int32_t index, BrowseResult& result, const std::vector<int64_t>& ids,
                         uint32_t flags, bool oneByOne)
{
    std::vector<int64_t> batch;
    const auto close = [&] {
        if (!batch.empty())
            AddBatch(db, index, result, batch, flags);
        batch.clear();
    };
    for (int64_t id : ids) {
        if (result.ReadFailed)
            return;
        if (std::find(batch.begin(), batch.end(), id) != batch.end())
            close();
        batch.push_back(id);
        if (oneByOne || batch.size() >= kMaxIdsPerQuery)
            close();
    }
    close();
}

bool SelectJukeboxTracks(clsDBInterface& db, std::vector<JukeboxCandidate>& selection, const XStr& sqlFilter)
{
    selection.clear();
    const int64_t n = SmartListSize();
    std::vector<JukeboxCandidate> candidates;
    XSqlStatement rows;
    switch (PrepareFilteredQuery(db.MainDB, db.Fields, XStr(u"SELECT id, iid, rating FROM QuarnTable U"), sqlFilter,
                                 XStr(u";"), rows)) {
    case FilteredQuery::Prepared:
        while (rows.Step())
            candidates.push_back({rows.ColumnInt(0), rows.ColumnInt64(1), rows.ColumnInt(2)});
        if (!rows.IsDone())
            return false;
        break;
    case FilteredQuery::ListsNothing:
        break;
    case FilteredQuery::Failed:
        return false;
    }
    const int64_t m = static_cast<int64_t>(candidates.size());
    if (m == 0)
        return true;
    // A track joins taken (and is not drawn again) only while more than N
    // tracks are left untaken, so the selection always reaches N.
    std::unordered_set<int32_t> taken;
    while (static_cast<int64_t>(selection.size()) < n) {
        const JukeboxCandidate& candidate = candidates[RandomNumber(static_cast<uint32_t>(m))];
        if (taken.count(candidate.Id))
            continue;
        const int32_t rating = std::clamp(candidate.Rating, 1, 9);
        if (RandomNumber(static_cast<uint32_t>(10 - rating)) != 0)
            continue;
        if (static_cast<int64_t>(taken.size()) <= m - n)
            taken.insert(candidate.Id);
        selection.push_back(candidate);
    }
    return true;
}

bool BuildJukeboxTracks(clsDBInterface& db, int32_t index, BrowseResult& result, const ControlPointProfile& profile)
{
    std::vector<JukeboxCandidate> selection;
    const XStr filter = db.GetContainer(index).Sql;
    result.Order.clear();
    // A random answer is never served again from the cache.
    result.Lifetime = 0;
    if (!SelectJukeboxTracks(db, selection, filter)) {
        result.ReadFailed = true;
        return true;
    }
    std::vector<int64_t> ids;
    ids.reserve(selection.size());
    for (const JukeboxCandidate& candidate : selection)
        ids.push_back(candidate.IId);
    AddTrackItemsForIds(db, index, result, ids, profile.NoTrackEndArtist ? 0 : kEndArtist, true);
    return true;
}
