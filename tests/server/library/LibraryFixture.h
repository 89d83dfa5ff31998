#pragma once

// Test support: a media library written the way the scanner writes it, for
// the tests of the server child's library, browse tree, search and art.
//
// LibraryFixture makes "FerndexMainDBv8.bin" in a folder through the media
// database's own schema code (the field list decides the tables), then writes
// tracks as the scanner's track writer does: one QuarnTable row per file, and
// per browse field one link row per value (entryorder = the value's place in
// the tag) pointing at a value row it finds or adds (album rows told apart by
// album artist and album folder). Art goes into "ArtStorev7.bin" with its Art
// row; UpStreamArt rows are written as given. Every value is bound.
//
//     LibraryFixture library(InstanceDir(0));
//     library.Begin();
//     FixtureTrack track(u"/music/Juno/1995 - First/01 - Open.flac");
//     track.Set(u"artist", {u"Juno Barrow", u"Kim Dell"}).Set(u"album", {u"First"})
//          .Sorted(u"album artist", {{u"The Juno Band", u"Juno Band, The"}}).Typed(u"title", u"Open");
//     track.mainArt = track.browseArt = library.AddArt(jpegBytes);
//     int32_t row = library.AddTrack(track);
//     library.FinishScan(); // recounts albums, CleanFlag "1", LibraryUpdateID + 1
//     library.Commit();

#include "foundation/formats/XSqlite.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace libraryfixture {

// One value of a browse field: the stored text and its sort text (empty: none).
struct FixtureValue {
    std::u16string stored;
    std::u16string sort;
};

// One audio file as the track writer receives it, after tag mapping.
struct FixtureTrack {
    FixtureTrack() = default;
    explicit FixtureTrack(std::u16string path) : fileName(std::move(path)) {}

    // The values of a browse field in tag order, without sort texts; an empty
    // text is linked to value id 0, as the writer does.
    FixtureTrack& Set(const std::u16string& field, const std::vector<std::u16string>& values);
    // The same with sort texts.
    FixtureTrack& Sorted(const std::u16string& field, const std::vector<FixtureValue>& values);
    // The text of a typed field (a column of QuarnTable).
    FixtureTrack& Typed(const std::u16string& field, const std::u16string& value);

    std::u16string fileName; // the path the library shows, '/' between parts
    int64_t rootFolderId = 0;
    int64_t fileCreateTime = 0;
    int64_t fileWriteTime = 0;
    uint64_t mainArt = 0;
    uint64_t browseArt = 0;
    std::u16string artFileName;
    int64_t artFileWriteTime = 0;
    // The album folder key of the album row; unset: PathHash of the file's folder.
    bool hasAlbumPathHash = false;
    int64_t albumPathHash = 0;
    std::map<std::u16string, std::vector<FixtureValue>> browse; // field name -> values
    std::map<std::u16string, std::u16string> typed;             // field name -> text
};

class LibraryFixture {
public:
    // Creates the media database in folder with the schema of the field lines
    // (default: the 23 default fields), or opens the one already there. The
    // art store is created empty beside it.
    explicit LibraryFixture(const std::filesystem::path& folder, std::vector<std::u16string> fieldLines = {});
    ~LibraryFixture();
    LibraryFixture(const LibraryFixture&) = delete;
    LibraryFixture& operator=(const LibraryFixture&) = delete;

    // One write transaction around many writes (the writes run in autocommit
    // mode without one).
    void Begin();
    void Commit();

    // Writes a track; returns its QuarnTable row id. A track whose iId is
    // there already is replaced (new row id, new link rows).
    int32_t AddTrack(const FixtureTrack& track);
    // Appends an image to the art store and writes its Art row (once per
    // key); returns its art key.
    uint64_t AddArt(const std::string& bytes);
    // An Art row that names an outside file by its path instead.
    void AddArtPath(uint64_t key, const std::u16string& path);
    void AddUpStreamArt(const std::u16string& element, uint64_t key, int32_t artFrom);
    // As at the end of a scan that changed the library: album track counts
    // recounted, CleanFlag "1", LibraryUpdateID raised by 1. Returns the new
    // LibraryUpdateID.
    int64_t FinishScan();
    void SetLibraryUpdateId(int64_t value);

    // The art key of bytes: their length in the upper 32 bits, their CRC-32
    // in the lower.
    static uint64_t ArtKey(const std::string& bytes);
    // The id of a value row (0 when absent), looked up as the writer does.
    int32_t ValueId(const std::u16string& field, const std::u16string& stored);

    XSqlDatabase& Db() { return db_; }
    const std::filesystem::path& DatabasePath() const { return databasePath_; }
    const std::filesystem::path& ArtStorePath() const { return artStorePath_; }

private:
    struct Field {
        std::u16string name;
        bool browse = false;
        bool album = false;
        XStr valueTable; // quoted
        XStr linkTable;  // quoted
    };

    int32_t FindOrAddValue(const Field& field, const FixtureValue& value, int64_t albumArtistId, int64_t albumPathHash,
                           bool lookupOnly);
    const Field* FindField(const std::u16string& name) const;
    void Exec(const char16_t* sql);
    // Runs an insert to its end and returns the new row's id.
    int32_t InsertedRowId(XSqlStatement& insert, const char* what);

    std::filesystem::path databasePath_;
    std::filesystem::path artStorePath_;
    XSqlDatabase db_;
    std::vector<Field> fields_;
    std::vector<std::u16string> typedFields_;
};

} // namespace libraryfixture
