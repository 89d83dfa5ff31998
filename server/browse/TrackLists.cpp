#include "server/browse/TrackLists.h"

#include "foundation/core/CallOnDestroy.h"
#include "foundation/core/XRandom.h"
#include "foundation/core/XStrList.h"
#include "foundation/formats/XSqlite.h"
#include "foundation/formats/XTagList.h"
#include "server/browse/BrowsePaths.h"
#include "server/browse/ChildEntries.h"
#include "server/browse/NodeBuilders.h"
#include "server/browse/NodeDispatch.h"
#include "server/browse/SqlFilter.h"
#include "server/common/SettingsStore.h"
#include "server/library/RecentlyPlayed.h"
#include "server/library/TrackSearch.h"
#include "server/library/TrackValueReader.h"
#include "server/library/clsDBInterface.h"

#include <algorithm>
#include <optional>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// A container is an album listing when a part of its path is one of these.
constexpr const char16_t* kAlbumWords[] = {
    u"Album",      u"Album by Release",    u"Album by Release (INV)", u"Album by Artist",
    u"New Albums", u" [Jukebox Album Selection]", u"Jukebox Album Selection", u"Top Albums",
    u"Least Played Albums", u"Recent Albums", u"Work"};

// Below a part that is one of these the tracks name no artist after their
// titles: the container already says who.
constexpr const char16_t* kArtistContextWords[] = {
    u"Album",          u"Artist",           u"Composer",               u"Conductor",
    u"Album Artist",   u"Album by Release", u"Album by Release (INV)", u"Album by Artist",
    u"Contributing Artist", u"UNIQUE-SEARCH"};

constexpr const char16_t* kTrackColumns[] = {u"id",   u"iId",       u"title",     u"track",   u"disc",
                                             u"year", u"MainArtSizeCRC", u"size", u"lengthms", u"frequency",
                                             u"bitrate", u"channels", u"bits",    u"FileName"};

constexpr const char16_t* kPlayedCondition = u"(PlayCount > 0)";

// The track smart lists listed by one query: their order, and whether only
// played tracks count.
struct TrackSmartList {
    std::u16string_view name;
    const char16_t* order;
    bool played;
};
constexpr TrackSmartList kTrackSmartLists[] = {
    {u"New Tracks", u" ORDER BY FileCreateTime DESC", false},
    {u"Top Tracks", u" ORDER BY PlayCount DESC", true},
    {u"Least Played Tracks", u" ORDER BY PlayCount ASC", false},
};

XStrList MakeList(std::span<const char16_t* const> words)
{
    XStrList list;
    for (const char16_t* word : words)
        list.Add(word);
    return list;
}

const XStrList& AlbumWords()
{
    static const XStrList list = MakeList(kAlbumWords);
    return list;
}

const XStrList& ArtistContextWords()
{
    static const XStrList list = MakeList(kArtistContextWords);
    return list;
}

// text with leading blanks up to width characters.
XStr PaddedLeft(const XStr& text, int width)
{
    XStr padded;
    for (int i = text.GetLength(); i < width; ++i)
        padded.AppendChar(u' ');
    padded.Append(text.View());
    return padded;
}

bool Contains(const XStr& text, const char16_t* part)
{
    return text.Find(part) > 0;
}

// The positions of the track columns in one query's result, found by name.
struct TrackColumns {
    explicit TrackColumns(const XSqlStatement& rows)
    {
        XStrList names;
        for (int i = 0; i < rows.ColumnCount(); ++i)
            names.Add(rows.ColumnName(i).GetText());
        const auto find = [&names](const char16_t* field) { return FindColumnIndex(XStr(field), names); };
        id = find(u"id");
        iId = find(u"iId");
        title = find(u"title");
        track = find(u"track");
        disc = find(u"disc");
        year = find(u"year");
        art = find(u"MainArtSizeCRC");
        size = find(u"size");
        length = find(u"lengthms");
        frequency = find(u"frequency");
        bitrate = find(u"bitrate");
        channels = find(u"channels");
        bits = find(u"bits");
        fileName = find(u"FileName");
        movementName = find(u"movement name");
        movementNumber = find(u"movement number");
    }

    int id, iId, title, track, disc, year, art, size, length, frequency, bitrate, channels, bits, fileName,
        movementName, movementNumber;
};

// Column readers that give 0 or an empty text for a column the query lacks.
int64_t Int64At(XSqlStatement& rows, int column)
{
    return column < 0 ? 0 : rows.ColumnInt64(column);
}

