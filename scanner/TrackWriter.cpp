/*
 * Stores scanned tracks in the library database: a row for the track itself, rows for its browse
 * values such as artist or album, and link rows that join the two. StorePendingTags walks the
 * pending tracks, deletes the row of a track already known, inserts the new one and passes its row
 * id to StoreBrowseValues, which finds or adds the row of a value and links it. TrackStatements
 * keeps prepared statements for reuse during the walk, and context.knownRows answers for values
 * met before. CountAlbumTracks counts the link rows, so it has to run after they are stored.
 */
#include "scanner/TrackWriter.h"

#include "foundation/core/MD5.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XNamingTemplate.h"
#include "foundation/formats/XSqlite.h"
#include "foundation/formats/XTagList.h"
#include "scanner/ArtStoreWriter.h"
#include "scanner/DatabaseOp.h"
#include "scanner/DatabaseSchema.h"
#include "scanner/LibraryContext.h"
#include "scanner/NameRules.h"
#include "scanner/PendingTrack.h"
#include "scanner/ScanOptions.h"
#include "server/common/DebugLog.h"
#include "server/common/DiscFolders.h"
#include "server/common/StatusFile.h"

namespace {

// Field names are matched without regard to case, so the mixed spellings used here ("Album
// Artist", "album artist") mean the same field.
bool IsField(const XStr& name, const char16_t* wanted)
{
    return EqualsNoCase(name.GetText(), wanted);
}

// The fields whose values may carry a leading "The " that the options move
// or strip.
bool TakesArticles(const XStr& name)
{
    return IsField(name, u"artist") || IsField(name, u"Album Artist") || IsField(name, u"Album") ||
           IsField(name, u"composer");
}

bool StartsWithThe(const XStr& text)
{
    // The trailing space is part of the test: "The Cure" matches, "Theatre" does not.
    return text.StartsWith(u"The ", true);
}

// The text after its first four characters ("The ").
XStr WithoutThe(const XStr& text)
{
    // Callers check StartsWithThe first: substr(4) throws on a text shorter than four units. "The
    // Cure" gives "Cure".
    return XStr(text.View().substr(4));
}

// The sort tags of a field: "<field> Sort", else the same name without its
// spaces ("albumartistSort" for the field album artist).
XStr SortTagOf(XTagList& tags, const TrackStatements::BrowseField& field)
{
    XStr value = tags.GetValue(field.sortTag.GetText());
    if (!value.IsEmpty())
        return value;
    return tags.GetValue(field.sortTagWithoutSpaces.GetText());
}

// Gives the value to the statement's next parameter. No index is passed, so the order of the calls
// must be the order of the question marks in the SQL.
bool Bind(XSqlStatement& statement, const TrackValue& value)
{
    return value.isText ? statement.BindText(value.text) : statement.BindInt64(value.number);
}

// Builds the insert with one question mark per column: columns a and b give "(a,b) VALUES(?,?)".
// The names go in as they are, so they must arrive quoted, as TrackColumns returns them.
XStr InsertTrackSql(const std::vector<XStr>& columns)
{
    XStr names;
    XStr marks;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) {
            names += u",";
            marks += u",";
        }
        names += columns[i];
        marks += u"?";
    }
    return XStr::Formatted(u"INSERT INTO QuarnTable (%s) VALUES(%s);", names, marks);
}

} // namespace

// Runs a statement that returns no rows. Step tells whether a row came, which says nothing about
// an insert, update or delete, so success is read from IsDone. A null statement, as Ready returns
// when preparing failed, counts as a failure, so callers can pass one on unchecked.
bool RunToEnd(XSqlStatement* statement)
{
    if (!statement)
        return false;
    (void)statement->Step();
    return statement->IsDone();
}

TrackStatements::TrackStatements(LibraryContext& context)
    : context_(context)
    , db_(context.db)
    , fixed_(context.db)
{
}

