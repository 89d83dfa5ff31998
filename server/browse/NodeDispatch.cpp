/*
 * Answers what lies below a browsed container. The dispatcher tests the container's path for
 * special nodes in a fixed order and, when none applies, takes the last path part as a tag field
 * whose values are to be listed. The listing runs one query over the tracks under the container's
 * filter and registers a child container per distinct value, whose own SQL condition is added to
 * that filter; browsing the child later starts from the narrowed filter. Read errors are reported
 * through the result's ReadFailed, so that a menu cut short is not taken for a complete one.
 */
#include "server/browse/NodeDispatch.h"

#include "foundation/core/XStrList.h"
#include "foundation/formats/XSqlite.h"
#include "server/browse/BrowsePaths.h"
#include "server/browse/ChildEntries.h"
#include "server/browse/NodeBuilders.h"
#include "server/browse/SqlFilter.h"
#include "server/common/SettingsStore.h"
#include "server/library/RecentlyPlayed.h"
#include "server/library/TrackValueReader.h"
#include "server/library/clsDBInterface.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

namespace {

struct RatingBucket {
    const char16_t* name;
    const char16_t* condition;
};
// Two rating steps make one star, and the sign is ignored: a rating of 7 or -7 falls under "****"
// and also under the four "& Above" entries, whose lower bounds are 1, 3, 5 and 7.
constexpr RatingBucket kRatingBuckets[] = {
    {u"*", u"abs(rating) BETWEEN 1 AND 2"},       {u"**", u"abs(rating) BETWEEN 3 AND 4"},
    {u"***", u"abs(rating) BETWEEN 5 AND 6"},     {u"****", u"abs(rating) BETWEEN 7 AND 8"},
    {u"*****", u"abs(rating) BETWEEN 9 AND 10"},  {u"* & Above", u"abs(rating) >= 1"},
    {u"** & Above", u"abs(rating) >= 3"},         {u"*** & Above", u"abs(rating) >= 5"},
    {u"**** & Above", u"abs(rating) >= 7"},       {u"Not Rated", u"abs(rating) NOT BETWEEN 1 AND 10"},
};

// ListFieldValues also searches filters for exactly this text to neutralise it, so a filter that
// spells the condition differently would keep it.
constexpr const char16_t* kPlayedCondition = u"(PlayCount > 0)";

// The album smart lists listed by one query: their field, whether only
// played tracks count, their order, their LIMIT in multiples of
// TundoDynamicPlaylistCnt, and whether the menus below them are left out.
struct SmartListQuery {
    bool SmartListFlags::*flag;
    const char16_t* field;
    bool played;
    const char16_t* order;
    // LIMIT counts track rows, not values, and several tracks share an album. With a list size of
    // 50 the album lists read 200 rows and the artist list 50, so the number of values shown is
    // usually lower than the limit.
    int64_t tracksPerValue;
    bool skipChildMenus;
};
constexpr SmartListQuery kSmartListQueries[] = {
    {&SmartListFlags::NewAlbums, u"Album", false, u" ORDER BY FileCreateTime DESC", 4, false},
    {&SmartListFlags::TopAlbums, u"Album", true, u" ORDER BY PlayCount DESC", 4, false},
    {&SmartListFlags::LeastPlayedAlbums, u"Album", false, u" ORDER BY PlayCount ASC", 4, false},
    {&SmartListFlags::TopArtists, u"Artist", true, u" ORDER BY PlayCount DESC", 1, true},
};

const SmartListQuery* FindSmartListQuery(const SmartListFlags& flags)
{
    // The first flag that is set wins. The jukebox and recent album lists have no row here and
    // give null; ListFieldValues builds their conditions itself.
    for (const SmartListQuery& query : kSmartListQueries) {
        if (flags.*query.flag)
            return &query;
    }
    return nullptr;
}

bool Contains(const XStr& text, const char16_t* part)
{
    // Find counts positions from 1 and gives 0 when the part is missing.
    return text.Find(part) > 0;
}

bool ContainsNoCase(const XStr& text, const char16_t* part)
{
    return text.Find(part, 1, true) > 0;
}

// A whole number in the text and nothing else (an optional sign, then
// digits that fit 64 bits).
bool ReadWholeNumber(const XStr& text, int64_t& value)
{
    std::u16string_view digits = text.View();
    bool negative = false;
    if (!digits.empty() && (digits[0] == u'-' || digits[0] == u'+')) {
        negative = digits[0] == u'-';
        digits.remove_prefix(1);
    }
    // Eighteen digits stay below the 64-bit limit of about 9.2e18, so the loop cannot overflow.
    // Longer numbers are refused even where they would fit, and so is a sign with no digits after
    // it.
    if (digits.empty() || digits.size() > 18)
        return false;
    int64_t number = 0;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9')
            return false;
        number = number * 10 + (c - u'0');
    }
    value = negative ? -number : number;
    return true;
}

// The years 1900 to 1999 are also stored with two digits ("95") and are
// shown with four: a year's and a decade's conditions take both forms, so
// every track shown under "1995" or " 1990s" is listed in it. Written from
// the year shown, a whole number, so no tag text enters the condition.
bool HasTwoDigitForm(int64_t year)
{
    return year >= 1900 && year <= 1999;
}

