/*
 * Writes a small media database and its art store to disk with plain SQL, so that tests can read a
 * library without running a scan. The constructor opens or creates the database and turns its
 * field list into fields_ and typedFields_, which the later inserts follow. AddTrack writes the
 * track's row, finds or adds each browse value through FindOrAddValue, and ties the two with link
 * rows. AddArt fills the art store beside it, and FinishScan counts the albums' tracks and raises
 * the update id. Most SQL failures throw a runtime_error.
 */
#include "LibraryFixture.h"

#include "foundation/core/MD5.h"
#include "foundation/core/XStr.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XPath.h"
#include "server/common/MediaDatabase.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace libraryfixture {

namespace {

XStr Utf16(const std::u16string& text)
{
    return XStr(std::u16string_view(text));
}

// Folds A to Z only; other letters have to match exactly when field names are compared.
std::u16string LowerAscii(std::u16string text)
{
    for (char16_t& c : text) {
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return text;
}

// Reads the connection's last error, so call it before another statement runs on db.
[[noreturn]] void Fail(const std::string& what, XSqlDatabase& db)
{
    throw std::runtime_error(what + ": " + GetLastErrorText(db).ToUtf8());
}

} // namespace

// Gives each value an empty sort text and replaces what the field held before. The order of values
// becomes their position in the link rows. A name that matches no browse field is passed over by
// AddTrack without an error.
FixtureTrack& FixtureTrack::Set(const std::u16string& field, const std::vector<std::u16string>& values)
{
    std::vector<FixtureValue> list;
    for (const auto& value : values)
        list.push_back({value, u""});
    browse[field] = std::move(list);
    return *this;
}

// Fills the same map as Set, so the later of the two calls wins for a field.
FixtureTrack& FixtureTrack::Sorted(const std::u16string& field, const std::vector<FixtureValue>& values)
{
    browse[field] = values;
    return *this;
}

// Reaches the database only for fields that are not browse fields; AddTrack looks typed values up
// by the names in typedFields_.
FixtureTrack& FixtureTrack::Typed(const std::u16string& field, const std::u16string& value)
{
    typed[field] = value;
    return *this;
}

LibraryFixture::LibraryFixture(const std::filesystem::path& folder, std::vector<std::u16string> fieldLines)
    : databasePath_(folder / "FerndexMainDBv8.bin")
    , artStorePath_(folder / "ArtStorev7.bin")
{
    std::filesystem::create_directories(folder);
    // Asked before the open, which creates the file. An existing library keeps its own stored
    // columns, and fieldLines is then ignored.
    const bool existed = std::filesystem::exists(databasePath_);
    if (OpenDatabase(db_, XStr(databasePath_.string().c_str(), true), 60000) != 0)
        throw std::runtime_error("cannot open " + databasePath_.string());
    XDbFieldList fields;
    if (existed) {
        const XStr columns = ReadStoredColumnsText(db_);
        XStrList lines;
        // The marker text is not a column list; lines stays empty for it.
        if (!columns.Equals(u"_noresults_"))
            lines.Split(columns.GetText(), u";");
        (void)fields.Load(lines, false);
    } else {
        XStrList lines;
        if (fieldLines.empty()) {
            GetDefaultDatabaseFields(lines);
        } else {
            for (const auto& line : fieldLines)
                lines.Add(line.c_str());
        }
        XStrList refused;
        (void)fields.Load(lines, false, &refused);
        // A refused line stops the making of a new library, while a stored list with refused
        // pieces, such as an empty one between two semicolons, is still opened.
        if (refused.GetCount() > 0)
            throw std::runtime_error("field line refused: " + refused.At(0).ToUtf8());
        // One transaction for the whole schema, so a statement that fails commits none of it.
        Exec(u"BEGIN;");
        const auto failures = CreateMediaDatabaseSchema(db_, fields);
        if (!failures.empty())
            throw std::runtime_error("schema: " + failures[0].statement.ToUtf8() + ": " + failures[0].error.ToUtf8());
        Exec(u"COMMIT;");
        // Makes the store, empty, since AddArt asks for its size; append mode keeps the bytes of a
        // store that is already there.
        std::ofstream(artStorePath_, std::ios::binary | std::ios::app);
    }
    for (int64_t i = 0; i < fields.GetCount(); ++i) {
        const XDbField& field = *fields.At(i);
        Field f;
        f.name = std::u16string(field.name.View());
        f.browse = field.browse;
        f.album = LowerAscii(f.name) == u"album";
        if (field.browse) {
            // Quoted once here, because table names are formatted into the SQL text while values
            // are bound.
            f.valueTable = QuoteSqlIdentifier(field.tableName);
            f.linkTable = QuoteSqlIdentifier(field.linkTableName);
        } else {
            // The order matters: AddTrack binds the typed values by position, after the fixed
            // columns of QuarnTable.
            typedFields_.push_back(f.name);
        }
        fields_.push_back(std::move(f));
    }
}

LibraryFixture::~LibraryFixture() = default;

void LibraryFixture::Exec(const char16_t* sql)
{
    XStr error;
    if (!ExecSQL(db_, XStr(sql), error))
        throw std::runtime_error(XStr(sql).ToUtf8() + ": " + error.ToUtf8());
}

// An insert yields no row, so the result of Step says nothing and IsDone tells whether it worked.
// The row id is the connection's latest, so it is read before any other insert.
int32_t LibraryFixture::InsertedRowId(XSqlStatement& insert, const char* what)
{
    (void)insert.Step();
    if (!insert.IsDone())
        Fail(what, db_);
    XSqlStatement last;
    if (!XSqlStatement::Prepare(last, u"SELECT last_insert_rowid();", db_) || !last.Step())
        Fail("row id", db_);
    return last.ColumnInt(0);
}

// AddTrack opens no transaction of its own; outside Begin and Commit each of its statements
// commits by itself. SQLite does not nest transactions, so a second Begin before Commit throws.
void LibraryFixture::Begin()
{
    Exec(u"BEGIN;");
}

void LibraryFixture::Commit()
{
    Exec(u"COMMIT;");
}

const LibraryFixture::Field* LibraryFixture::FindField(const std::u16string& name) const
{
    for (const Field& field : fields_) {
        if (LowerAscii(field.name) == LowerAscii(name))
            return &field;
    }
    return nullptr;
}

// Returns the id of the value's row, adding the row unless lookupOnly is set. An empty text has no
// row and gives 0. Albums are told apart by title, album artist and folder hash together, so the
// same title by two artists gets two rows. An albumArtistId of -1 leaves the artist out of the
// look-up.
int32_t LibraryFixture::FindOrAddValue(const Field& field, const FixtureValue& value, int64_t albumArtistId,
                                       int64_t albumPathHash, bool lookupOnly)
{
    if (value.stored.empty())
        return 0;
    XStr conditions;
    if (field.album && albumArtistId != -1)
        conditions.Append(u" AND albumartistidx=?");
    if (field.album)
        conditions.Append(u" AND albumpathhash=?");
    XSqlStatement select;
    if (!XSqlStatement::Prepare(select,
                                XStr::Formatted(u"SELECT iId, sortvalue FROM %s WHERE (storedvalue=?%s);",
                                                field.valueTable, conditions),
                                db_))
        Fail("value look-up", db_);
    (void)select.BindText(Utf16(value.stored));
    // Bound under the same conditions, and in the same order, as the question marks were added
    // above.
    if (field.album && albumArtistId != -1)
        (void)select.BindInt64(albumArtistId);
    if (field.album)
        (void)select.BindInt64(albumPathHash);
    if (select.Step()) {
        const int32_t id = select.ColumnInt(0);
        // The first sort text that is not empty stays: a value added without one gets it from a
        // later track, but a stored one is not overwritten.
        if (!value.sort.empty() && select.ColumnText(1).IsEmpty()) {
            XSqlStatement update;
            if (!XSqlStatement::Prepare(
                    update, XStr::Formatted(u"UPDATE %s SET sortvalue=? WHERE (iId=?);", field.valueTable), db_))
                Fail("sort update", db_);
            (void)update.BindText(Utf16(value.sort));
            (void)update.BindInt64(id);
            (void)update.Step();
        }
        return id;
    }
    if (lookupOnly)
        return 0;
    XSqlStatement insert;
    // Album rows have three more columns: the album artist's id, a 0 and the folder hash. The
    // insert names no columns, so this order must follow the table's.
    const char16_t* extra = field.album ? u",?,0,?" : u"";
    if (!XSqlStatement::Prepare(insert,
                                XStr::Formatted(u"INSERT INTO %s VALUES(null,?,?%s);", field.valueTable, XStr(extra)),
                                db_))
        Fail("value insert", db_);
    (void)insert.BindText(Utf16(value.stored));
    (void)insert.BindText(Utf16(value.sort));
    if (field.album) {
        (void)insert.BindInt64(albumArtistId);
        (void)insert.BindInt64(albumPathHash);
    }
    return InsertedRowId(insert, "value insert");
}

// Looks by text alone, so for an album title with several rows it gives just one of them. An
// unknown field, a typed field and a text not stored all give 0.
int32_t LibraryFixture::ValueId(const std::u16string& field, const std::u16string& stored)
{
    const Field* f = FindField(field);
    if (!f || !f->browse)
        return 0;
    XSqlStatement select;
    if (!XSqlStatement::Prepare(
            select, XStr::Formatted(u"SELECT iId FROM %s WHERE (storedvalue=?);", f->valueTable), db_))
        return 0;
    (void)select.BindText(Utf16(stored));
    return select.Step() ? select.ColumnInt(0) : 0;
}

int32_t LibraryFixture::AddTrack(const FixtureTrack& track)
{
    const XStr fileName = Utf16(track.fileName);
    // The id is a hash of the path, so adding the same path again finds the old row and replaces
    // it. The method returns the row's id column, not this hash.
    const int64_t iId = PathHash(fileName);
    {
        // A changed file is deleted and inserted again, as the writer does.
        XSqlStatement old;
        if (XSqlStatement::Prepare(old, u"SELECT id FROM QuarnTable WHERE (iId = ?);", db_)) {
            (void)old.BindInt64(iId);
            if (old.Step()) {
                const int64_t oldRow = old.ColumnInt64(0);
                // The links hang on the old row's id, so they go by that id before the track does.
                // Value rows stay, even those no track uses any more.
                for (const Field& field : fields_) {
                    if (!field.browse)
                        continue;
                    XSqlStatement del;
                    if (XSqlStatement::Prepare(del, XStr::Formatted(u"DELETE FROM %s WHERE (id = ?);", field.linkTable),
                                               db_)) {
                        (void)del.BindInt64(oldRow);
                        (void)del.Step();
                    }
                }
                XSqlStatement del;
                if (XSqlStatement::Prepare(del, u"DELETE FROM QuarnTable WHERE (iId = ?);", db_)) {
                    (void)del.BindInt64(iId);
                    (void)del.Step();
                }
            }
        }
    }

    // Twelve fixed columns, ten of them bound: SQLite picks the row id, and a literal 0 follows
    // the write time. Each typed field adds one more, so two typed fields make fourteen columns
    // and twelve bound values. The binds below must keep this order.
    XStr placeholders(u"null,?,?,?,?,0,?,?,?,?,?,?");
    for (size_t i = 0; i < typedFields_.size(); ++i)
        placeholders.Append(u",?");
    XSqlStatement insert;
    if (!XSqlStatement::Prepare(insert, XStr::Formatted(u"INSERT INTO QuarnTable VALUES(%s);", placeholders), db_))
        Fail("track insert", db_);
    (void)insert.BindInt64(iId);
    (void)insert.BindInt64(track.rootFolderId);
    (void)insert.BindInt64(track.fileCreateTime);
    (void)insert.BindInt64(track.fileWriteTime);
    (void)insert.BindText(fileName);
    (void)insert.BindInt64(static_cast<int64_t>(track.mainArt));
    (void)insert.BindInt64(static_cast<int64_t>(track.browseArt));
    (void)insert.BindText(Utf16(track.artFileName));
    (void)insert.BindInt64(track.artFileWriteTime);
    (void)insert.BindInt64(PathHash(GetFolder(fileName)));
    for (const auto& name : typedFields_) {
        // Texts go in as the tag gives them; the column's type turns digits
        // into numbers, as the writer's bare literals do.
        std::u16string value;
        // A field the track does not set is bound as an empty string.
        for (const auto& [field, text] : track.typed) {
            if (LowerAscii(field) == LowerAscii(name))
                value = text;
        }
        (void)insert.BindText(Utf16(value));
    }
    const int32_t row = InsertedRowId(insert, "track insert");

    const Field* albumArtistField = FindField(u"album artist");
    for (const Field& field : fields_) {
        if (!field.browse)
            continue;
        std::vector<FixtureValue> values;
        for (const auto& [name, list] : track.browse) {
            if (LowerAscii(name) == LowerAscii(field.name))
                values = list;
        }
        for (size_t i = 0; i < values.size(); ++i) {
            int64_t albumArtistId = -1;
            int64_t albumPathHash = 0;
            if (field.album) {
                // By default albums split by folder: one title in /music/cd1 and /music/cd2 makes
                // two rows, unless both tracks are given the same hash.
                albumPathHash = track.hasAlbumPathHash ? track.albumPathHash : PathHash(GetFolder(fileName));
                // Takes 0 whatever the album artist, so tracks without an album that share a
                // folder hash share one row.
                if (values[i].stored == u"(Unknown Album)") {
                    albumArtistId = 0;
                } else {
                    // The whole album-artist tag, its values joined as the tag
                    // list carries them.
                    std::u16string albumArtist;
                    for (const auto& [name, list] : track.browse) {
                        if (LowerAscii(name) != u"album artist")
                            continue;
                        // The values Ann and Bo become one text with a carriage return between
                        // them. That text gets a value row of its own, beside the rows of Ann and
                        // Bo; a single artist uses the same row as its link.
                        for (size_t a = 0; a < list.size(); ++a)
                            albumArtist += (a ? u"\r" : u"") + list[a].stored;
                    }
                    albumArtistId =
                        albumArtistField ? FindOrAddValue(*albumArtistField, {albumArtist, u""}, -1, 0, false) : 0;
                }
            }
            const int32_t valueId = FindOrAddValue(field, values[i], albumArtistId, albumPathHash, false);
            XSqlStatement link;
            // The last column is the value's position from 0, which keeps the tag's order. An
            // empty value is linked as well, with value id 0.
            if (!XSqlStatement::Prepare(link, XStr::Formatted(u"INSERT INTO %s VALUES(?,?,?);", field.linkTable), db_))
                Fail("link insert", db_);
            (void)link.BindInt64(row);
            (void)link.BindInt64(valueId);
            (void)link.BindInt64(static_cast<int64_t>(i));
            (void)link.Step();
            if (!link.IsDone())
                Fail("link insert", db_);
        }
    }
    return row;
}

// The size fills the upper 32 bits and the CRC-32 the lower: the three bytes abc, with CRC
// 352441C2, give 3352441C2 in hexadecimal.
uint64_t LibraryFixture::ArtKey(const std::string& bytes)
{
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                            static_cast<uInt>(bytes.size()));
    return (static_cast<uint64_t>(bytes.size()) << 32) | static_cast<uint32_t>(crc);
}

