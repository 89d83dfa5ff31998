#pragma once

// The fixture of the browse tests: a fresh home (LibraryTest) holding a small
// library written the way the scanner writes it (about 40 tracks with
// invented names and the awkward values a real library has), a library object
// plugged into the browse tree, and helpers that browse through the worker
// and turn a listing into lines to compare with a golden file.

#include "server/didl/DidlXmlTree.h"
#include "server/library/BrowseResult.h"
#include "server/library/clsDBInterface.h"

#include "tests/server/library/LibraryTestSupport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace browsetest {

// What a Browse or BrowseMetadata answered.
struct Answer {
    int result = 0;
    std::string didl; // the answer's text after the opening element
    uint32_t returned = 0;
    uint32_t total = 0;
    int32_t updateId = 0;
};

// The opening element the device puts in front of every answer.
inline constexpr std::string_view kDidlOpen = "<DIDL-Lite>";

class BrowseTest : public LibraryTest {
protected:
    // Writes the fixture library into instance 0 (see BrowseTestSupport.cpp
    // for its tracks); the default browse tree unless WriteBrowseTree
    // writes another one.
    void WriteFixtureLibrary();
    // Adds one more song with that title to the fixture album named album,
    // numbered after its last one and made after every fixture file.
    void AddFixtureSong(std::u16string_view album, const std::u16string& title);
    // Writes every track of the fixture library again, as a scan under way
    // writes changed files: each gets a new row, committed, and the library
    // generation stays where it is (the scan has not ended).
    void RewriteFixtureLibraryMidScan();
    void WriteBrowseTree(const std::vector<std::u16string>& lines);
    // Writes a library of count tracks "Title 00000", "Title 00001"... (files
    // NumberedTrackPath(i)) with no other tags but their ratings, through the
    // scanner's track writer.
    void WriteNumberedTracks(int count, const std::function<int(int)>& rating = nullptr);
    static std::u16string NumberedTrackPath(int i);
    void WriteDefaultBrowseTree();
    // A library object of instance 0 with the browse tree's services;
    // adjust (when given) sets more of them first (decoder extensions, the
    // codec program folder).
    std::unique_ptr<clsDBInterface> MakeDb(const std::function<void(LibraryServices&)>& adjust = nullptr);

    // A request from player with that user agent at remote, received on
    // local.
    static BrowseRequestContext Context(const char* userAgent = "TestPlayer/1.0", const char* remote = "127.0.0.1",
                                        const char* local = "127.0.0.1");
    static Answer Browse(clsDBInterface& db, std::string_view objectId, uint32_t start = 0, uint32_t count = 0,
                         const BrowseRequestContext& context = Context(), const char* filter = "*");
    static Answer Metadata(clsDBInterface& db, std::string_view objectId,
                           const BrowseRequestContext& context = Context());

    // The listing the worker keeps for the last answer of container id (the
    // record of the current cache list; for a name path, its target's);
    // fails the test when there is none.
    static const BrowseResult& Kept(clsDBInterface& db, std::string_view objectId);
    // The listing kept for container id, or null when none is kept (a live
    // container such as the playlists or the capture inputs is never kept).
    static const BrowseResult* FindKept(clsDBInterface& db, std::string_view objectId);
    // The children of container id listed afresh, as the worker lists them
    // (for the current control point), without writing or keeping them; an
    // empty listing for an id that names no container.
    static std::unique_ptr<BrowseResult> ListChildren(clsDBInterface& db, std::string_view objectId);
    // The child container of a listing whose name is name; -1 when none.
    static int32_t ChildNamed(clsDBInterface& db, const BrowseResult& listing, std::u16string_view name);
    // The object id of a container, as UTF-8.
    static std::string IdOf(clsDBInterface& db, int32_t index);
    // The listing kept for objectId after browsing it, one child a line:
    // name, short id, container path, filter, then the sort text and A-to-Z
    // letter when set; entries as "- " and their title; "TotalMatches" first.
    static std::string Listing(clsDBInterface& db, std::string_view objectId,
                               const BrowseRequestContext& context = Context());
    // The names of a listing's containers, in order.
    static std::vector<std::string> Names(clsDBInterface& db, const BrowseResult& listing);
    // Browses the child named path[0] of objectId, then its child path[1]...
    // and returns the object id reached ("" when a name is missing). A level
    // whose listing is not kept is listed afresh.
    static std::string Walk(clsDBInterface& db, std::string_view objectId, const std::vector<std::u16string>& path);

    // The iIds of the tracks a filter admits (through the one query
    // builder), sorted; "refused" as the only item when it is refused.
    static std::vector<std::string> TracksOf(clsDBInterface& db, const XStr& filter);
};

// Every statement one media database connection runs while the trace lives:
// its SQL text as prepared and as run with its values.
class StatementTrace {
public:
    explicit StatementTrace(XSqlDatabase& db);
    ~StatementTrace();
    StatementTrace(const StatementTrace&) = delete;
    StatementTrace& operator=(const StatementTrace&) = delete;

    std::vector<std::string> prepared;
    std::vector<std::string> run;

private:
    static int Record(unsigned type, void* context, void* statement, void* sql);
    XSqlDatabase& db_;
};

// The entries of a listing's children in output order: full entries as
// kept, listed tracks read from their rows as they are written.
std::vector<std::shared_ptr<ChildEntry>> EntriesInOrder(clsDBInterface& db, const BrowseResult& listing);

// The values of an entry's tag list as UTF-8, in order.
std::vector<std::string> ValuesUtf8(const EntryValues& values);

// The objects of an answer as a whole DIDL-Lite document: the root element
// with its namespaces around them.
std::string DidlDocument(std::string_view didl);
// Validates each answer (the objects after the opening element) against the
// DIDL-Lite schema copy; a failure names the answer and what xmllint said.
void ExpectSchemaValid(const std::vector<std::string>& answers);
// The item elements of an answer, in order.
std::vector<DidlXmlElement> ItemElements(std::string_view didl);
// The dc:title of every item of an answer, in order.
std::vector<std::string> ItemTitles(std::string_view didl);
// The containers of an answer, in order, each as its title, with " (art)"
// after it when it shows art.
std::vector<std::string> ContainersWithArt(std::string_view didl);
// The text of an item's first child of that namespace prefix ("dc", "upnp")
// and local name; "(none)" when it has none.
std::string ChildText(const DidlXmlElement& item, std::string_view prefix, std::string_view local);
// One res element as a line: its URI, " | ", its protocolInfo, then " | "
// and those of size, bitrate, bitsPerSample, sampleFrequency,
// nrAudioChannels and duration that it has, as name=value, blank-separated.
std::string ResourceLine(const DidlXmlElement& res);
// The lines of every res element of an item, in order.
std::vector<std::string> ResourceLines(const DidlXmlElement& item);

// Copies the folder tree of make_folder_tree.sh (made once per test program:
// FLAC files with tags in media folders, and what else a music folder holds)
// to target, keeping its symlinks as symlinks.
void CopyFolderTree(const std::filesystem::path& target);

// The text of a golden file of tests/server/browse/golden/; when the
// environment variable TUNDO_WRITE_GOLDEN is 1 the file is written from
// actual instead (review the difference before committing it).
void ExpectGolden(const std::string& name, const std::string& actual);

} // namespace browsetest