XSqlStatement* TrackStatements::Get(Fixed which)
{
    // The SQL text is made inside the lambda, which Ready calls only while the slot is empty. The
    // insert's column list is therefore fixed for the life of this object, and the fields must not
    // change meanwhile.
    return Ready(perTrack_[static_cast<size_t>(which)], [this, which] {
        switch (which) {
        case Fixed::PlayCount:
            return XStr(u"SELECT PlayCount FROM QuarnTable WHERE (iId = ?);");
        case Fixed::RowId:
            return XStr(u"SELECT id FROM QuarnTable WHERE (iId = ?);");
        case Fixed::DeleteTrack:
            return XStr(u"DELETE FROM QuarnTable WHERE (iId = ?);");
        case Fixed::InsertTrack:
            return InsertTrackSql(TrackColumns(context_));
        case Fixed::FindUpStream:
            return XStr(u"SELECT iD, ArtFrom FROM UpStreamArt WHERE (Element=?);");
        case Fixed::AddUpStream:
            return XStr(u"INSERT INTO UpStreamArt VALUES(null,?,?,?);");
        case Fixed::SetUpStream:
            return XStr(u"UPDATE UpStreamArt SET SizeCRC=?,ArtFrom=? WHERE(id=?);");
        case Fixed::Count:
            break;
        }
        return XStr();
    });
}

// Works out once what StoreBrowseValues needs to know of each browse field, so that no tag name is
// built or compared again for every track. The entries point into context.fields, and later
// changes to the fields or to TheHandling are not seen.
const std::vector<TrackStatements::BrowseField>& TrackStatements::BrowseFields()
{
    if (browseFields_)
        return *browseFields_;
    browseFields_.emplace();
    for (int64_t f = 0; f < context_.fields.GetCount(); ++f) {
        const XDbField& field = *context_.fields.At(f);
        if (!field.browse)
            continue;
        BrowseField plan;
        plan.field = &field;
        plan.sortTag = field.name + u" Sort";
        plan.sortTagWithoutSpaces = plan.sortTag;
        // Gives the second spelling that SortTagOf tries: "album artist Sort" becomes
        // "albumartistSort".
        plan.sortTagWithoutSpaces.Replace(u" ", u"");
        plan.articles = context_.scanOptions.TheHandling != 2 && TakesArticles(field.name);
        plan.album = IsField(field.name, u"album");
        // Only albums are compared with this text, so for other fields it stays unset.
        if (plan.album)
            plan.unknownValue = UnknownValueText(field.name.GetText());
        browseFields_->push_back(std::move(plan));
    }
    return *browseFields_;
}

// Returns the slot's statement ready for binding. A kept one is reset first, since its last run
// may have stopped at a row and its parameters have to be bound from the first again. The pointer
// belongs to the slot, and the next request for the same statement resets it, so read the columns
// before asking again.
template <typename MakeSql>
XSqlStatement* TrackStatements::Ready(std::unique_ptr<XSqlStatement>& slot, const MakeSql& makeSql)
{
    if (slot) {
        slot->Reset();
        return slot.get();
    }
    auto statement = std::make_unique<XSqlStatement>();
    // The slot is filled only after preparing succeeds. On failure it stays empty, the caller gets
    // null, and the next request tries again.
    if (!XSqlStatement::Prepare(*statement, makeSql(), db_))
        return nullptr;
    slot = std::move(statement);
    return slot.get();
}

// Selects the row of a value, with its sort value. An album needs more than its name to be told
// from others of that name: its path hash in both forms, and the album artist's id too when
// byAlbumArtist is set. FindOrAddBrowseValue binds in this order: name, album artist, path hash.
XSqlStatement* TrackStatements::FindValue(const XDbField& field, bool byAlbumArtist)
{
    // Statements are kept per field by the field's address, so the XDbField objects must stay
    // where they are while this object is used.
    FieldStatements& slots = fields_[&field];
    if (byAlbumArtist) {
        return Ready(slots.findByAlbumArtist, [&field] {
            return XStr::Formatted(u"SELECT iId, sortvalue FROM %s WHERE (storedvalue=? AND albumartistidx=? AND "
                                   u"albumpathhash=?);",
                                   QuoteSqlIdentifier(field.tableName));
        });
    }
    return Ready(slots.find, [&field] {
        return XStr::Formatted(u"SELECT iId, sortvalue FROM %s WHERE (storedvalue=?%s);",
                               QuoteSqlIdentifier(field.tableName),
                               XStr(IsField(field.name, u"album") ? u" AND albumpathhash=?" : u""));
    });
}