XStr TextAt(XSqlStatement& rows, int column)
{
    return column < 0 ? XStr() : rows.ColumnText(column);
}

// The link tables of the six fields a track entry lists.
struct TrackLinkTables {
    explicit TrackLinkTables(const SortTables& tables)
        : artist(tables.FindTable(u"artist")), album(tables.FindTable(u"album")),
          composer(tables.FindTable(u"composer")), albumArtist(tables.FindTable(u"album artist")),
          genre(tables.FindTable(u"genre")), conductor(tables.FindTable(u"conductor"))
    {
    }
    int64_t artist, album, composer, albumArtist, genre, conductor;
};

// Whether the container's tracks name more than one distinct artist: the
// distinct artist lists of its tracks, counted up to two. A filter that is
// empty or refused counts none. A query that fails counts none and sets
// readFailed: the titles would lack their artists.
bool HasSeveralArtists(clsDBInterface& db, const XStr& filter, bool& readFailed)
{
    if (filter.IsEmpty())
        return false;
    XSqlStatement count;
    switch (PrepareFilteredQuery(db.MainDB, db.Fields,
                                 XStr(u"SELECT COUNT(DISTINCT t_artist) AS NumberOfArtists FROM QuarnTable U  left "
                                      u"join (select id, group_concat(t_id) as t_artist from t_artist_to_quarn group "
                                      u"by id) t_artist_to_quarn on (U.id = t_artist_to_quarn.id)"),
                                 filter, XStr(u" LIMIT 2;"), count)) {
    case FilteredQuery::Prepared:
        break;
    case FilteredQuery::ListsNothing:
        return false;
    case FilteredQuery::Failed:
        readFailed = true;
        return false;
    }
    // A count always gives its one row.
    if (!count.Step()) {
        readFailed = true;
        return false;
    }
    return count.ColumnInt(0) > 1;
}

XStr PathWithoutTrailingBackslashes(const XStr& path)
{
    std::u16string_view text = path.View();
    while (text.ends_with(u'\\'))
        text.remove_suffix(1);
    return XStr(text);
}

// Reorders Order at random: each position drawn from those left.
void Shuffle(std::vector<ChildRef>& order)
{
    std::vector<ChildRef> left = std::move(order);
    order.clear();
    order.reserve(left.size());
    while (!left.empty()) {
        const size_t pick = RandomNumber(static_cast<uint32_t>(left.size()));
        order.push_back(left[pick]);
        left.erase(left.begin() + static_cast<std::ptrdiff_t>(pick));
    }
}

} // namespace

int32_t SmartListSize()
{
    const int32_t n = GetSettingInt32(Setting::TundoDynamicPlaylistCnt);
    return n == 0 ? 100 : n;
}

void TrackColumnNames(XStrList& columns)
{
    columns.Clear();
    for (const char16_t* column : kTrackColumns)
        columns.Add(column);
}