XStr YearCondition(const XStr& column, int64_t year)
{
    if (!HasTwoDigitForm(year))
        return XStr::Formatted(u"abs(%s) = %d", column, year);
    // The outer parentheses keep the OR together once the condition is joined to a filter with
    // AND. For 1995 the result tests for 1995 or 95; for 2004 the single test above is enough.
    return XStr::Formatted(u"(abs(%s) = %d OR abs(%s) = %d)", column, year, column, year - 1900);
}

XStr YearRangeCondition(const XStr& column, int64_t decade)
{
    // For 1990 this gives 1990 to 1999, and the second range below adds 90 to 99. For 2000 the
    // first range is the whole condition.
    const XStr range = XStr::Formatted(u"(%s>=%d AND %s<=%d)", column, decade, column, decade + 9);
    if (!HasTwoDigitForm(decade))
        return range;
    // A stored 0 is no year: it is never listed.
    const int64_t first = std::max<int64_t>(decade - 1900, 1);
    return XStr::Formatted(u"(%s OR (%s>=%d AND %s<=%d))", range, column, first, column, decade - 1900 + 9);
}

XStr Joined(const XStrList& list)
{
    return list.Join(u"; ");
}

// What the value listing learns of one track row, read once per row when a
// step asks for it.
class TrackValues {
public:
    TrackValues(TrackValueReader& values, int32_t trackId) : values_(values), trackId_(trackId) {}

    // The returned reference stays valid while other fields are read, because a std::map does not
    // move its elements. A field the track has no values for is remembered as an empty list and
    // not read again.
    const XStrList& Of(const char16_t* field)
    {
        auto [it, added] = lists_.try_emplace(field);
        // The result of the read is not checked here; the caller asks the shared reader whether it
        // failed once the rows have been walked.
        if (added)
            values_.GetTrackEntries(trackId_, values_.Tables().FindTable(field), false, &it->second, nullptr,
                                    nullptr, nullptr, nullptr, nullptr);
        return it->second;
    }

private:
    TrackValueReader& values_;
    int32_t trackId_;
    std::map<std::u16string, XStrList> lists_;
};

// Whether a value passes the Search being answered: every condition token
// is tested against the value's texts of its property, then the expression.
bool PassesSearch(clsDBInterface& db, const XStr& fieldName, const XStr& name, TrackValues& track)
{
    // The token results live in the database object and are shared by successive calls, so they
    // are cleared before each value is tested.
    SearchConditionList& conditions = db.SearchConditions.Conditions;
    conditions.ClearResults();
    // The property the listed field itself stands for. It is tested against the one value at hand,
    // not against the track's whole list, so a track by artists A and B does not let B through on
    // a search for A.
    int32_t ownProperty = SearchCondition::NoProperty;
    if (EqualsNoCase(fieldName.GetText(), u"album"))
        ownProperty = SearchCondition::AlbumProperty;
    else if (EqualsNoCase(fieldName.GetText(), u"artist"))
        ownProperty = SearchCondition::ArtistProperty;
    else if (EqualsNoCase(fieldName.GetText(), u"genre"))
        ownProperty = SearchCondition::GenreProperty;
    TagValueList values;
    const auto addAll = [&values](const XStrList& list) {
        for (int64_t i = 0; i < list.GetCount(); ++i)
            values.Add(list.At(i));
    };
    for (const auto& token : conditions.Tokens) {
        // Tokens of other kinds carry no test of their own; they take part when the expression is
        // evaluated.
        if (token->Kind != SearchCondition::Condition)
            continue;
        values.Reset();
        if (token->Property == SearchCondition::TitleProperty || token->Property == ownProperty) {
            values.Add(name);
        } else if (token->Property == SearchCondition::ArtistProperty) {
            addAll(track.Of(u"artist"));
            // An album is also found by its album artist, who need not be among the track's
            // artists.
            if (ownProperty == SearchCondition::AlbumProperty)
                addAll(track.Of(u"album artist"));
        } else if (token->Property == SearchCondition::ComposerProperty) {
            addAll(track.Of(u"composer"));
        } else if (token->Property == SearchCondition::AlbumProperty) {
            addAll(track.Of(u"album"));
        } else if (token->Property == SearchCondition::GenreProperty) {
            addAll(track.Of(u"genre"));
        }
        (void)token->Test(values);
    }
    return conditions.Evaluate();
}

// The albums (value ids) of the given tracks, at most maxAlbums, as an OR of
// album conditions in parentheses; empty when there is none.
class AlbumConditions {
public:
    // The limit counts distinct albums, not tracks. A limit of 0 is full from the start and yields
    // an empty condition.
    explicit AlbumConditions(size_t maxAlbums) : max_(maxAlbums) {}