// The insert names no columns, so its values must follow the column order of the table. The null
// lets SQLite choose the row id. An album takes four bound values, with a literal 0 between the
// album artist's id and the path hash; other fields take only the stored and the sort value.
XSqlStatement* TrackStatements::AddValue(const XDbField& field)
{
    return Ready(fields_[&field].add, [&field] {
        return XStr::Formatted(u"INSERT INTO %s VALUES(null,?,?%s);", QuoteSqlIdentifier(field.tableName),
                               XStr(IsField(field.name, u"album") ? u",?,0,?" : u""));
    });
}

XSqlStatement* TrackStatements::SetSortValue(const XDbField& field)
{
    return Ready(fields_[&field].setSort, [&field] {
        return XStr::Formatted(u"UPDATE %s SET sortvalue=? WHERE (iId=?);", QuoteSqlIdentifier(field.tableName));
    });
}

// The three values are the track's row id, the value's row id and the value's position within its
// tag.
XSqlStatement* TrackStatements::AddLink(const XDbField& field)
{
    return Ready(fields_[&field].link, [&field] {
        return XStr::Formatted(u"INSERT INTO %s VALUES(?,?,?);", QuoteSqlIdentifier(field.linkTableName));
    });
}

// The id here is the track table's own row id, not the iId made from the path. DeleteTrack has to
// look it up before it can use this statement.
XSqlStatement* TrackStatements::DeleteLinks(const XDbField& field)
{
    return Ready(fields_[&field].deleteLinks, [&field] {
        return XStr::Formatted(u"DELETE FROM %s WHERE (id = ?);", QuoteSqlIdentifier(field.linkTableName));
    });
}

// The columns of a track row: the fixed ones first, then the fields that are not browsed, in the
// order of context.fields. BuildTrackValues must give its values in exactly this order, because
// the insert matches them by position alone. A column added to one must be added at the same place
// in the other.
std::vector<XStr> TrackColumns(const LibraryContext& context)
{
    std::vector<XStr> columns;
    for (const char16_t* name : {u"iId", u"RootFolderID", u"FileCreateTime", u"FileWriteTime", u"PlayCount",
                                 u"FileName", u"MainArtSizeCRC", u"QuickBrowseArtSizeCRC", u"ArtFileName",
                                 u"ArtFileWriteTime", u"FolderHash"})
        columns.push_back(QuoteSqlIdentifier(XStr(name)));
    for (int64_t i = 0; i < context.fields.GetCount(); ++i) {
        const XDbField& field = *context.fields.At(i);
        // Browse fields have no column in the track row; their values are stored in tables of
        // their own and reached through links.
        if (!field.browse)
            columns.push_back(QuoteSqlIdentifier(field.sqlName));
    }
    return columns;
}

// Gives the values for one track row, in the order of TrackColumns. The text values are views into
// the track and its tags and own nothing, so the track must outlive them and its texts must stay
// unchanged until they are bound.
std::vector<TrackValue> BuildTrackValues(LibraryContext& context, TrackStatements& statements, PendingTrack& track,
                                         int64_t iId, int64_t playCount)
{
    const auto number = [](int64_t value) { return TrackValue{false, value, {}}; };
    const auto text = [](std::u16string_view value) { return TrackValue{true, 0, value}; };
    std::vector<TrackValue> values = {
        number(iId),
        number(track.RootFolderID),
        number(track.FileCreateTime),
        number(track.FileWriteTime),
        number(playCount),
        text(track.FileName.View()),
        number(static_cast<int64_t>(track.MainArtSizeCRC)),
        number(static_cast<int64_t>(track.QuickBrowseArtSizeCRC)),
        text(track.ArtFileName.View()),
        number(track.ArtFileWriteTime),
        number(PathHash(GetFolder(track.FileName))),
    };
    // Bound as text, a typed field is converted by its column's declared
    // type: an INTEGER column stores "1995" as a number, a TEXT column keeps
    // "007" as written.
    for (int64_t i = 0; i < context.fields.GetCount(); ++i) {
        const XDbField& field = *context.fields.At(i);
        if (!field.browse)
            values.push_back(text(track.tags.GetValueView(field.name.GetText())));
    }
    // A track whose MainArtSizeCRC is 0 leaves the UpStreamArt table alone.
    if (track.MainArtSizeCRC != 0)
        UpdateUpStreamArt(context, statements, track.tags, track.QuickBrowseArtSizeCRC);
    return values;
}