namespace {

// The numbers of a track row that its title decorations and sort text use.
struct TrackNumbers {
    XStr trackText; // the "track" text as read
    int16_t track = 0;
    int16_t year = 0;
    int16_t disc = 0;
    int16_t discs = 0;
};

TrackNumbers ReadTrackNumbers(XSqlStatement& rows, const TrackColumns& columns)
{
    TrackNumbers numbers;
    numbers.trackText = TextAt(rows, columns.track);
    int64_t track = 0;
    int64_t total = 0;
    ParseNumberOfTotal(numbers.trackText, track, total);
    if (const int64_t movement = Int64At(rows, columns.movementNumber); columns.movementNumber >= 0 && movement != 0)
        track = movement;
    numbers.track = static_cast<int16_t>(track);
    numbers.year = static_cast<int16_t>(ParseInt64(TextAt(rows, columns.year)));
    int64_t disc = 0;
    int64_t discs = 0;
    ParseNumberOfTotal(TextAt(rows, columns.disc), disc, discs);
    numbers.disc = static_cast<int16_t>(disc);
    numbers.discs = static_cast<int16_t>(discs);
    return numbers;
}

// The title of a track row: its movement name when it has one.
XStr RowTitle(XSqlStatement& rows, const TrackColumns& columns)
{
    if (XStr movement = TextAt(rows, columns.movementName); !movement.IsEmpty())
        return movement;
    return TextAt(rows, columns.title);
}

// The shown title of a track as flags decorate it, and for an album listing
// its sort text (disc, then track, then the shown title); firstArtist is
// null when the track has no artist.
void DecorateTitle(const XStr& title, const TrackNumbers& numbers, const std::u16string_view* firstArtist,
                   uint32_t flags, bool albumListing, XStr& shown, XStr& sortText)
{
    XStr prefix;
    if ((flags & kYear) && numbers.year > 0)
        prefix.Append(XStr::Formatted(u"%d   ", numbers.year).View());
    if ((flags & kDiscNumber) && numbers.discs > 1 && numbers.disc != 0)
        prefix.Append(XStr::Formatted(u"%2d.   ", numbers.disc).View());
    if ((flags & kTrackNumber) && !numbers.trackText.IsEmpty()) {
        // A track text that is no number is shown as it is.
        const XStr number = numbers.track != 0 ? XStr::FromInt64(numbers.track) : numbers.trackText;
        prefix.Append(PaddedLeft(number, 3).View());
        if (!prefix.IsEmpty())
            prefix.Append(u"   ");
    }
    if ((flags & kFrontArtist) && firstArtist) {
        prefix.Append(*firstArtist);
        if (!prefix.IsEmpty())
            prefix.Append(u" - ");
    }
    shown = prefix;
    shown.Append(title.View());
    if ((flags & kEndArtist) && firstArtist)
        shown.Append(XStr::Formatted(u"  [%s]", XStr(*firstArtist)).View());
    // Album tracks sort by disc, then track (a new entry has no sort text of
    // its own, so the shown title follows the numbers).
    sortText = albumListing ? XStr::Formatted(u"%03i %03i %s", static_cast<int32_t>(numbers.disc),
                                              static_cast<int32_t>(numbers.track), shown)
                            : XStr();
}

// Fills a track entry from the current row of a track query, its values
// through a value reader on the query's connection.
class TrackRowReader {
public:
    TrackRowReader(TrackValueReader& values, const XSqlStatement& rows)
        : columns(rows), links_(values.Tables()), values_(values)
    {
    }

    // trackId is the row id the track's values are read by: the row's own,
    // or the one it was listed by when a scan has rewritten the row since
    // and the sort tables hold that one.
    void Fill(XSqlStatement& rows, const XStr& title, int32_t trackId, const TrackSource& source, ChildEntry& entry)
    {
        entry.Kind = ChildEntry::LibraryTrack;
        entry.Parent = source.Parent;
        entry.ItemId = Int64At(rows, columns.iId);
        entry.ArtKey = Int64At(rows, columns.art);
        entry.Size = Int64At(rows, columns.size);
        entry.LengthMs = static_cast<int32_t>(Int64At(rows, columns.length));
        entry.SampleRate = static_cast<int32_t>(Int64At(rows, columns.frequency));
        entry.Bitrate = static_cast<int32_t>(Int64At(rows, columns.bitrate));
        entry.Bits = static_cast<int16_t>(Int64At(rows, columns.bits));
        entry.Channels = static_cast<int16_t>(Int64At(rows, columns.channels));
        Values(trackId, links_.artist, true, entry.Artists);
        Values(trackId, links_.album, true, entry.Albums);
        Values(trackId, links_.composer, true, entry.Composers);
        Values(trackId, links_.conductor, true, entry.Conductors);
        Values(trackId, links_.genre, true, entry.Genres);
        Values(trackId, links_.albumArtist, false, entry.AlbumArtists);
        entry.FilePath = TextAt(rows, columns.fileName);
        entry.PlainTitle = title;

        const TrackNumbers numbers = ReadTrackNumbers(rows, columns);
        entry.TrackNumber = numbers.track;
        entry.Year = numbers.year;
        entry.DiscNumber = numbers.disc;
        entry.DiscTotal = numbers.discs;
        std::u16string_view first;
        if (entry.Artists.GetCount() > 0)
            first = entry.Artists.At(0);
        DecorateTitle(title, numbers, entry.Artists.GetCount() > 0 ? &first : nullptr, source.Flags,
                      source.AlbumListing, entry.Title, entry.SortText);
    }

    // The key a listed track is sorted by: its sort text, or its shown
    // title, as Fill would make them.
    XStr SortKey(XSqlStatement& rows, const XStr& title, int32_t trackId, const TrackSource& source)
    {
        const TrackNumbers numbers = ReadTrackNumbers(rows, columns);
        std::u16string_view first;
        bool hasArtist = false;
        if (source.Flags & (kFrontArtist | kEndArtist)) {
            values_.GetTrackEntries(trackId, links_.artist, true, &listed_, nullptr, nullptr, nullptr, nullptr,
                                    nullptr);
            hasArtist = listed_.GetCount() > 0;
            if (hasArtist)
                first = listed_.At(0).View();
        }
        XStr shown;
        XStr sortText;
        DecorateTitle(title, numbers, hasArtist ? &first : nullptr, source.Flags, source.AlbumListing, shown,
                      sortText);
        return sortText.IsEmpty() ? shown : sortText;
    }