uint64_t LibraryFixture::AddArt(const std::string& bytes)
{
    const uint64_t key = ArtKey(bytes);
    XSqlStatement select;
    if (!XSqlStatement::Prepare(select, u"SELECT OffsetInArtStore FROM Art WHERE (SizeCRC=?);", db_))
        Fail("art look-up", db_);
    (void)select.BindInt64(static_cast<int64_t>(key));
    // The same bytes are stored once. A key that AddArtPath has entered counts as known too, and
    // nothing is then written to the store.
    if (select.Step())
        return key;
    // Taken before the append, so it is where the new picture starts: in a store of 500 bytes it
    // is 500.
    const auto offset = static_cast<int64_t>(std::filesystem::file_size(artStorePath_));
    {
        // The block closes the stream, so the bytes are in the file before the row points at them
        // and before the next call asks for the size.
        std::ofstream store(artStorePath_, std::ios::binary | std::ios::app);
        store.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    XSqlStatement insert;
    if (!XSqlStatement::Prepare(insert, u"INSERT INTO Art (SizeCRC, OffsetInArtStore) VALUES(?,?);", db_))
        Fail("art insert", db_);
    (void)insert.BindInt64(static_cast<int64_t>(key));
    (void)insert.BindInt64(offset);
    (void)insert.Step();
    return key;
}

// The key is taken as given and no file is read. The row names a path and no offset, and an
// existing row of that key is not looked for.
void LibraryFixture::AddArtPath(uint64_t key, const std::u16string& path)
{
    XSqlStatement insert;
    if (!XSqlStatement::Prepare(insert, u"INSERT INTO Art (SizeCRC, Path) VALUES(?,?);", db_))
        Fail("art insert", db_);
    (void)insert.BindInt64(static_cast<int64_t>(key));
    (void)insert.BindText(Utf16(path));
    (void)insert.Step();
}

void LibraryFixture::AddUpStreamArt(const std::u16string& element, uint64_t key, int32_t artFrom)
{
    XSqlStatement insert;
    if (!XSqlStatement::Prepare(insert, u"INSERT INTO UpStreamArt VALUES(null,?,?,?);", db_))
        Fail("up-stream art insert", db_);
    (void)insert.BindText(Utf16(element));
    (void)insert.BindInt64(static_cast<int64_t>(key));
    (void)insert.BindInt64(artFrom);
    (void)insert.Step();
}

int64_t LibraryFixture::FinishScan()
{
    // Counts link rows, so an album no track links to gets 0. It needs the table t_album, and Exec
    // throws without it.
    Exec(u"UPDATE t_album SET trackcount = (SELECT COUNT(*) FROM t_album_to_quarn WHERE t_album_to_quarn.t_id = "
         u"t_album.iId)");
    if (!WriteConfigValue(db_, u"CleanFlag", XStr(u"1")))
        Fail("CleanFlag", db_);
    // Raised last, so that outside a transaction whoever sees the new id, say 5 after 4, finds the
    // counts already written.
    const int64_t next = ParseInt64(ReadConfigValue(db_, u"LibraryUpdateID")) + 1;
    SetLibraryUpdateId(next);
    return next;
}

void LibraryFixture::SetLibraryUpdateId(int64_t value)
{
    if (!WriteConfigValue(db_, u"LibraryUpdateID", XStr::FromInt64(value)))
        Fail("LibraryUpdateID", db_);
}

} // namespace libraryfixture