void StorePendingTags(LibraryContext& context)
{
    TraceLine(XStr(u"Entering StorePendingTags"));
    // One set of statements serves the whole walk, so the SQL is prepared once and not again for
    // each track.
    TrackStatements statements(context);
    // The stamp of the trace lines is made only while they are written.
    const bool tracing = GetDebugLogHandle() >= 0;
    for (const std::unique_ptr<PendingTrack>& pending : context.pendingTracks) {
        PendingTrack& track = *pending;
        // The hash of the path identifies the track. If the same path is pending twice, the second
        // entry finds the row of the first and replaces it.
        const int64_t iId = PathHash(track.FileName);
        // A changed file is removed and inserted again; its play count goes
        // with it to the new row.
        bool exists = false;
        // A new track starts with a count of 0.
        int64_t playCount = 0;
        if (XSqlStatement* find = statements.Get(TrackStatements::Fixed::PlayCount)) {
            (void)find->BindInt64(iId);
            if (find->Step()) {
                exists = true;
                playCount = find->ColumnInt64(0);
            }
        }
        if (exists) {
            if (tracing)
                TracePrint(u"%s Updating Track: %s", FormatLogTimestamp(), track.FileName);
            DeleteTrack(context, statements, iId);
        } else if (tracing) {
            TracePrint(u"%s Adding New Track: %s", FormatLogTimestamp(), track.FileName);
        }

        // The values are built before the insert runs, because the art update inside may add rows
        // of its own. The last insert id read below must be that of the track.
        const std::vector<TrackValue> values = BuildTrackValues(context, statements, track, iId, playCount);
        XSqlStatement* insert = statements.Get(TrackStatements::Fixed::InsertTrack);
        // Once one bind fails the rest are skipped, and the insert does not run with part of its
        // values.
        bool bound = insert != nullptr;
        for (const TrackValue& value : values)
            bound = bound && Bind(*insert, value);
        if (!bound || !RunToEnd(insert)) {
            DebugPrint(u"SQL error message: %s", GetLastErrorText(context.db));
            DebugPrint(u"SQL problem command: %s (%s)", InsertTrackSql(TrackColumns(context)), track.FileName);
            // Without a row there is no id to link to, so the browse values of this track are
            // skipped and the walk goes on with the next one.
            continue;
        }
        // The row id is read here, before StoreBrowseValues adds value and link rows that would
        // change the last insert id.
        StoreBrowseValues(context, statements, GetLastInsertRowId(context.db), track);
    }
    TraceLine(XStr(u"Leaving StorePendingTags"));
}