    const TrackColumns columns;
    // The reader the track values are read through.
    TrackValueReader& Values() const { return values_; }

private:
    void Values(int32_t trackId, int64_t table, bool includeUnknown, EntryValues& out)
    {
        values_.GetTrackEntries(trackId, table, includeUnknown, &listed_, nullptr, nullptr, nullptr, nullptr, nullptr);
        out.Assign(listed_);
    }

    const TrackLinkTables links_;
    TrackValueReader& values_;
    XStrList listed_;
};

// The columns a track is read with, and those its listing needs to place
// it: the row id and what its title and sort text are made of.
constexpr const char16_t* kTrackKeyColumns[] = {u"id", u"iId", u"title", u"track", u"disc", u"year"};

XStr TrackQueryHead(bool keysOnly, bool workListing)
{
    XStrList columns;
    if (keysOnly) {
        for (const char16_t* column : kTrackKeyColumns)
            columns.Add(column);
    } else {
        TrackColumnNames(columns);
    }
    if (workListing) {
        columns.Add(FieldNameToSql(XStr(u"movement name")).GetText());
        columns.Add(FieldNameToSql(XStr(u"movement number")).GetText());
    }
    return SelectFromTracks(columns);
}

} // namespace

namespace {

// Steps a track query to its end and hands accept(title, row id, item id)
// every row that passes the Search being answered and the A-to-Z letter (0:
// none). The row id is the one the track's values are read by: the row's
// own, or the one listedRowIds (when given) maps its item id to when the
// sort tables hold that one. A failed read of a track's values ends the
// list, as a failed step does: false then, true when every row and value
// was read. accept lists no track whose values it could not read.
template <typename Accept>
bool ForEachAcceptedRow(clsDBInterface& db, XSqlStatement& rows, int32_t letter, const TrackRowReader& reader,
                        const std::unordered_map<int64_t, int32_t>* listedRowIds, Accept&& accept)
{
    TrackValueReader& values = reader.Values();
    std::optional<TrackConditionTester> search;
    if (db.SearchConditions.Conditions.HasTokens())
        search.emplace(db.SearchConditions.Conditions, values);
    while (!values.Failed() && rows.Step()) {
        const XStr title = RowTitle(rows, reader.columns);
        int32_t trackId = static_cast<int32_t>(Int64At(rows, reader.columns.id));
        const int64_t itemId = Int64At(rows, reader.columns.iId);
        if (listedRowIds) {
            if (const auto listed = listedRowIds->find(itemId);
                listed != listedRowIds->end() && values.Tables().HoldsTrack(listed->second))
                trackId = listed->second;
        }
        if (search && !search->Passes(trackId, title.GetText()))
            continue;
        if (letter != 0 && !db.MatchesAtoZGroup(letter, title))
            continue;
        accept(title, trackId, itemId);
    }
    return !values.Failed() && rows.IsDone();
}

} // namespace

void BuildTrackList(clsDBInterface& db, XSqlStatement& rows, BrowseResult& result, int32_t letter, int32_t parent,
                    uint32_t flags, bool albumListing)
{
    TrackValueReader values(db.SortTables, db.MainDB);
    TrackRowReader reader(values, rows);
    const TrackSource source{parent, flags, albumListing, false};
    if (!ForEachAcceptedRow(db, rows, letter, reader, nullptr, [&](const XStr& title, int32_t trackId, int64_t) {
            ChildEntry entry;
            reader.Fill(rows, title, trackId, source, entry);
            if (!values.Failed())
                AddChild(result) = std::move(entry);
        }))
        result.ReadFailed = true;
}

void ListTrackRows(clsDBInterface& db, XSqlStatement& rows, BrowseResult& result, int32_t letter,
                   const TrackSource& source, const std::unordered_map<int64_t, int32_t>* listedRowIds)
{
    TrackValueReader values(db.SortTables, db.MainDB);
    TrackRowReader reader(values, rows);
    if (!ForEachAcceptedRow(db, rows, letter, reader, listedRowIds,
                            [&](const XStr& title, int32_t trackId, int64_t itemId) {
                                const XStr key = reader.SortKey(rows, title, trackId, source);
                                if (!values.Failed())
                                    AddListedTrack(result, source, trackId, itemId, key.View());
                            }))
        result.ReadFailed = true;
}