    bool Full() const { return ids_.size() >= max_; }
    void AddTrack(TrackValueReader& values, int32_t trackId)
    {
        XStrList stored;
        std::vector<int64_t> ids;
        values.GetTrackEntries(trackId, values.Tables().FindTable(u"album"), true, &stored, nullptr, nullptr, nullptr,
                               nullptr, &ids);
        // The order of the tests matters: ids[0] may be read only once a stored value is known to
        // exist. Just the track's first album counts, and an album already noted is not written
        // twice.
        if (stored.GetCount() == 0 || stored.At(0).IsEmpty() || !ids_.insert(ids[0]).second)
            return;
        if (!text_.empty())
            text_.append(u" OR ");
        text_.append(XStr::Formatted(u"t_album=%d)", ids[0]).View());
    }
    XStr Condition() const { return text_.empty() ? XStr() : XStr::Formatted(u"(%s)", text_); }

private:
    size_t max_;
    std::set<int64_t> ids_;
    std::u16string text_;
};

// readFailed is set when the candidates or a track's album could not be
// read.
XStr JukeboxAlbumCondition(clsDBInterface& db, const XStr& filter, size_t maxAlbums, bool& readFailed)
{
    std::vector<JukeboxCandidate> selection;
    if (!SelectJukeboxTracks(db, selection, filter)) {
        readFailed = true;
        return XStr();
    }
    AlbumConditions albums(maxAlbums);
    TrackValueReader values(db.SortTables, db.MainDB);
    // Candidates are taken in the order of the selection until enough different albums are found,
    // so later ones may go unused.
    for (const JukeboxCandidate& candidate : selection) {
        if (albums.Full())
            break;
        albums.AddTrack(values, candidate.Id);
    }
    // The condition may be incomplete after a failed read. It is still returned, and the caller
    // gives up on the flag before it lists anything.
    if (values.Failed())
        readFailed = true;
    return albums.Condition();
}

// readFailed is set when the tracks' rows or a track's album could not be
// read.
XStr RecentAlbumCondition(clsDBInterface& db, size_t maxAlbums, bool& readFailed)
{
    // These ids are compared with iID, the second column of the query, while the album lookup
    // needs id, the first one.
    std::vector<int64_t> wanted = ReadRecentlyPlayedIds(50);
    AlbumConditions albums(maxAlbums);
    XSqlStatement rows;
    // Having no history, or no open database, counts as an empty list and not as a failed read.
    if (wanted.empty() || !db.MainDB.IsOpen())
        return XStr();
    if (!XSqlStatement::Prepare(rows, u"SELECT id,iID FROM QuarnTable;", db.MainDB)) {
        readFailed = true;
        return XStr();
    }
    TrackValueReader values(db.SortTables, db.MainDB);
    // In table order, as the rows come.
    while (!wanted.empty() && !albums.Full()) {
        if (!rows.Step()) {
            // A step that fails rather than ends leaves albums out.
            if (!rows.IsDone())
                readFailed = true;
            break;
        }
        const auto it = std::find(wanted.begin(), wanted.end(), rows.ColumnInt64(1));
        if (it == wanted.end())
            continue;
        // A matched id is dropped, so the scan ends as soon as the last one is found instead of
        // running through the whole table.
        wanted.erase(it);
        albums.AddTrack(values, rows.ColumnInt(0));
    }
    if (values.Failed())
        readFailed = true;
    return albums.Condition();
}

// The smallest and largest year above 0 of every album (by value id).
// readFailed is set when they could not be read whole.
std::map<int64_t, std::pair<int64_t, int64_t>> ReadAlbumYears(clsDBInterface& db, bool& readFailed)
{
    std::map<int64_t, std::pair<int64_t, int64_t>> years;
    XSqlStatement rows;
    if (!XSqlStatement::Prepare(rows,
                                u"SELECT T.t_id AS id, U.year AS year FROM t_album_to_quarn AS T JOIN QuarnTable as U "
                                u"ON T.id == U.id WHERE U.year NOT NULL",
                                db.MainDB)) {
        readFailed = true;
        return years;
    }
    while (rows.Step()) {
        const int64_t year = rows.ColumnInt64(1);
        // An album whose tracks have no year above 0 gets no entry at all, which the listing shows
        // as "[year not set]".
        if (year <= 0)
            continue;
        // The first year sets both ends and later ones widen them: 1995, 1993, 1998 give
        // 1995-1995, 1993-1995 and finally 1993-1998.
        auto [it, added] = years.try_emplace(rows.ColumnInt64(0), year, year);
        if (!added) {
            it->second.first = std::min(it->second.first, year);
            it->second.second = std::max(it->second.second, year);
        }
    }
    // Step returns false both at the end and on an error; IsDone tells the two apart.
    if (!rows.IsDone())
        readFailed = true;
    return years;
}

} // namespace

// Gives the zero-based position of a field in the column list, or -1. The position is used as the
// column number of the result row, so the SELECT must name its columns in list order. The
// comparison is made on SQL names, not on the field names shown to users.
int FindColumnIndex(const XStr& fieldName, const XStrList& columns)
{
    const XStr sqlName = FieldNameToSql(fieldName);
    for (int64_t i = 0; i < columns.GetCount(); ++i) {
        if (columns.At(i) == sqlName)
            return static_cast<int>(i);
    }
    return -1;
}