// Stores each value of each browse field and links it to the track. A tag may hold several values
// parted by "\r": "Rock\rPop" gives two links, at positions 0 and 1.
void StoreBrowseValues(LibraryContext& context, TrackStatements& statements, int64_t trackRowId,
                       PendingTrack& track)
{
    const ScanOptions& options = context.scanOptions;
    const XDbField& albumArtistField = context.fields.Find(u"album artist");
    for (const TrackStatements::BrowseField& plan : statements.BrowseFields()) {
        const XDbField& field = *plan.field;
        XStrList values;
        values.Split(track.tags.GetValue(field.name.GetText()).GetText(), u"\r");
        XStrList sorts;
        sorts.Split(SortTagOf(track.tags, plan).GetText(), u"\r");
        const bool articles = plan.articles;
        const bool album = plan.album;

        for (int64_t i = 0; i < values.GetCount(); ++i) {
            XStr stored = values.At(i);
            stored.TrimRight();
            stored.TrimLeft();
            // Sort values pair with values by position. With two artists and one sort value, the
            // second artist gets an empty one.
            XStr sort = i < sorts.GetCount() ? sorts.At(i) : XStr();

            if (articles) {
                MoveTrailingArticleToFront(stored);
                // With TheHandling 1 the sort tag is dropped, so the sort value comes from the
                // stored text alone.
                if (options.TheHandling == 1)
                    sort = XStr();
                // "The Cure" without a sort value turns into "Cure, The". With TheHandling 1 that
                // becomes the stored text; otherwise the stored text stays "The Cure" and only the
                // sort value changes. A sort value from the tag is kept in the second case.
                if (sort.IsEmpty() && StartsWithThe(stored)) {
                    const XStr moved = WithoutThe(stored) + u", The";
                    if (options.TheHandling == 1)
                        stored = moved;
                    else
                        sort = moved;
                }
            }

            // For fields other than album, -1 means that no album artist takes part in the search.
            // An album uses 0 when it has no album artist row: its name is the unknown text, album
            // artist is not a browse field, or that tag is empty.
            int64_t albumArtistId = -1;
            int64_t albumPathHash = 0;
            if (album) {
                albumPathHash = AlbumPathHash(options, track);
                albumArtistId = 0;
                if (stored != plan.unknownValue && albumArtistField.browse) {
                    // This may add the album artist's row before that field itself is stored. It
                    // passes no sort value, so a row made here can still take one later.
                    albumArtistId = FindOrAddBrowseValue(context, statements, albumArtistField,
                                                         track.tags.GetValue(u"album artist"), XStr(), -1, false, 0);
                }
            }

            // Stored without its article, a value still joins the row of the
            // same name written with it, and the other way round.
            if (options.TheHandling == 1 && articles) {
                // Both searches are lookups without a sort value, so they neither add nor change a
                // row. A stored "Cure" becomes "The Cure" if that row exists; the second test then
                // goes back to "Cure" if that row exists too. With both present, the one without
                // the article wins.
                const XStr withThe = XStr(u"The ") + stored.GetText();
                if (!StartsWithThe(stored) &&
                    FindOrAddBrowseValue(context, statements, field, withThe, XStr(), albumArtistId, true, 0) != 0)
                    stored = withThe;
                if (StartsWithThe(stored) && FindOrAddBrowseValue(context, statements, field, WithoutThe(stored),
                                                                  XStr(), albumArtistId, true, 0) != 0)
                    stored = WithoutThe(stored);
            }

            // This comes after the lookups above, so that the sort value is made from the text
            // that is finally stored.
            MakeSortValue(stored, sort);
            const int32_t valueId = FindOrAddBrowseValue(context, statements, field, stored, sort, albumArtistId,
                                                         false, albumPathHash);
            if (XSqlStatement* insert = statements.AddLink(field)) {
                (void)insert->BindInt64(trackRowId);
                (void)insert->BindInt64(valueId);
                (void)insert->BindInt64(i);
                (void)RunToEnd(insert);
            }
        }
    }
}