// A reader per column set (plain track listings, and work listings with the
// movement columns) over the statement kept by the library object.
// The tracks of one window are read in one read transaction, begun at the
// first read: each statement outside one would take and drop the
// database's lock and check its file again.
struct ListedTrackReader::Statements {
    Statements(const SortTables& tables, XSqlDatabase& database) : values(tables, database), transaction(database) {}

    // The values of the tracks read, on the window's read transaction.
    TrackValueReader values;
    std::unique_ptr<TrackRowReader> readers[kListedTrackStatements];
    // Begun at the first read, when these are made, and ended with the
    // reader, before the statements above are finalized.
    XSqlReadTransaction transaction;
};

ListedTrackReader::ListedTrackReader(clsDBInterface& db)
    : ListedTrackReader(db.MainDB, db.ListedTrackStatements, db.SortTables)
{
}

ListedTrackReader::ListedTrackReader(XSqlDatabase& database,
                                     std::unique_ptr<XSqlStatement> (&statements)[kListedTrackStatements],
                                     const SortTables& tables)
    : database_(database), use_(database), kept_(statements), tables_(tables)
{
}

ListedTrackReader::~ListedTrackReader() = default;

ListedChild ListedTrackReader::Read(const BrowseResult& record, const ChildRef& child)
{
    if (!child.IsTrack())
        return {ListedChild::State::Found, record.Entries[static_cast<size_t>(child.Id)]};
    const TrackSource& source = record.TrackSources[static_cast<size_t>(child.Source)];
    if (!statements_) {
        // The first read waits for a read lock while a writer's commit is
        // pending, and that commit waits for every read lock there is.
        AssertNoMediaReadLock("a read lock on another media database connection", &database_);
        statements_ = std::make_unique<Statements>(tables_, database_);
    }
    // The row the track was listed by; when that is gone, the row that now
    // holds its file. A statement that cannot be prepared or stepped is a
    // failed read, not a missing track.
    for (const bool byItem : {false, true}) {
        const size_t kind = (source.WorkListing ? 1 : 0) + (byItem ? 2 : 0);
        std::unique_ptr<XSqlStatement>& kept = kept_[kind];
        if (!kept) {
            XStr sql = TrackQueryHead(false, source.WorkListing);
            sql.Append(byItem ? u" WHERE U.iId = ?;" : u" WHERE U.id = ?;");
            auto rows = std::make_unique<XSqlStatement>();
            if (!XSqlStatement::Prepare(*rows, sql, database_))
                return {ListedChild::State::Failed, nullptr};
            kept = std::move(rows);
        }
        XSqlStatement& rows = *kept;
        std::unique_ptr<TrackRowReader>& reader = statements_->readers[kind];
        if (!reader)
            reader = std::make_unique<TrackRowReader>(statements_->values, rows);
        rows.Reset();
        // Reset on every way out: a statement left on its row would hold its
        // read transaction open until the next answer.
        CallOnDestroy reset([&rows] { rows.Reset(); });
        if (!rows.BindInt64(byItem ? child.ItemId : child.Id))
            return {ListedChild::State::Failed, nullptr};
        if (rows.Step()) {
            // The values of a rewritten file are those of the row it was
            // listed by while the sort tables hold that row; a row they do
            // not hold is gone from the database too, and the new row's own
            // values are read.
            const int32_t valuesId = byItem && !tables_.HoldsTrack(child.Id)
                                         ? static_cast<int32_t>(Int64At(rows, reader->columns.id))
                                         : child.Id;
            auto entry = std::make_shared<ChildEntry>();
            reader->Fill(rows, RowTitle(rows, reader->columns), valuesId, source, *entry);
            // A track is never written without the values it has.
            if (statements_->values.Failed())
                return {ListedChild::State::Failed, nullptr};
            return {ListedChild::State::Found, std::move(entry)};
        }
        if (!rows.IsDone())
            return {ListedChild::State::Failed, nullptr};
    }
    return {ListedChild::State::Gone, nullptr};
}