// Entries with equal SQL lead to the same tracks. Of neighbours the first stays; equal entries
// further apart both stay, which lets an artist appear at two places in the sorted list. The
// dropped containers remain registered and merely leave the result.
void DropAdjacentDuplicates(const clsDBInterface& db, BrowseResult& result)
{
    std::vector<int32_t>& containers = result.Containers;
    const auto last = std::unique(containers.begin(), containers.end(), [&db](int32_t a, int32_t b) {
        return db.GetContainer(a).Sql == db.GetContainer(b).Sql;
    });
    containers.erase(last, containers.end());
}

// Lists the distinct values of one field as child containers. The work goes in stages: settle
// field, extra condition and order; choose the columns; query the tracks; turn each track's values
// into containers; then sort and add the track entries. With ownConditionOnly the children carry
// just their own condition, though the query still runs under the menu's filter. The skip flag is
// only ever set here, not cleared, and tells the caller to leave out the menus that would follow.
void ListFieldValues(clsDBInterface& db, int32_t index, BrowseResult& result, const ControlPointProfile& profile,
                     const XStr& fieldName, const SmartListFlags& flags, bool& skip, bool ownConditionOnly)
{
    const STReturnedContainer& container = db.GetContainer(index);
    const XStr menuPath = container.ContainerLong;
    const XStr menuFilter = container.Sql;
    const XStr menuOptions = container.OptionText;
    const XStr menuArtistText = container.ArtistText;
    const int32_t letter = container.AtoZLimiter;
    const XStr valuePath = WithTrailingBackslash(menuPath);
    const XStr ownFilter = ownConditionOnly ? XStr() : menuFilter;
    // The result may already hold entries, so this mark is what later shows whether this call
    // added something.
    const size_t firstListed = result.Containers.size();

    // Smart lists: their field, their extra condition, order and size.
    XStr field = fieldName;
    XStr extra;
    XStr order;
    int64_t limit = 0;
    const int32_t n = SmartListSize();
    // A smart list overrides the field name passed in: its own table row decides what is listed.
    if (const SmartListQuery* query = FindSmartListQuery(flags)) {
        field = query->field;
        extra = query->played ? XStr(kPlayedCondition) : XStr();
        order = query->order;
        limit = query->tracksPerValue * static_cast<int64_t>(n);
        skip = skip || query->skipChildMenus;
    } else if (flags.JukeboxAlbums) {
        field = u"Album";
        // A tenth of the list size, so 50 gives 5 albums. The lower bound of 0 matters because a
        // negative number would turn into a huge one as size_t.
        extra = JukeboxAlbumCondition(db, menuFilter, static_cast<size_t>(std::max(n / 10, 0)), result.ReadFailed);
    } else if (flags.RecentAlbums) {
        field = u"Album";
        extra = RecentAlbumCondition(db, static_cast<size_t>(std::max(n / 10, 0)), result.ReadFailed);
    }
    if (flags.Any())
        result.Lifetime = 0;
    // An empty condition here means no album was found. Going on would query without it and list
    // the albums of the whole menu.
    if ((flags.JukeboxAlbums || flags.RecentAlbums) && extra.IsEmpty())
        return;

    // Variants of the field.
    bool byRelease = false;
    bool descending = false;
    bool artistPrefix = false;
    bool albumArtistSuffix = false;
    bool contributing = false;
    // The variant names are not fields of their own. They are turned into flags plus the real
    // field before the field is looked up, and the album test further down therefore covers both
    // album variants as well.
    if (field.Equals(u"Album by Release") || field.Equals(u"Album by Release (INV)")) {
        byRelease = true;
        descending = field.Equals(u"Album by Release (INV)");
        field = u"Album";
    } else if (field.Equals(u"Album by Artist")) {
        artistPrefix = true;
        field = u"Album";
    }
    if (!profile.NoAlbumArtist && EqualsNoCase(field.GetText(), u"Album"))
        albumArtistSuffix = true;
    if (field.Equals(u"Contributing Artist")) {
        contributing = true;
        field = u"artist";
    }

    const int32_t sortHandling = GetSettingInt32(Setting::SortHandling);
    const XDbField& dbField = db.Fields.Find(field.GetText());
    if (dbField.type.Equals(u"BLANK"))
        return;
    // Decides where values come from. A browse field has link tables and value ids, and a track
    // may carry several values of it; other fields are read as one text from a column of the track
    // row.
    const bool browse = dbField.browse;
    const bool albumOrWork = EqualsNoCase(dbField.name.GetText(), u"album") ||
                             EqualsNoCase(dbField.name.GetText(), u"work");
    const bool isArtist = dbField.name.Equals(u"artist");
    const bool sortsTwice = isArtist || dbField.name.Equals(u"album artist");
    const bool isYear = dbField.sqlName.Equals(u"year");
    const bool isBitrate = dbField.sqlName.Equals(u"bitrate");
    const bool integerColumn = EqualsNoCase(dbField.type.GetText(), u"INTEGER");

    // Columns: "id", then those the steps below read.
    XStrList columns;
    // Must stay first, since the row loop reads the track id from column 0.
    columns.Add(u"id");
    if (byRelease)
        columns.Add(u"year");
    if (!browse)
        columns.Add(dbField.sqlName.GetText());
    if (albumOrWork) {
        columns.Add(u"QuickBrowseArtSizeCRC");
        // By release, or when another step has asked for it, the year is already in the list and
        // must not be selected twice.
        if (!columns.Contains(u"year", false))
            columns.Add(u"year");
    }
    if (!columns.Contains(u"compilation", false))
        columns.Add(u"compilation");
    // A browse field has no column in the query, so -1 is right for it. The art column is likewise
    // missing unless albums or works are listed, and is read just in that case.
    const int fieldColumn = browse ? -1 : FindColumnIndex(dbField.name, columns);
    const int artColumn = FindColumnIndex(XStr(u"QuickBrowseArtSizeCRC"), columns);
    const int yearColumn = FindColumnIndex(XStr(u"year"), columns);
    const int compilationColumn = FindColumnIndex(XStr(u"compilation"), columns);
    // Albums with at most this many tracks are left out, so a limit of 3 hides an album of 3
    // tracks and shows one of 4. Below an artist menu the limit is 0, which switches the test off
    // and keeps an artist's small albums reachable.
    const int64_t hideLimit = EqualsNoCase(dbField.name.GetText(), u"album") && !ContainsNoCase(menuPath, u"\\artist") &&
                                      !ContainsNoCase(menuPath, u"\\album artist")
                                  ? GetSettingInt32(Setting::TundoHideAlbums)
                                  : 0;

    const XStr head = SelectFromTracks(columns);
    XStr tail = order;
    if (limit > 0)
        tail.Append(XStr::Formatted(u" LIMIT %i", limit).View());
    tail.Append(u";");
    XSqlStatement rows;
    // A filter that can match nothing is a valid empty menu and leaves ReadFailed alone; a query
    // that cannot be prepared sets it.
    switch (PrepareFilteredQuery(db.MainDB, db.Fields, head, SqlAnd(menuFilter, extra), tail, rows)) {
    case FilteredQuery::Prepared:
        break;
    case FilteredQuery::ListsNothing:
        return;
    case FilteredQuery::Failed:
        result.ReadFailed = true;
        return;
    }

    // A menu by release without the years of its albums is not answered.
    const std::map<int64_t, std::pair<int64_t, int64_t>> albumYears =
        byRelease ? ReadAlbumYears(db, result.ReadFailed) : std::map<int64_t, std::pair<int64_t, int64_t>>();
    // Also catches a failure from building the jukebox or recent album condition above.
    if (result.ReadFailed)
        return;
    const int64_t linkTable = browse ? db.SortTables.FindTable(dbField.name.GetText()) : -1;
    const bool contributeWithMain = GetSettingInt32(Setting::TundoContributeArtWithMain) != 0;
    const bool searching = db.SearchConditions.Conditions.HasTokens();
    const bool playedLists = flags.TopAlbums || flags.TopArtists;
    const XStr fieldIdentifier = SqlIdentifierText(dbField.sqlName);
    const XStr yearIdentifier = SqlIdentifierText(XStr(u"year"));

    // Value ids already handled, kept apart for the two passes so that the second registration of
    // a value is not rejected as a repeat of the first.
    std::unordered_set<int64_t> used[2];
    // Fields without value ids are told apart by the name shown. Entries already in the result
    // count as listed, too.
    std::unordered_set<std::u16string> listedNames;
    for (int32_t i : result.Containers)
        listedNames.emplace(db.GetContainer(i).Name.View());
    // Containers made in the row loop go through here, so the result and the set of names stay in
    // step.
    const auto appendListed = [&](uint32_t child) {
        result.Containers.push_back(static_cast<int32_t>(child));
        listedNames.emplace(db.GetContainer(static_cast<int32_t>(child)).Name.View());
    };

    XStrList stored;
    XStrList sorts;
    std::vector<int64_t> trackCounts;
    std::vector<int64_t> valueIds;
    // The values of the tracks a scan under way has committed since the
    // sort tables were read are read with their rows, so that the menu
    // holds every value the tracks carry now.
    TrackValueReader values(db.SortTables, db.MainDB);
    while (!values.Failed() && rows.Step()) {
        const int32_t trackId = rows.ColumnInt(0);
        TrackValues track(values, trackId);
        XStr raw;
        if (browse) {
            values.GetTrackEntries(trackId, linkTable, true, &stored, &sorts, nullptr, nullptr, &trackCounts,
                                   &valueIds);
        } else {
            // The single column value is dressed up as a list of one, so that the loop below
            // serves both kinds of field. The id 0 is a filler, and the empty track counts keep
            // the small album test from applying.
            raw = rows.ColumnText(fieldColumn);
            stored.Clear();
            stored.Add(raw.GetText());
            sorts.Clear();
            sorts.Add(u"");
            valueIds.assign(1, 0);
            trackCounts.clear();
        }
        // For a track by A, B and C the artist menu takes A and the contributing menu takes B and
        // C. With the setting on, the artist menu takes all three.
        int64_t first = contributing ? 1 : 0;
        int64_t end = stored.GetCount();
        if (isArtist && !contributing && !contributeWithMain)
            end = std::min<int64_t>(end, 1);
        for (int64_t position = first; position < end; ++position) {
            // The second pass runs just when the first one asks for it through secondPass. Leaving
            // this loop with break moves on to the track's next value.
            for (int pass = 1; pass <= 2; ++pass) {
                bool secondPass = false;
                int64_t shownYear = 0;
                // A value met on an earlier track is finished here, which saves the remaining work
                // for the many tracks that share it.
                if (browse && !used[pass - 1].insert(valueIds[static_cast<size_t>(position)]).second)
                    break;
                XStr name = stored.At(position);
                XStr sort = browse ? sorts.At(position) : XStr();
                if (name.IsEmpty())
                    break;
                if (browse && !sort.IsEmpty()) {
                    // Setting 2 ignores sort texts. Setting 0 lists an artist twice if the first
                    // letters differ: "Miles Davis" with the sort text "Davis, Miles" goes under D
                    // in pass 1 and, with the sort text cleared, under M in pass 2. Names starting
                    // with "The " are excepted. Other settings use the sort text alone.
                    if (sortHandling == 2 || pass == 2)
                        sort = XStr();
                    else if (sortHandling == 0 && name.CharAt(1) != sort.CharAt(1) &&
                             !name.StartsWith(u"the ", true) && sortsTwice)
                        secondPass = true;
                }
                if (hideLimit > 0 && static_cast<size_t>(position) < trackCounts.size() &&
                    trackCounts[static_cast<size_t>(position)] <= hideLimit)
                    break;
                // Runs before the name is decorated, so the search sees the stored value and not
                // an added year or album artist.
                if (searching && !PassesSearch(db, dbField.name, name, track)) {
                    // Another track of the value may still match (an album
                    // with one track by the artist searched for), so the
                    // value is not used up by this one.
                    if (browse)
                        used[pass - 1].erase(valueIds[static_cast<size_t>(position)]);
                    break;
                }
                // The letter is compared with the text that decides the sorting. If the sort text
                // misses the group, the second pass still gets its chance with the name: under M,
                // "Davis, Miles" fails and "Miles Davis" is listed.
                if (letter != 0 && letter != u'*' && !db.MatchesAtoZGroup(letter, sort.IsEmpty() ? name : sort)) {
                    if (secondPass)
                        continue;
                    break;
                }
                if (isYear) {
                    shownYear = ParseInt64(name);
                    if (shownYear == 0)
                        break;
                    // A stored 95 becomes 1995, so both forms end up with the same name and are
                    // listed once.
                    if (shownYear < 100)
                        shownYear += 1900;
                    name = XStr::FromInt64(shownYear);
                    // Counting down from 10000 puts newer years first in an ascending sort: 2004
                    // gives 7996, 1995 gives 8005.
                    sort = XStr::FromInt64(10000 - shownYear);
                    // Rounds down to the decade, 1995 to 1990. The double remainder keeps the
                    // amount subtracted between 0 and 9 for negative years as well.
                    const int64_t decade = shownYear - ((shownYear % 10) + 10) % 10;
                    const XStr decadeName = XStr::Formatted(u" %ds", decade);
                    const bool listed = std::any_of(result.Containers.begin(), result.Containers.end(), [&](int32_t c) {
                        return db.GetContainer(c).Name == decadeName;
                    });
                    // The decade is registered along with the first of its years to turn up, so a
                    // decade without tracks does not appear.
                    if (!listed) {
                        const XStr range = YearRangeCondition(yearIdentifier, decade);
                        const XStr decadeFilter =
                            ownFilter.IsEmpty() ? range : XStr::Formatted(u"(%s AND %s)", ownFilter, range);
                        appendListed(db.AddContainerWithDisplayName({
                            .parent = index, .name = decadeName.GetText(), .path = valuePath.GetText(),
                            .sql = decadeFilter.GetText(), .optionText = menuOptions.GetText()}));
                    }
                }
                if (isBitrate) {
                    // 320000 becomes "320 kbps". Values below 1000 keep their stored text, since
                    // they would all read 0.
                    const int64_t kbps = ParseInt64(name) / 1000;
                    if (kbps != 0)
                        name = XStr::Formatted(u"%d kbps", kbps);
                }
                if (byRelease) {
                    XStr years(u"[year not set]");
                    // The lookup is by value id, so two albums with the same title keep their own
                    // years.
                    if (const auto it = albumYears.find(valueIds[static_cast<size_t>(position)]);
                        it != albumYears.end()) {
                        years = it->second.first == it->second.second
                                    ? XStr::FromInt64(it->second.first)
                                    : XStr::Formatted(u"%i-%i", it->second.first, it->second.second);
                    }
                    years.Append(u"  ");
                    if (!profile.NoAlbumPrependYear) {
                        name = years + name.GetText();
                        if (!sort.IsEmpty())
                            sort = years + sort.GetText();
                    } else {
                        // The years stay out of the name but still lead the sort text, so the
                        // order by release holds for these control points too.
                        sort = years + (sort.IsEmpty() ? name : sort).GetText();
                    }
                }
                if (albumArtistSuffix) {
                    const XStr albumArtists = Joined(track.Of(u"album artist"));
                    if (!albumArtists.IsEmpty())
                        name = XStr::Formatted(u"%s  [%s]", name, albumArtists);
                }
                // Has to wait until the name is final: bitrates 320000 and 320500 differ in the
                // column but both read "320 kbps" and share one container.
                if (!browse && listedNames.count(std::u16string(name.View())))
                    break;
                // Putting the artists in front of the sort text groups the albums by artist while
                // the name shown stays as it is.
                if (artistPrefix) {
                    XStr artists = Joined(track.Of(u"album artist"));
                    if (artists.IsEmpty())
                        artists = Joined(track.Of(u"artist"));
                    if (!artists.IsEmpty())
                        sort = artists + sort.GetText();
                }

                // The value's own condition; values that are not whole
                // numbers are bound, never written into the SQL text.
                XStr condition;
                int64_t number = 0;
                if (isBitrate) {
                    // Subtracting just under a half makes round work as rounding down: 320.9 gives
                    // 320.400001 and so 320, and 320 gives 319.500001 and again 320. The condition
                    // thus takes in the bitrates that share this name.
                    condition = XStr::Formatted(u"round((abs(%s) / 1000) - 0.499999) = %d", fieldIdentifier,
                                                ParseInt64(raw) / 1000);
                } else if (isYear) {
                    condition = YearCondition(fieldIdentifier, shownYear);
                } else if (browse) {
                    condition = XStr::Formatted(u"%s=%d)", fieldIdentifier, valueIds[static_cast<size_t>(position)]);
                } else if (integerColumn && ReadWholeNumber(raw, number)) {
                    // The number is written out from the parsed value, so a stored "+5" reaches
                    // the SQL as 5.
                    condition = XStr::Formatted(u"%s=%d", fieldIdentifier, number);
                } else if (integerColumn) {
                    condition = XStr::Formatted(u"%s = %s", fieldIdentifier, SqlValueMarker(raw));
                } else {
                    condition = XStr::Formatted(u"%s = %s COLLATE NOCASE", fieldIdentifier, SqlValueMarker(raw));
                }
                XStr filter = SqlAnd(ownFilter, condition);
                // The played-only condition belongs to the list's query, not
                // to the albums and artists it lists.
                if (playedLists)
                    filter.Replace(kPlayedCondition, u"1");

                uint64_t artKey = 0;
                int32_t year = 0;
                if (albumOrWork) {
                    artKey = static_cast<uint64_t>(rows.ColumnInt64(artColumn));
                    year = static_cast<int32_t>(ParseInt64(rows.ColumnText(yearColumn)));
                }
                XStr artistText;
                if (albumArtistSuffix || artistPrefix || albumOrWork) {
                    // Album artists come first. Without them the track's artists are used, but not
                    // for a compilation, where one track's artist would stand for the whole album;
                    // below an artist menu that restriction is lifted.
                    artistText = Joined(track.Of(u"album artist"));
                    const bool compilation = ParseInt64(rows.ColumnText(compilationColumn)) == 1;
                    if (artistText.IsEmpty() && (!compilation || ContainsNoCase(menuPath, u"\\artist")))
                        artistText = Joined(track.Of(u"artist"));
                }
                const XStr genreText = Joined(track.Of(u"genre"));
                // The path ends in a backslash and is the same for the menu's values, which differ
                // by name and SQL. The dispatcher takes such a path as a chosen value and does not
                // list the field again.
                appendListed(db.AddContainerWithDisplayName({
                    .parent = index, .name = name.GetText(), .sortText = sort.GetText(), .path = valuePath.GetText(),
                    .sql = filter.GetText(), .artKey = artKey, .artistText = artistText.GetText(),
                    .genreText = genreText.GetText(), .optionText = menuOptions.GetText(), .year = year}));
                if (!secondPass)
                    break;
            }
        }
    }
    // A menu a failed read cut short, or left values out of, is not answered.
    if (values.Failed() || !rows.IsDone())
        result.ReadFailed = true;

    const bool listedAny = result.Containers.size() > firstListed;
    // An A to Z group with nothing in it should not show menus either.
    if (letter != 0 && letter != u'*' && !listedAny)
        skip = true;
    const bool smartList = flags.Any();
    // The recent albums are sorted by name because their query has no order of its own; for the
    // other smart lists the query's order is the point of the list.
    if (!smartList || flags.RecentAlbums)
        SortContainers(db, result, descending);
    // The smart lists keep the query's order, but a value that both passes
    // of the sort handling registered follows itself there too.
    DropAdjacentDuplicates(db, result);
    if (!profile.NoAllTracksItems && EqualsNoCase(dbField.name.GetText(), u"album") &&
        !menuPath.Equals(u"0\\UNIQUE-SEARCH\\Album") && !menuPath.Equals(u"0\\Album") && !smartList && !byRelease &&
        result.Containers.size() > firstListed) {
        // Both are inserted at the very front, so the later one ends up first: All Tracks, Shuffle
        // Tracks, then the albums. This has to follow the sort, which could otherwise move them.
        // They carry the menu's full filter even when the albums carry just their own condition.
        for (const char16_t* entry : {u" [Shuffle Tracks]", u" [All Tracks]"}) {
            const XStr path = XStr::Formatted(u"%s%s\\", valuePath, entry);
            const uint32_t child = db.AddContainerWithDisplayName({
                .parent = index, .name = entry, .path = path.GetText(), .sql = menuFilter.GetText(),
                .artistText = menuArtistText.GetText(), .optionText = menuOptions.GetText()});
            result.Containers.insert(result.Containers.begin(), static_cast<int32_t>(child));
        }
    }
}