// Returns the id of the value's row, adding the row if needed. The result is 0 when there is none:
// for an empty value, a field that is not browsed, a lookup that finds nothing, or a failed
// insert. knownRows is asked first, then the table, and what the table gives is remembered.
int32_t FindOrAddBrowseValue(LibraryContext& context, TrackStatements& statements, const XDbField& field,
                             const XStr& stored, const XStr& sort, int64_t albumArtistId, bool lookupOnly,
                             int64_t albumPathHash)
{
    if (stored.IsEmpty() || !field.browse)
        return 0;
    const bool album = IsField(field.name, u"album");
    // Only -1 turns the album artist off. An id of 0 still takes part, so albums without an album
    // artist are matched among themselves.
    const bool byAlbumArtist = album && albumArtistId != -1;
    // A value met before in this scan is answered without a query.
    const KnownRows::ValueQuery query{&field, byAlbumArtist ? albumArtistId : KnownRows::kAnyAlbumArtist,
                                      album ? albumPathHash : 0, stored.View()};
    int32_t id = 0;
    bool sortEmpty = false;
    bool found = context.knownRows.FindValue(query, id, sortEmpty);
    if (!found) {
        if (XSqlStatement* select = statements.FindValue(field, byAlbumArtist)) {
            (void)select->BindText(stored);
            if (byAlbumArtist)
                (void)select->BindInt64(albumArtistId);
            if (album)
                (void)select->BindInt64(albumPathHash);
            if (select->Step()) {
                found = true;
                id = select->ColumnInt(0);
                sortEmpty = select->ColumnText(1).IsEmpty();
                context.knownRows.LearnValue(query, id, sortEmpty);
            }
        }
    }
    if (found) {
        // A row made without a sort value adopts the first one a later track
        // brings; one that has a sort value keeps it.
        if (!sort.IsEmpty() && sortEmpty) {
            if (XSqlStatement* update = statements.SetSortValue(field)) {
                (void)update->BindText(sort);
                (void)update->BindInt64(id);
                // The known row is marked as having a sort value only once the update has run;
                // until then a later track may try again.
                if (RunToEnd(update))
                    context.knownRows.LearnSortValueSet(&field, id);
            }
        }
        return id;
    }
    // A lookup that finds nothing is not remembered, so the row can be added later and then be
    // found.
    if (lookupOnly)
        return 0;
    XSqlStatement* insert = statements.AddValue(field);
    if (!insert)
        return 0;
    (void)insert->BindText(stored);
    (void)insert->BindText(sort);
    if (album) {
        (void)insert->BindInt64(albumArtistId);
        (void)insert->BindInt64(albumPathHash);
    }
    if (!RunToEnd(insert))
        return 0;
    // The new row is remembered together with whether its sort value is empty, which decides if a
    // later track may still fill it.
    id = static_cast<int32_t>(GetLastInsertRowId(context.db));
    context.knownRows.LearnValue(query, id, sort.IsEmpty());
    return id;
}

// The number that keeps albums of the same name in different folders apart. 0 means that the
// folder plays no part, so tracks from different folders can share one album row.
int64_t AlbumPathHash(const ScanOptions& options, PendingTrack& track)
{
    if (options.UseAlbumFolderHashINV == 1)
        return 0;
    if (options.UseAlbumFolderHashINV != 2) {
        const XStr disc = track.tags.GetValue(u"disc");
        int64_t number = 0;
        int64_t total = 0;
        if (!disc.IsEmpty()) {
            ParseNumberOfTotal(disc, number, total);
            // A disc tag with a total above 1, such as disc 1 of 2, marks a set whose discs may
            // lie in separate folders; 0 lets them meet in one album. UseAlbumFolderHashINV 2
            // skips this test and goes by the folder alone.
            if (total > 1)
                return 0;
        }
    }
    XStr folder = GetFolder(track.FileName);
    if (FoldsDiscFolders(options.MultiDiscToAlbum, options.UseAlbumFolderHashINV)) {
        // A disc folder ("CD1", "Disc 2") stands for the album folder above
        // it; a folder named like "Hits, Disc 1" for "Hits" beside it.
        XStr parent;
        if (GetDiscFolderParent(folder, parent)) {
            folder = parent;
        } else {
            parent = folder;
            // Splitting takes the last component off parent, which then holds the folder above. An
            // empty name ends the search at once and leaves the folder as it is.
            const XStr name = SplitLastPathComponent(parent);
            static const XStrList kSuffixes = DiscSuffixPatterns();
            XStr number;
            for (int64_t i = 0; !name.IsEmpty() && i < kSuffixes.GetCount(); ++i) {
                int cut = 0;
                if (MatchSuffixPattern(name, kSuffixes.At(i), cut, number)) {
                    // cut is the length of the name before the suffix. For "Hits, Disc 1" a cut of
                    // 4 leaves "Hits", which is joined to the parent again. The first pattern that
                    // matches decides.
                    folder = parent.JoinPath(XStr(name.View().substr(0, static_cast<size_t>(cut))).GetText());
                    break;
                }
            }
        }
    }
    return PathHash(folder);
}