namespace {

// The positions of the kept titles in the order SortChildEntries puts
// tracks whose sort key is their title: natural order, equal titles in
// ascending row id (the order they are listed in). Made once per library
// generation.
const std::vector<int32_t>& KeptTitleOrder(TrackTitles& titles)
{
    if (titles.TitleOrder.size() != titles.RowIds.size()) {
        std::vector<int32_t> order(titles.RowIds.size());
        for (size_t position = 0; position < order.size(); ++position)
            order[position] = static_cast<int32_t>(position);
        std::stable_sort(order.begin(), order.end(), [&titles](int32_t a, int32_t b) {
            return CompareNatural(titles.Titles.Get(a), titles.Titles.Get(b)) < 0;
        });
        titles.TitleOrder = std::move(order);
    }
    return titles.TitleOrder;
}

// The rows that hold the files of kept titles the sort tables do not hold.
// Such a title's row was committed by a scan under way before the titles
// were read, and the scan may have written its file again since (a tag
// editor saving twice, a file touched again during a long scan): that row is
// then gone with its links, and the track is tested on the row that holds
// its file now, found by its item id as a kept listing finds it. The rows
// newer than the sort tables are read once, at the first such title, on the
// caller's read transaction.
class CurrentTitleRows {
public:
    CurrentTitleRows(const TrackTitles& titles, const SortTables& tables, XSqlDatabase& database)
        : titles_(titles), tables_(tables), database_(database)
    {
    }

    // The row the kept title at position is tested by: its own while the
    // sort tables hold it, else the newest row of its item id (its own when
    // no row holds the file any more: a removed file, which its listing
    // finds gone).
    int32_t RowOf(size_t position)
    {
        const int32_t kept = titles_.RowIds[position];
        return tables_.HoldsTrack(kept) ? kept : NewerRowOf(position, kept);
    }

    // Whether the rows could not be read (titles are then tested by their
    // own rows).
    bool Failed() const { return failed_; }

private:
    // RowOf of a title the sort tables do not hold: kept out of line, so that
    // the test of every title of a Search (most of them held) stays small.
    [[gnu::noinline]] int32_t NewerRowOf(size_t position, int32_t kept)
    {
        if (!read_) {
            read_ = true;
            failed_ = !Read();
        }
        const int64_t item = titles_.ItemIds[position];
        const auto after = std::upper_bound(rows_.begin(), rows_.end(), std::pair{item, INT32_MAX});
        if (after != rows_.begin() && std::prev(after)->first == item)
            return std::prev(after)->second;
        return kept;
    }

    bool Read()
    {
        XSqlStatement select;
        if (!XSqlStatement::Prepare(select, u"SELECT iId, id FROM QuarnTable WHERE id > ?;", database_) ||
            !select.BindInt64(tables_.LastTrackRowId))
            return false;
        while (select.Step())
            rows_.emplace_back(select.ColumnInt64(0), select.ColumnInt(1));
        if (!select.IsDone())
            return false;
        std::sort(rows_.begin(), rows_.end());
        return true;
    }