// Picks the builder for a container by its path. Tests on parts of the path come before the
// generic field listing, and their order matters, since a path can contain more than one of the
// texts. A result of false means that no value list was made here, as for titles or for a chosen
// value, and leaves the node to the caller.
bool DispatchNodeChildren(clsDBInterface& db, int32_t index, BrowseResult& result, const ControlPointProfile& profile,
                          bool& skip, bool ownConditionOnly)
{
    // Registry records stay where they are while others are registered.
    const STReturnedContainer& container = db.GetContainer(index);
    const XStr& path = container.ContainerLong;

    SmartListFlags flags;
    if (Contains(path, u"playliststore"))
        return BrowsePlaylistStore(db, index, result);
    // May fill in the flags and still return false; the flags then travel down to ListFieldValues,
    // which builds the list.
    if (db.RecogniseSmartList(index, result, profile, flags))
        return true;
    // The two trailing blanks are part of the menu's name and must match the browse tree's
    // spelling.
    if (Contains(path, u"Playlists  ") && AddPlaylistContainers(db, index, result, profile))
        return true;
    if (Contains(path, u"Dynamic Browsing")) {
        bool jukeboxAlbums = false;
        const bool handled = BrowseDynamicNode(db, index, result, profile, jukeboxAlbums);
        // A control point cut off from dynamic browsing sees no children
        // here, not even the menus of the browse tree below the node.
        if (!db.DynamicBrowseAllowed)
            skip = true;
        // Jukebox albums are the one dynamic node that goes on: they are listed as a field, with
        // the flag set for the condition.
        if (!jukeboxAlbums)
            return handled;
        flags.JukeboxAlbums = true;
    }
    if (const std::u16string_view text = path.View(); Contains(path, u"Stream As")) {
        // Looks at what follows the last occurrence, so the node itself and names such as "Stream
        // As X" match, while paths that go deeper below it fall through to the later tests.
        const std::u16string_view after = text.substr(text.rfind(u"Stream As") + std::u16string_view(u"Stream As").size());
        if (after.find(u'\\') == std::u16string_view::npos)
            return db.AddStreamAsContainers(index, result);
    }
    if (Contains(path, u"TuneIn Internet Radio")) {
        BrowseOpmlDirectory(db, index, result);
        return true;
    }
    if (Contains(path, u"User Radio Stations")) {
        BrowseUserRadioLinks(db, index, result);
        return true;
    }
    if (Contains(path, u"RadioBrowser")) {
        BrowseJsonDirectory(db, index, result);
        return true;
    }
    if (db.BrowseTreeNodeHasFlag(path, kNoListModifier))
        return false;
    // A trailing backslash marks a chosen value, whose children are menus and not another list of
    // values.
    if (path.View().ends_with(u'\\'))
        return flags.TopArtists;

    XStr work = path;
    XStr field = SplitLastPathPart(work, false);
    // A combined node starts with the list of its first field; the second belongs to the level
    // below.
    if (EqualsNoCase(field.GetText(), u"Album Artist / Album"))
        field = u"Album Artist";
    else if (EqualsNoCase(field.GetText(), u"Artist / Album"))
        field = u"Artist";
    else if (EqualsNoCase(field.GetText(), u"Composer / Work"))
        field = u"Composer";

    // A limiter of 0 means that no letter has been chosen yet, so the groups are offered first.
    // Browsing a group comes back here with its letter set and goes on to the values.
    if (db.BrowseTreeNodeHasFlag(path, kAtoZModifier) && container.AtoZLimiter == 0)
        return db.AddAtoZGroupContainers(index, result, field, path, false);
    // Titles are tracks and not containers. The test follows the A to Z step so that a title menu
    // can still offer letter groups.
    if (field.Equals(u"Title"))
        return false;
    if (Contains(path, u"Folders & Filename Browsing"))
        return db.BrowseFolders(index, result);
    if (Contains(path, u"PC Sound Capture [WASAPI]"))
        return db.AddCaptureInputs(index, result);
    // The buckets are fixed and not looked up, so a bucket appears even if no track falls into it.
    if (field.Equals(u"Rating")) {
        const XStr valuePath = WithTrailingBackslash(path);
        for (const RatingBucket& bucket : kRatingBuckets) {
            const XStr bucketFilter = SqlAnd(container.Sql, XStr(bucket.condition));
            result.Containers.push_back(static_cast<int32_t>(db.AddContainerWithDisplayName({
                .parent = index, .name = bucket.name, .path = valuePath.GetText(), .sql = bucketFilter.GetText(),
                .artistText = container.ArtistText.GetText(), .optionText = container.OptionText.GetText()})));
        }
        return true;
    }
    ListFieldValues(db, index, result, profile, field, flags, skip, ownConditionOnly);
    return true;
}