// Makes the sort value by replacing accented letters with plain ones, starting from the given sort
// value or, without one, from the stored text. If none was given and folding changes nothing, sort
// stays empty, which lets the row take a later track's sort value.
void MakeSortValue(const XStr& stored, XStr& sort)
{
    XStr folded = sort.IsEmpty() ? stored : sort;
    std::u16string units(folded.View());
    for (char16_t& c : units) {
        if (c < 128)
            continue;
        const char16_t letter = FoldAccentToAscii(c);
        // An underscore from FoldAccentToAscii is taken as no plain letter, and the character
        // stays as it was.
        if (letter != u'_')
            c = letter;
    }
    folded = XStr(std::u16string_view(units));
    if (!sort.IsEmpty() || folded != stored)
        sort = folded;
}

// Removes a track's row and its links. The rows of its browse values stay, since other tracks may
// be linked to them.
void DeleteTrack(LibraryContext& context, TrackStatements& statements, int64_t iId)
{
    int64_t rowId = 0;
    bool found = false;
    // The row id has to be read before the row is deleted, because the links are stored under it
    // and not under iId.
    if (XSqlStatement* select = statements.Get(TrackStatements::Fixed::RowId)) {
        (void)select->BindInt64(iId);
        if (select->Step()) {
            rowId = select->ColumnInt64(0);
            found = true;
        }
    }
    if (XSqlStatement* remove = statements.Get(TrackStatements::Fixed::DeleteTrack)) {
        (void)remove->BindInt64(iId);
        (void)RunToEnd(remove);
    }
    if (!found)
        return;
    for (int64_t f = 0; f < context.fields.GetCount(); ++f) {
        const XDbField& field = *context.fields.At(f);
        if (!field.browse)
            continue;
        if (XSqlStatement* remove = statements.DeleteLinks(field)) {
            (void)remove->BindInt64(rowId);
            (void)RunToEnd(remove);
        }
    }
}

// Brings the album counts up to date and raises LibraryUpdateID, all in one database operation.
// Returns true only once that is committed; a failure to write the id or to commit gives false.
bool CountAlbumTracks(LibraryContext& context)
{
    WriteStatusFile(XStr(u"Counting Album Tracks..."));
    DatabaseOp op(context);
    if (!op.IsOpen())
        return false;
    const XDbField& album = context.fields.Find(u"album");
    if (album.browse) {
        XStr error;
        // t_id is the value's row id that AddLink stored. An album with no links left gets a count
        // of 0.
        const XStr sql = XStr::Formatted(
            u"UPDATE %s SET trackcount = (SELECT COUNT(*) FROM %s WHERE %s.t_id = %s.iId)",
            QuoteSqlIdentifier(album.tableName), QuoteSqlIdentifier(album.linkTableName),
            QuoteSqlIdentifier(album.linkTableName), QuoteSqlIdentifier(album.tableName));
        // A failed count is only logged. The update id is still raised and the operation
        // committed.
        if (!ExecSQL(context.db, sql, error))
            DebugPrint(u"Could not count the album tracks: %s", error);
    }
    SetCleanFlag(context, false);
    // The id is kept as text in the configuration, so it is parsed, raised and written back: "41"
    // becomes "42".
    const int64_t next = ParseInt64(GetConfigValue(context, u"LibraryUpdateID")) + 1;
    if (!WriteConfigValue(context.db, u"LibraryUpdateID", XStr::FromInt64(next))) {
        // Without the new id the server would never reload: the operation
        // is rolled back and CleanFlag stays "0" for the next scan.
        DebugPrint(u"Could not write LibraryUpdateID: %s", GetLastErrorText(context.db));
        return false;
    }
    if (!op.Commit())
        return false;
    DebugPrint(u"Smart Process completed");
    return true;
}