    const TrackTitles& titles_;
    const SortTables& tables_;
    XSqlDatabase& database_;
    bool read_ = false;
    bool failed_ = false;
    std::vector<std::pair<int64_t, int32_t>> rows_; // (item id, row id), ascending
};

// The tracks of a container that pass the Search being answered, without
// reading every row: the conditions are tested on the titles kept for the
// library generation and on the sort tables. When a track's sort key is
// its plain title (no decorations, no album order), the passing tracks are
// listed from the kept titles in their kept order (ordered is set: the
// listing needs no sort), as a run that a record of one window places only
// the window of (PassingTrackRun); a track whose row a scan has rewritten since the
// titles were read is then found by its item id when it is written, as in a
// kept listing. Otherwise only the tracks that pass are read (by item id, in
// batches) and listed by ListTrackRows, which tests them again on what it
// reads, under the row ids the sort tables know. The candidates are every
// track, or those the container's filter admits (a refused filter lists
// nothing); a row the filter admits that is newer than the titles stands for
// the kept track of its item id, if any (a changed file rewritten by a scan
// under way). A kept track is tested on the values of its row as the sort
// tables hold it, or, for a row newer than they are, of the row that holds
// its file now (CurrentTitleRows). Rows and values are read in one read
// transaction. A failed read sets result's ReadFailed, with nothing listed.
// False, with nothing listed, when no titles can be kept for the generation:
// the caller then reads every row as for a Browse.
bool ListSearchedTracks(clsDBInterface& db, const XStr& head, const XStr& filter, BrowseResult& result,
                        int32_t letter, const TrackSource& source, bool& ordered)
{
    ordered = false;
    if (!db.LoadTrackTitles())
        return false;
    const TrackTitles& titles = *db.SearchTitles;
    const std::vector<int32_t>& rowIds = titles.RowIds;
    // The rows a track is tested on, its values and the rows it is listed
    // from are those of one committed state: a scan that writes a file again
    // meanwhile would leave a track tested on a row that is gone.
    XSqlReadTransaction transaction(db.MainDB);
    CurrentTitleRows current(titles, db.SortTables, db.MainDB);
    // Tracks a scan under way has committed since the sort tables were read
    // (titles read since hold their rows) are tested on their values in the
    // database.
    TrackValueReader values(db.SortTables, db.MainDB);
    TrackConditionTester search(db.SearchConditions.Conditions, values);
    // Which kept tracks pass, by position: a bit each rather than a list of
    // positions (a Search of every track at 200,000 tracks), in kept order
    // and once each however often a track is tested.
    std::vector<bool> passes(rowIds.size());
    const auto test = [&](size_t position) {
        if (!passes[position] &&
            search.Passes(current.RowOf(position), titles.Titles.Get(static_cast<int64_t>(position))))
            passes[position] = true;
    };
    if (filter.IsEmpty()) {
        for (size_t position = 0; position < rowIds.size(); ++position)
            test(position);
    } else {
        XSqlStatement admitted;
        switch (PrepareFilteredQuery(db.MainDB, db.Fields, XStr(u"SELECT U.id, U.iId FROM QuarnTable U"), filter,
                                     XStr(u" ORDER BY U.id;"), admitted)) {
        case FilteredQuery::Prepared:
            break;
        case FilteredQuery::ListsNothing:
            return true;
        case FilteredQuery::Failed:
            result.ReadFailed = true;
            return true;
        }
        // Both ascending: each id is looked for from the last one found on.
        // Row ids are never used again, so a row newer than the titles is a
        // file added since (it waits for the next generation, as listings
        // do) or a changed file rewritten (its kept track is tested).
        auto from = rowIds.begin();
        std::unordered_map<int64_t, int32_t> keptItems; // item id -> position, made when first needed
        while (admitted.Step()) {
            const int32_t rowId = admitted.ColumnInt(0);
            from = std::lower_bound(from, rowIds.end(), rowId);
            if (from != rowIds.end()) {
                if (*from == rowId)
                    test(static_cast<size_t>(from - rowIds.begin()));
                continue;
            }
            if (keptItems.empty()) {
                keptItems.reserve(titles.ItemIds.size());
                for (size_t position = 0; position < titles.ItemIds.size(); ++position)
                    keptItems.emplace(titles.ItemIds[position], static_cast<int32_t>(position));
            }
            if (const auto kept = keptItems.find(admitted.ColumnInt64(1)); kept != keptItems.end())
                test(static_cast<size_t>(kept->second));
        }
        if (!admitted.IsDone())
            result.ReadFailed = true;
    }
    // A track whose values could not be read was tested on none: the
    // answer would lack it.
    if (result.ReadFailed || current.Failed() || values.Failed()) {
        result.ReadFailed = true;
        return true;
    }

    // What earlier pages of this generation found gone stays out.
    for (const int32_t position : titles.GonePositions)
        passes[static_cast<size_t>(position)] = false;

    if (source.Flags == 0 && !source.AlbumListing && !source.WorkListing) {
        // Nothing more is read: the kept titles are listed.
        transaction.End();
        (void)KeptTitleOrder(*db.SearchTitles);
        if (letter != 0) {
            for (size_t position = 0; position < passes.size(); ++position) {
                if (passes[position] && !db.MatchesAtoZGroup(letter, XStr(titles.Titles.Get(position))))
                    passes[position] = false;
            }
        }
        // A record of one window places only the window's tracks when it
        // is finished; any other gets them all now.
        auto run = std::make_shared<PassingTrackRun>(db.SearchTitles, std::move(passes),
                                                     TrackSourceIndex(result, source));
        result.ListedTracks += run->Remaining();
        if (result.OneWindow)
            result.Run = std::move(run);
        else
            run->Take(run->Remaining(), result.Order);
        ordered = true;
        return true;
    }
    // Read by item id, so that a track a scan has rewritten since is read
    // from its new row; listed under its kept row id.
    constexpr size_t kBatch = 500;
    std::unordered_map<int64_t, int32_t> listedRowIds;
    std::vector<size_t> batch;
    batch.reserve(kBatch);
    for (size_t next = 0; next < passes.size();) {
        batch.clear();
        for (; next < passes.size() && batch.size() < kBatch; ++next) {
            if (passes[next])
                batch.push_back(next);
        }
        if (batch.empty())
            break;
        const size_t count = batch.size();
        XStr sql = head;
        sql.Append(u" WHERE U.iId IN (?");
        for (size_t i = 1; i < count; ++i)
            sql.Append(u",?");
        sql.Append(u") ORDER BY U.id;");
        XSqlStatement rows;
        if (!XSqlStatement::Prepare(rows, sql, db.MainDB)) {
            result.ReadFailed = true;
            break;
        }
        listedRowIds.clear();
        for (size_t position : batch) {
            (void)rows.BindInt64(titles.ItemIds[position]);
            listedRowIds.emplace(titles.ItemIds[position], rowIds[position]);
        }
        ListTrackRows(db, rows, result, letter, source, &listedRowIds);
        if (result.ReadFailed)
            break;
    }
    return true;
}

} // namespace

void ListContainerTracks(clsDBInterface& db, int32_t index, BrowseResult& result, const ControlPointProfile& profile)
{
    // Copies: the registry may grow while the tracks are listed.
    const STReturnedContainer& container = db.GetContainer(index);
    const XStr path = container.ContainerLong;
    const int32_t letter = container.AtoZLimiter;
    XStr filter = container.Sql;
    XStr work = path;
    const XStr last = SplitLastPathPart(work, false);

    // An A-to-Z menu lists its tracks only inside its letter groups.
    if ((db.BrowseTreeNodeHasFlag(path, kNoTrackListModifier) || db.BrowseTreeNodeHasFlag(path, kAtoZModifier)) &&
        letter == 0)
        return;

    // The word lists are looked up in the parts of the path without its
    // trailing backslash: every container that lists tracks is a value
    // container, whose path ends with one, and an empty last part would end
    // the look before any word was seen.
    const XStr parts = PathWithoutTrailingBackslashes(path);
    const bool workListing = Contains(filter, u"t_work");
    const bool albumListing = Contains(filter, u"t_album=") || workListing ||
                              (PathHasPartInList(AlbumWords(), parts) && !Contains(path, u" [All Tracks]") &&
                               !Contains(path, u" [Shuffle Tracks]"));
    uint32_t flags = 0;
    if (albumListing) {
        if (!profile.NoPrependTrackNum)
            flags |= kTrackNumber;
        if (!profile.NoMultiDiscTrackTitle)
            flags |= kDiscNumber;
        if (!profile.NoTrackFrontArtist && HasSeveralArtists(db, filter, result.ReadFailed))
            flags |= kFrontArtist;
        if (result.ReadFailed)
            return;
    }
    if (!profile.NoTrackEndArtist && !PathHasPartInList(ArtistContextWords(), parts))
        flags |= kEndArtist;

    const int32_t n = SmartListSize();
    if (last.Equals(u"Recent Tracks")) {
        result.Order.clear();
        AddTrackItemsForIds(db, index, result, ReadRecentlyPlayedIds(static_cast<size_t>(std::max(n, 0))),
                            profile.NoTrackEndArtist ? 0 : kEndArtist, true);
        result.Lifetime = 0;
        return;
    }

    // Only what places each track is read now; the rest of a track when it
    // is written (ListedTrackReader).
    const XStr head = TrackQueryHead(true, workListing);

    // Every track of the container is listed: the statement runs to its
    // end. Only the track smart lists stop at their size.
    XStr tail;
    const TrackSmartList* smartList = nullptr;
    for (const TrackSmartList& candidate : kTrackSmartLists) {
        if (last.View() == candidate.name)
            smartList = &candidate;
    }
    if (smartList) {
        if (smartList->played)
            filter = SqlAnd(filter, XStr(kPlayedCondition));
        flags = kEndArtist;
        tail = XStr(smartList->order);
        tail.Append(XStr::Formatted(u" LIMIT %i", n).View());
        result.Lifetime = 0;
    }
    tail.Append(u";");

    result.Order.clear();
    const TrackSource source{index, flags, albumListing, workListing};
    bool ordered = false;
    const bool searched = db.SearchConditions.Conditions.HasTokens() && !workListing && !smartList &&
                          ListSearchedTracks(db, head, filter, result, letter, source, ordered);
    if (!searched) {
        XSqlStatement rows;
        switch (PrepareFilteredQuery(db.MainDB, db.Fields, head, filter, tail, rows)) {
        case FilteredQuery::Prepared:
            ListTrackRows(db, rows, result, letter, source);
            break;
        case FilteredQuery::ListsNothing:
            break;
        case FilteredQuery::Failed:
            result.ReadFailed = true;
            return;
        }
    }

    if (Contains(path, u" [Shuffle Tracks]")) {
        Shuffle(result.Order);
        result.Lifetime = 0;
    } else if (!smartList && !ordered) {
        SortChildEntries(result);
    }
}
