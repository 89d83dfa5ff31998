/*
 * Sends Search requests to a clsDBInterface over a fixture library and checks what they list, what
 * they register and what state they leave behind. SearchAction writes the browse tree and the
 * library before a test; the test makes its own object with MakeDb and searches it through Search,
 * or through SearchOnce, which also compares the listed DIDL with the container registry and the
 * library file. The criteria table drives SearchOnce, while the later tests cover placement,
 * refusals, paging, later scans and the cap on search containers. The registry lives in the
 * object, so earlier searches on it matter.
 */
#include "BrowseTestSupport.h"

#include "foundation/formats/XSqlite.h"
#include "server/browse/NodeBuilders.h"
#include "server/didl/DidlXmlTree.h"
#include "server/library/ContainerRegistry.h"
#include "server/library/SearchCriteria.h"
#include "server/library/clsDBInterface.h"

#include "tests/server/library/SearchTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using browsetest::Answer;
using browsetest::BrowseTest;

namespace {

// The four class conditions carry no trailing blank, so the text joined to them brings its own. A
// closing quote also ends the value by itself: one artist case joins "and" straight to it.
constexpr const char* kTracks = R"(upnp:class derivedfrom "object.item.audioItem")";
constexpr const char* kAlbums = R"(upnp:class = "object.container.album.musicAlbum")";
constexpr const char* kArtists = R"(upnp:class derivedfrom "object.container.person")";
constexpr const char* kGenres = R"(upnp:class derivedfrom "object.container.genre")";

// The song the search fixture adds to "Ärzte Tribute": a title with double
// quotes and letters beyond ASCII.
const std::u16string kQuotedTitle = u"Vierte \"Gr\u00F6\u00DFe\"";

// What a Search answered, and what it listed: the containers registered under
// its result container (each test searches a fresh library object once per
// criteria, so these are the ones listed), by name, and the tracks its items
// name by their ids, by title.
struct SearchAnswer {
    Answer answer;
    // Stays -1 when no search container was registered, or when the one found has other than one
    // container below it.
    int32_t resultContainer = -1;
    // Sorted as bytes before it is returned, so the order of the answer itself cannot be checked
    // with it.
    std::vector<std::string> names;
};

// The helpers take the object as an argument and not from the fixture, because a test may hold two
// at once, as the genre test does.
class SearchAction : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        WriteDefaultBrowseTree();
        WriteFixtureLibrary();
        // Added last, into an album of the library written just before. It is the fourth track
        // there beside Erste, Zweite and Dritte, and the artist and album cases of the table count
        // on it.
        AddFixtureSong(u"\u00C4rzte Tribute", kQuotedTitle);
    }

    // The title of every track by its iId, read from the library file.
    std::map<std::string, std::string> TitlesByItemId() const
    {
        // The titles are read over a separate connection to the file, so they do not come from the
        // object under test. The ids become decimal text because SearchOnce cuts them out of item
        // ids as text.
        std::map<std::string, std::string> titles;
        XSqlDatabase library;
        EXPECT_EQ(0, OpenDatabase(library, PathText(Instance() / "FerndexMainDBv8.bin"), 1000));
        XSqlStatement rows;
        EXPECT_TRUE(XSqlStatement::Prepare(rows, u"SELECT iId, title FROM QuarnTable;", library));
        while (rows.Step())
            titles[std::to_string(rows.ColumnInt64(0))] = rows.ColumnText(1).ToUtf8();
        return titles;
    }

    // Start 0 and count 0 ask for the whole answer: the paging test gets all 7 matches that way.
    // The outputs land in the fields of Answer whatever the result, so a refused request can be
    // examined in the same way as an answered one.
    static Answer Search(clsDBInterface& db, std::string_view containerId, std::string_view criteria,
                         uint32_t start = 0, uint32_t count = 0,
                         const BrowseRequestContext& context = BrowseTest::Context())
    {
        Answer answer;
        answer.result = db.OnSearch(answer.didl, "*", containerId, criteria, start, count, answer.returned,
                                    answer.total, context, answer.updateId);
        return answer;
    }

    // Every registered container whose parent is parent.
    static std::vector<int32_t> RegisteredUnder(clsDBInterface& db, int32_t parent)
    {
        // The registry is spread over 256 buckets, and a container's index is its position times
        // 256 plus its bucket: position 2 in bucket 5 is 2 * 256 + 5 = 517. The children come back
        // bucket by bucket and not by rising index, but two calls on an unchanged registry give
        // the same list.
        std::vector<int32_t> children;
        for (int32_t bucket = 0; bucket < 256; ++bucket) {
            const STContainerCacheInt& entries = *db.ContainerBuckets[static_cast<size_t>(bucket)];
            for (int64_t position = 0; position < entries.GetCount(); ++position) {
                const int32_t index = static_cast<int32_t>(position * 256 + bucket);
                if (db.GetContainer(index).ParentIndex == parent)
                    children.push_back(index);
            }
        }
        return children;
    }

    // Every registered search container (path "0\UNIQUE-SEARCH").
    static std::vector<int32_t> SearchContainers(clsDBInterface& db)
    {
        std::vector<int32_t> found;
        for (int32_t bucket = 0; bucket < 256; ++bucket) {
            const STContainerCacheInt& entries = *db.ContainerBuckets[static_cast<size_t>(bucket)];
            for (int64_t position = 0; position < entries.GetCount(); ++position) {
                // The whole path must match, so the containers below a search container, such as
                // "0\UNIQUE-SEARCH\Title", are not counted.
                if (entries.Entries[static_cast<size_t>(position)]->ContainerLong.Equals(u"0\\UNIQUE-SEARCH"))
                    found.push_back(static_cast<int32_t>(position * 256 + bucket));
            }
        }
        return found;
    }

    // The result container of the one search made under searched so far.
    static int32_t ResultContainer(clsDBInterface& db, int32_t searched)
    {
        // Goes down two levels, from the searched container to its search container and on to the
        // container of the kind. It answers for the first search container it meets, so it suits
        // an object that has run one search there, or the same one again.
        for (int32_t search : RegisteredUnder(db, searched)) {
            if (!db.GetContainer(search).ContainerLong.Equals(u"0\\UNIQUE-SEARCH"))
                continue;
            const std::vector<int32_t> kinds = RegisteredUnder(db, search);
            // No kind or several kinds below the search container also give -1, so the caller
            // never gets one picked out of several.
            return kinds.size() == 1 ? kinds[0] : -1;
        }
        return -1;
    }

    // The first search under containerId of a library object. Every item
    // must be a track of the library under the result container, with the
    // title of the track its id names.
    SearchAnswer SearchOnce(clsDBInterface& db, std::string_view containerId, std::string_view criteria) const
    {
        SearchAnswer result;
        result.answer = Search(db, containerId, criteria);
        XStr id;
        id.SetFromUtf8(containerId);
        result.resultContainer = ResultContainer(db, db.ResolveShortContainerId(id));
        // With no result container there is nothing to compare with. The bare answer goes back and
        // names stays empty, which the table test stops at when it checks resultContainer.
        if (result.resultContainer < 0)
            return result;
        const std::string parent = IdOf(db, result.resultContainer);
        // Every container listed is one registered under the result
        // container, written with its own id, its parent's and its name.
        std::map<std::string, std::string> registered; // id -> name
        // The names come from the registry and not from the DIDL; the loop over the DIDL then
        // shows that the two agree. A track search has no containers registered here, so both
        // counts are 0 and the names come from the items.
        for (int32_t child : RegisteredUnder(db, result.resultContainer)) {
            result.names.push_back(db.GetContainer(child).Name.ToUtf8());
            registered[IdOf(db, child)] = result.names.back();
        }
        const DidlXmlElement root = ParseDidlXml(browsetest::DidlDocument(result.answer.didl));
        size_t containers = 0;
        for (const DidlXmlElement& container : root.children) {
            if (container.localName != "container")
                continue;
            ++containers;
            const std::string* id = container.FindAttribute("id");
            const std::string* parentId = container.FindAttribute("parentID");
            // A missing id goes the same way as an unknown one, and the continue below keeps the
            // end iterator from being read.
            const auto listed = id ? registered.find(*id) : registered.end();
            if (listed == registered.end()) {
                ADD_FAILURE() << "a container that is not registered under the result: " << (id ? *id : "no id");
                continue;
            }
            EXPECT_EQ(parentId ? *parentId : "", parent) << *id;
            EXPECT_EQ(browsetest::ChildText(container, "dc", "title"), listed->second) << *id;
        }
        // The loop alone would pass when a registered container was left out of the DIDL;
        // comparing the counts catches that.
        EXPECT_EQ(containers, registered.size()) << "every registered container is listed";
        const std::map<std::string, std::string> titles = TitlesByItemId();
        for (const DidlXmlElement& item : browsetest::ItemElements(result.answer.didl)) {
            const std::string* itemId = item.FindAttribute("id");
            const std::string* parentId = item.FindAttribute("parentID");
            if (!itemId || !parentId) {
                ADD_FAILURE() << "an item without its ids";
                continue;
            }
            EXPECT_EQ(*parentId, parent);
            // An item id is a d, the track's iId, a dash and the parent's id. With the parent co5,
            // the id d12-co5 has 7 characters and the suffix -co5 has 4, so substr(1, 7 - 1 - 4)
            // gives 12. The size check asks for at least one character between the d and the
            // suffix, and it keeps the subtraction from wrapping on a short id.
            const std::string suffix = "-" + parent;
            const bool shaped = itemId->size() > 1 + suffix.size() && itemId->front() == 'd' &&
                                itemId->ends_with(suffix);
            EXPECT_TRUE(shaped) << *itemId;
            const auto track =
                shaped ? titles.find(itemId->substr(1, itemId->size() - 1 - suffix.size())) : titles.end();
            if (track == titles.end()) {
                ADD_FAILURE() << "no track has the id of " << *itemId;
                continue;
            }
            EXPECT_EQ(browsetest::ChildText(item, "dc", "title"), track->second) << *itemId;
            result.names.push_back(track->second);
        }
        // Byte order puts marks and digits before capitals, and letters beyond ASCII after them:
        // "50%_off" comes before "Electronic", and "Ärzte Tribute" after a plain name. The lists
        // in the table are written in this order.
        std::sort(result.names.begin(), result.names.end());
        return result;
    }
};

// One row of the table. The name is free text that searchtest::TestName turns into the name of the
// test, and GoogleTest needs those to differ, so two rows must not end up with the same one.
struct SearchCase {
    const char* name;
    // The cases fix how criteria are read. And binds tighter than or: "fog" or Lumen and starting
    // with "p" lists Fog Bell and Pulse, but with the or in parentheses just Pulse. Equality and
    // contains fold case and accents, so "GROSSE" finds "Größe". The order operators go by units:
    // below "a" come Continue, Select and Start, since capitals sort before small letters.
    std::string criteria;
    // An empty list stands for a well-formed search without a match, which still answers 0 and
    // still registers its result container.
    std::vector<std::string> listed; // sorted
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SearchCase. A failure then shows the criteria and not the bytes of the struct.
void PrintTo(const SearchCase& c, std::ostream* os)
{
    *os << c.criteria;
}

// Tracks, albums, artists and genres found in the fixture library (see
// BrowseTestSupport.cpp, and the song added above): every grammar form and
// the shapes players send. Tracks are listed by title.
const SearchCase kSearchCases[] = {
    // Tracks: the shapes players send.
    {"tracks whose title contains", std::string(kTracks) + R"( and dc:title contains "LIGHT")", {"Harbour Lights"}},
    {"class and title each in parentheses",
     "(" + std::string(kTracks) + R"() and (dc:title contains "tide"))", {"Low Tide"}},
    {"a bare artist contains", R"(upnp:artist contains "mira")", {"Two Voices"}},
    {"a bare artist contains, not the composer", R"(upnp:artist contains "KIM")",
     {"Cold Drink", "Crease", "Fold", "Paper Boats", "Snowfall", "Thaw", "Two Voices"}},
    {"title = with an escaped quote and letters beyond ASCII",
     std::string(kTracks) + " and dc:title = \"vierte \\\"gr\xC3\xB6\xC3\x9F" "e\\\"\"",
     {"Vierte \"Gr\xC3\xB6\xC3\x9F" "e\""}},
    {"title = in capitals without accents and a doubled quote",
     std::string(kTracks) + R"( and dc:title = "VIERTE ""GROSSE""")", {"Vierte \"Gr\xC3\xB6\xC3\x9F" "e\""}},
    {"tracks of an or-list over title, artist and album",
     std::string(kTracks) + R"( and (dc:title contains "tide" or upnp:artist = "mira sol" or upnp:album = "pixels"))",
     {"Continue", "Low Tide", "Select", "Start", "Two Voices"}},
    {"tracks and @refID exists false",
     std::string(kTracks) + R"( and dc:title contains "fo" and @refID exists false)", {"Fog Bell", "Fold"}},
    {"tracks of a composer", R"(upnp:artist[@role="composer"] = "kim dell")",
     {"Adagio", "Allegro", "Finale", "Scherzo"}},
    {"tracks by dc:creator", R"(dc:creator = "Lumen")", {"Drift", "Fade", "Glow", "Neon", "Pulse"}},
    {"tracks by an accented artist written plain", R"(upnp:artist = "ELAN VITAL")",
     {"Dritte", "Erste", "Vierte \"Gr\xC3\xB6\xC3\x9F" "e\"", "Zweite"}},
    {"tracks of an album written with its accent in lower case", "upnp:album contains \"\xC3\xA4rzte\"",
     {"Dritte", "Erste", "Vierte \"Gr\xC3\xB6\xC3\x9F" "e\"", "Zweite"}},
    {"tracks of both genres", R"(upnp:genre = "folk" and upnp:genre = "50%_OFF")", {"Snowfall", "Thaw"}},
    // Tracks: every operator.
    {"tracks not equal", std::string(kTracks) + R"( and upnp:album = "Stone Age" and dc:title != "iron")",
     {"Bronze", "Flint"}},
    {"tracks less than, by units: capitals first", R"(upnp:album = "Strings" and dc:title < "B")",
     {"Adagio", "Allegro"}},
    {"tracks at most", R"(upnp:album = "Strings" and dc:title <= "Adagio")", {"Adagio"}},
    {"tracks greater than", R"(upnp:album = "Pixels" and dc:title > "Select")", {"Start"}},
    {"tracks at least", R"(upnp:album = "Pixels" and dc:title >= "Select")", {"Select", "Start"}},
    {"tracks less than a lower-case letter", R"(upnp:album = "Pixels" and dc:title < "a")",
     {"Continue", "Select", "Start"}},
    {"tracks doesNotContain", R"(upnp:album = "--Night--" and dc:title doesNotContain "U")",
     {"Drift", "Fade", "Glow"}},
    {"tracks startsWith", R"(dc:title startsWith "s" and upnp:genre = "electronic")", {"Select", "Start"}},
    {"tracks whose composer exists", R"(upnp:artist[@role="composer"] exists true)",
     {"Adagio", "Allegro", "Dawn Song", "Finale", "Lanterns", "Low Tide", "Open Road", "Scherzo"}},
    {"tracks whose composer does not exist, boolean quoted",
     R"(upnp:artist[@role="composer"] exists "false" and upnp:genre = "Folk")",
     {"Bronze", "Flint", "Iron", "Loose Track", "Snowfall", "Thaw"}},
    {"no track matches", std::string(kTracks) + R"( and dc:title = "no such title")", {}},
    {"a property no track has", std::string(kTracks) + R"( and dc:date exists true)", {}},
    // Tracks: the grammar.
    {"tracks: a or b and c", R"(dc:title contains "fog" or upnp:artist = "lumen" and dc:title startsWith "p")",
     {"Fog Bell", "Pulse"}},
    {"tracks: parenthesised a or b, and c",
     R"((dc:title contains "fog" or upnp:artist = "lumen") and dc:title startsWith "p")", {"Pulse"}},
    {"tracks: keywords in capitals, derivedFrom and OR",
     R"(UPNP:CLASS derivedFrom "object.item.audioItem.musicTrack" AND (DC:TITLE = "glow" OR DC:TITLE = "FLINT"))",
     {"Flint", "Glow"}},
    {"tracks: every separator",
     "upnp:class\tderivedfrom\n\"object.item\"\r\nand\v(dc:title\fcontains \"ron\")", {"Bronze", "Iron"}},
    {"tracks: an operator without blanks", R"(dc:title="Neon")", {"Neon"}},
    {"tracks: a class condition that fails", R"(upnp:class != "object.item.audioItem.musicTrack" or dc:title = "Iron")",
     {"Iron"}},
    // Albums, artists and genres.
    {"albums by an artist", std::string(kAlbums) + R"( and upnp:artist = "Kim Dell")",
     {"Paper Boats", "Quiet Year", "Summer Mix '99"}},
    {"albums by an artist in other letters", std::string(kAlbums) + R"( and upnp:artist = "KIM DELL")",
     {"Paper Boats", "Quiet Year", "Summer Mix '99"}},
    {"albums of a composer", std::string(kAlbums) + R"( and upnp:artist[@role="composer"] = "Kim Dell")",
     {"Strings"}},
    {"album title contains, folded both ways", std::string(kAlbums) + R"( and dc:title contains "ARZTE")",
     {"\xC3\x84rzte Tribute"}},
    {"album title with an escaped quote", std::string(kAlbums) + R"( and dc:title = "say \"hello\"")",
     {"Say \"Hello\""}},
    {"album title with a doubled quote", std::string(kAlbums) + R"( and dc:title = "Say ""Hello""")",
     {"Say \"Hello\""}},
    {"album title starts with", std::string(kAlbums) + R"( and dc:title startsWith "st")", {"Stone Age", "Strings"}},
    {"album title ordered by units", std::string(kAlbums) + R"( and dc:title < "H")", {"--Night--", "First Light"}},
    {"an or-list over title, artist and album",
     std::string(kAlbums) + R"( and (dc:title contains "boats" or upnp:artist contains "lumen" or )"
                            R"(upnp:album = "pixels"))",
     {"--Night--", "Paper Boats", "Pixels", "Summer Mix '99"}},
    {"a or b and c",
     R"(dc:title contains "paper" or upnp:artist = "Ostro" and dc:title contains "hello" and )" + std::string(kAlbums),
     {"Paper Boats", "Say \"Hello\""}},
    {"parenthesised a or b, and c",
     R"((dc:title contains "paper" or upnp:artist = "Ostro") and dc:title contains "hello" and )" + std::string(kAlbums),
     {"Say \"Hello\""}},
    {"OR and derivedFrom in capitals",
     R"(UPNP:CLASS derivedFrom "object.container.album" AND (DC:TITLE = "pixels" OR DC:TITLE = "strings"))",
     {"Pixels", "Strings"}},
    {"and @refID exists false", std::string(kAlbums) + R"( and dc:title contains "light" and @refID exists false)",
     {"First Light"}},
    {"a property no album has", std::string(kAlbums) + R"( and dc:date exists true)", {}},
    {"artists by name", std::string(kArtists) + R"( and dc:title contains "ju")", {"Juno Barrow"}},
    {"artists by an accented name written plain", std::string(kArtists) + R"( and dc:title = "elan vital")",
     {"\xC3\x89lan Vital"}},
    {"artists by a plain name written with capitals and accent",
     std::string(kArtists) + "and dc:title = \"\xC3\x89LAN VITAL\"", {"\xC3\x89lan Vital"}},
    {"genres containing", std::string(kGenres) + R"( and dc:title contains "o")",
     {"50%_off", "Electronic", "Folk", "Pop", "Rock 'n' Roll"}},
    {"genres not containing", std::string(kGenres) + R"( and dc:title doesNotContain "o")", {"Ambient", "Classical"}},
};

// GoogleTest builds a new fixture for each parameter, so a case has its own library and, through
// MakeDb, an object that has answered no search yet, as SearchOnce needs.
class SearchActionTable : public SearchAction, public testing::WithParamInterface<SearchCase> {};

TEST_P(SearchActionTable, ListsWhatTheCriteriaSelect)
{
    const SearchCase& c = GetParam();
    const auto db = MakeDb();

    const SearchAnswer found = SearchOnce(*db, "0", c.criteria);

    EXPECT_EQ(found.answer.result, 0);
    // This one has to end the test: without a result container the names are empty, and a case
    // that expects no match would pass the next comparison for the wrong reason.
    ASSERT_GE(found.resultContainer, 0);
    EXPECT_EQ(found.names, c.listed);
    // The request asks for everything from place 0, so total and returned both equal the number of
    // names; with a window they would differ.
    EXPECT_EQ(found.answer.total, c.listed.size());
    EXPECT_EQ(found.answer.returned, c.listed.size());
    // A search without a match may give an empty didl, which is no document to check against the
    // schema.
    if (!found.answer.didl.empty())
        browsetest::ExpectSchemaValid({found.answer.didl});
}

INSTANTIATE_TEST_SUITE_P(Fixture, SearchActionTable, testing::ValuesIn(kSearchCases),
                         [](const testing::TestParamInfo<SearchCase>& info) {
                             return searchtest::TestName(info.param.name);
                         });

// The class asked for decides the kind of the result container, and criteria without a class
// condition count as a track search. A new object is made for each case because ResultContainer
// looks at the first search container under the root, which would otherwise be that of an earlier
// case.
TEST_F(SearchAction, TheResultContainersArePlacedByKind)
{
    struct Case {
        const char* criteria;
        const char16_t* name;
        const char16_t* path;
    } const cases[] = {
        {R"(upnp:class derivedfrom "object.item.audioItem" and dc:title contains "x")", u"Title",
         u"0\\UNIQUE-SEARCH\\Title"},
        {R"(upnp:artist contains "x")", u"Title", u"0\\UNIQUE-SEARCH\\Title"},
        {kAlbums, u"Album", u"0\\UNIQUE-SEARCH\\Album"},
        {kArtists, u"Artist", u"0\\UNIQUE-SEARCH\\Artist / Album"},
        {kGenres, u"Genre", u"0\\UNIQUE-SEARCH\\Genre"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.criteria);
        const auto db = MakeDb();

        const Answer answer = Search(*db, "0", c.criteria);

        EXPECT_EQ(answer.result, 0);
        const int32_t result = ResultContainer(*db, db->RootContainer);
        ASSERT_GE(result, 0);
        const STReturnedContainer& kind = db->GetContainer(result);
        // Name and path are compared separately because they can differ: the artist container is
        // named Artist, but its path ends in "Artist / Album".
        EXPECT_EQ(std::u16string(kind.Name.View()), c.name);
        EXPECT_EQ(std::u16string(kind.ContainerLong.View()), c.path);
        // The chain from the top is the searched container, the UniqueSEARCH- container, then the
        // kind.
        const STReturnedContainer& search = db->GetContainer(kind.ParentIndex);
        EXPECT_TRUE(search.Name.StartsWith(u"UniqueSEARCH-"));
        EXPECT_EQ(search.ParentIndex, db->RootContainer);
        // The parsed criteria are held in the object and not in the call, so if they stayed, a
        // later listing on the same object would still see them.
        EXPECT_FALSE(db->SearchConditions.Conditions.HasTokens()) << "the conditions end with the request";
        EXPECT_EQ(db->SearchConditions.SearchClass, SearchRequest::kNoSearchClass);
    }
}

// The criteria say nothing of the genre, so the container searched is all that can narrow the
// answer. The genre is walked to again in the second object, so the id used is one that this
// object has given out.
TEST_F(SearchAction, ASearchUnderAGenreStaysInsideIt)
{
    const auto db = MakeDb();
    const std::string folk = Walk(*db, "0", {u"Genre", u"Folk"});
    ASSERT_FALSE(folk.empty());

    const SearchAnswer albums = SearchOnce(*db, folk, kAlbums);

    EXPECT_EQ(albums.answer.result, 0);
    EXPECT_EQ(albums.names, (std::vector<std::string>{"First Light", "Quiet Year", "Singles", "Stone Age"}));
    EXPECT_EQ(albums.answer.total, 4u);

    // The first object now holds the containers of the album search, and SearchOnce expects one
    // that has answered no search under the container.
    const auto again = MakeDb();
    const std::string folkAgain = Walk(*again, "0", {u"Genre", u"Folk"});
    const SearchAnswer tracks = SearchOnce(*again, folkAgain, std::string(kTracks) + R"( and dc:title contains "o")");

    EXPECT_EQ(tracks.answer.result, 0);
    // Neon and Glow are tracks of the library and hold an o too, so their absence shows that the
    // genre limits the track search.
    EXPECT_EQ(tracks.names, (std::vector<std::string>{"Bronze", "Dawn Song", "Iron", "Loose Track", "Low Tide",
                                                      "Open Road", "Snowfall"}));
    EXPECT_EQ(tracks.answer.total, 7u);
}

// Malformed criteria fail the request with nothing listed; the object lives
// on and answers the next Search.
TEST_F(SearchAction, MalformedCriteriaAnswerInvalidAndTheNextSearchAnswers)
{
    // The entries cover parentheses that do not pair, a missing value or operator, an open quote,
    // a value without quotes and a trailing and. The derivedfrom entry has a sound shape, but the
    // operator is refused on dc:title although upnp:class takes it.
    const char* const malformed[] = {
        R"((dc:title = "x")",
        R"(dc:title = "x"))",
        R"(dc:title =)",
        R"(dc:title "x")",
        R"(dc:title = "x)",
        R"(dc:title = x)",
        R"(dc:title = "x" and)",
        R"(dc:title derivedfrom "object.item")",
        "",
    };
    // One object takes all the entries in turn, so anything a refused request left behind would
    // reach the valid search after it.
    const auto db = MakeDb();
    for (const char* criteria : malformed) {
        SCOPED_TRACE(criteria);

        const Answer refused = Search(*db, "0", criteria);

        EXPECT_EQ(refused.result, kSearchInvalidCriteria);
        EXPECT_EQ(refused.didl, "");
        EXPECT_EQ(refused.returned, 0u);
        EXPECT_EQ(refused.total, 0u);
        EXPECT_FALSE(db->SearchConditions.Conditions.HasTokens());
        // One genre is called Folk and equality ignores case, so a working search has a total of
        // 1.
        const Answer next = Search(*db, "0", std::string(kGenres) + R"( and dc:title = "folk")");
        EXPECT_EQ(next.result, 0);
        EXPECT_EQ(next.total, 1u);
    }
    // The valid search is the same in each round and finds its own container again, so it accounts
    // for the 1.
    EXPECT_EQ(SearchContainers(*db).size(), 1u) << "refused criteria register no container";
}

TEST_F(SearchAction, AnUnknownContainerAnswersNoSuchContainer)
{
    const auto db = MakeDb();
    // The criteria are valid, so the refusal can come from the id alone. Genre is the name of a
    // container and not its id, and d12 begins like an item id but has no parent part.
    for (const char* id : {"co0123456789ABCDEF", "co", "Genre", "d12", "-1", ""}) {
        SCOPED_TRACE(id);

        const Answer answer = Search(*db, id, kAlbums);

        EXPECT_EQ(answer.result, kSearchNoSuchContainer);
        EXPECT_EQ(answer.total, 0u);
        EXPECT_EQ(answer.didl, "");
    }
    EXPECT_TRUE(SearchContainers(*db).empty());
}

// Well-formed criteria that ask for no listed class answer 0 with nothing in the answer, unlike
// malformed ones. The or of two classes is empty too, although its first half alone selects
// tracks. A search for a listed class registers a container even without a match; none of these
// does.
TEST_F(SearchAction, EmptyAnswersWithoutAListedClass)
{
    const auto db = MakeDb();
    struct Case {
        const char* containerId;
        const char* criteria;
    } const cases[] = {
        {"13", kAlbums},
        {"0", R"(upnp:class derivedfrom "object.item.videoItem")"},
        {"0", R"(upnp:class derivedfrom "object.item.audioItem" or upnp:class = "object.container.playlistContainer")"},
        {"0", R"(upnp:class = "object.container.storageFolder" and dc:title contains "a")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.criteria);

        const Answer answer = Search(*db, c.containerId, c.criteria);

        EXPECT_EQ(answer.result, 0);
        EXPECT_EQ(answer.total, 0u);
        EXPECT_EQ(answer.didl, "");
    }
    EXPECT_TRUE(SearchContainers(*db).empty());
}

TEST_F(SearchAction, ABlockedPlayerIsRefused)
{
    WriteList("BlockedControlPoints.txt", {u"10.0.0.7"});
    const auto db = MakeDb();

    // The address in the context is the one on the list. The two zeros before it are the defaults,
    // written out to reach that argument.
    const Answer answer = Search(*db, "0", kAlbums, 0, 0, Context("Blocked/1.0", "10.0.0.7"));

    EXPECT_EQ(answer.result, -1);
    EXPECT_EQ(answer.didl, "");
    EXPECT_TRUE(SearchContainers(*db).empty());
}

// The order of the steps carries the test: the Browse and its kept listing come first, then one
// search and a record of what it registered, and the second search and second Browse are measured
// against those.
TEST_F(SearchAction, ARepeatedSearchFindsItsContainersAndLeavesTheBrowseCacheAlone)
{
    const auto db = MakeDb();
    const std::string genres = Walk(*db, "0", {u"Genre"});
    const Answer browsed = Browse(*db, genres);
    // The address is held and not a copy. Finding the same address at the end shows that the
    // record stayed in place, while equal content could also come from a listing made anew.
    const BrowseResult* kept = &Kept(*db, genres);
    const size_t keptCount = db->DidlCache.CurrentList->Records.size();
    const std::string criteria = std::string(kAlbums) + R"( and upnp:genre = "folk")";

    const Answer first = Search(*db, "0", criteria);
    const int32_t result = ResultContainer(*db, db->RootContainer);
    const std::vector<int32_t> listed = RegisteredUnder(*db, result);
    const int64_t registered = db->GetRegisteredContainerCount();
    // The same criteria with another window: one item from place 2 of the four. This changes
    // returned but not total, and it must not lead to another search container.
    const Answer second = Search(*db, "0", criteria, 2, 1);
    const Answer again = Browse(*db, genres);

    EXPECT_EQ(first.total, 4u);
    EXPECT_EQ(second.total, 4u);
    EXPECT_EQ(second.returned, 1u);
    EXPECT_EQ(ResultContainer(*db, db->RootContainer), result);
    EXPECT_EQ(RegisteredUnder(*db, result), listed);
    EXPECT_EQ(db->GetRegisteredContainerCount(), registered) << "the second search registered nothing new";
    EXPECT_EQ(IdOf(*db, result), IdOf(*db, ResultContainer(*db, db->RootContainer)));
    EXPECT_EQ(again.didl, browsed.didl);
    EXPECT_EQ(again.total, browsed.total);
    EXPECT_EQ(db->DidlCache.CurrentList->Records.size(), keptCount) << "no search answer is kept";
    EXPECT_EQ(&Kept(*db, genres), kept) << "the Browse was answered from its kept listing";
}

// A window of a track search: the items at those places of the whole answer,
// with every match counted.
TEST_F(SearchAction, ATrackSearchIsPagedLikeABrowse)
{
    const auto db = MakeDb();
    const char* criteria = R"(upnp:artist contains "KIM")";
    const Answer whole = Search(*db, "0", criteria);

    // Places count from 0, so start 2 and count 3 take places 2, 3 and 4. Of Cold Drink, Crease,
    // Fold, Paper Boats, Snowfall, Thaw and Two Voices, these are Fold, Paper Boats and Snowfall.
    const Answer window = Search(*db, "0", criteria, 2, 3);

    EXPECT_EQ(window.result, 0);
    EXPECT_EQ(window.total, 7u);
    EXPECT_EQ(window.returned, 3u);
    const std::vector<std::string> titles = browsetest::ItemTitles(whole.didl);
    // Ends the test on a shorter list, because begin() + 5 below would then point past its end.
    ASSERT_EQ(titles.size(), 7u);
    EXPECT_EQ(browsetest::ItemTitles(window.didl), std::vector<std::string>(titles.begin() + 2, titles.begin() + 5));
    EXPECT_TRUE(std::is_sorted(titles.begin(), titles.end())) << "tracks are listed by title";
}

// The titles a track search tests are those of the library generation: a
// song added by a later scan is found once the scan has ended.
TEST_F(SearchAction, ATrackSearchFindsWhatTheNextScanAdded)
{
    const auto db = MakeDb();
    const char* byArtist = R"(upnp:artist = "elan vital")";
    const char* byTitle = R"(dc:title contains "FUNFTE")";
    const Answer before = Search(*db, "0", byArtist);
    // Searching by title before the song exists lets the object keep the titles of the old
    // generation. Without this step, the last search could pass even if kept titles were never
    // renewed.
    ASSERT_EQ(Search(*db, "0", byTitle).total, 0u);

    AddFixtureSong(u"\u00C4rzte Tribute", u"F\u00FCnfte");

    // The artist search repeats criteria the object has already answered, so it also shows that
    // the containers from that search do not hide the new track.
    const Answer after = Search(*db, "0", byArtist);
    const Answer found = Search(*db, "0", byTitle);
    EXPECT_EQ(before.total, 4u);
    EXPECT_EQ(after.total, 5u);
    EXPECT_EQ(browsetest::ItemTitles(found.didl), std::vector<std::string>{"F\xC3\xBCnfte"});
}

// When the titles of the generation cannot be kept (the library is a scan
// ahead of the sort tables), a track search reads every row instead: it
// lists what a search over kept titles lists, in the same order.
TEST_F(SearchAction, WithoutKeptTitlesATrackSearchReadsTheRows)
{
    const auto db = MakeDb();
    // The test calls the steps beneath a Search directly and works on the object's members, so it
    // holds BrowseMutex itself until the end.
    std::lock_guard lock(BrowseMutex);
    // Must come before the song is added: the sort tables then belong to the generation without
    // it, and the library moves ahead of them.
    ASSERT_TRUE(db->OpenMainDB(true));
    AddFixtureSong(u"Stone Age", u"Copper Row");
    // Fills SearchConditions, which the listings below read; they are not handed the criteria in
    // any other way.
    ASSERT_EQ(ParseSearchCriteria(db->SearchConditions, R"(dc:title contains "o" or upnp:artist = "kim dell")"),
              SearchCriteriaOutcome::Listed);
    // Registers a container with the name and path that a track search gives its result, here
    // directly under the root, so that ListContainerTracks has one to list.
    const int32_t titles = static_cast<int32_t>(db->ContainerAddToCache({
        .parent = db->RootContainer, .name = u"Title", .path = u"0\\UNIQUE-SEARCH\\Title"}));
    const auto listed = [&db, titles] {
        // Each call starts from an empty result, so the second listing owes nothing to the first.
        BrowseResult result;
        ListContainerTracks(*db, titles, result, ControlPointProfile());
        std::vector<std::string> listing;
        for (const auto& entry : browsetest::EntriesInOrder(*db, result))
            listing.push_back(entry->Title.ToUtf8());
        return listing;
    };

    // Has to run before the database is opened again, while the sort tables are still a generation
    // behind.
    const std::vector<std::string> read = listed();
    EXPECT_EQ(db->SearchTitles->Generation, -1) << "no titles kept for the old sort tables";
    // Opening again brings the sort tables up to the library, so the next listing can keep its
    // titles.
    ASSERT_TRUE(db->OpenMainDB(true));
    const std::vector<std::string> kept = listed();
    EXPECT_EQ(db->SearchTitles->Generation, db->SortTables.Generation);

    EXPECT_EQ(read, kept);
    // A track is listed once even when it meets both halves of the or: Two Voices has an o in its
    // title as well.
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "Copper Row"), 1);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "Two Voices"), 1) << "by its artist";
    // No request surrounds these calls to end the conditions, so the test clears them itself.
    db->SearchConditions.Conditions.Clear();
}

// Distinct criteria share one of 16 search containers per searched container,
// so neither the registry nor the cache database's ContainerIDs grow with
// what players send.
TEST_F(SearchAction, ThousandDistinctCriteriaAddAtMostSixteenSearchContainers)
{
    const auto db = MakeDb();
    // Takes BrowseMutex on its own, so it must be called while the test does not hold it, as here
    // between searches.
    const auto storedIds = [&db] {
        std::lock_guard lock(BrowseMutex);
        XSqlStatement count;
        EXPECT_TRUE(XSqlStatement::Prepare(count, u"SELECT COUNT(*) FROM ContainerIDs;", db->CacheDB));
        EXPECT_TRUE(count.Step());
        return count.ColumnInt64(0);
    };
    (void)Search(*db, "0", R"(dc:title contains "word0")");
    // This count already includes what the first search stored, which is why the limit at the end
    // adds 15 and not 16.
    const int64_t idsAfterOne = storedIds();

    // The raw string leaves the quote of the value open and the last piece closes it, so 7 gives
    // dc:title contains "word7". With word0 above, this makes 1000 different criteria.
    for (int i = 1; i < 1000; ++i)
        (void)Search(*db, "0", R"(dc:title contains "word)" + std::to_string(i) + "\"");

    const std::vector<int32_t> searches = SearchContainers(*db);
    EXPECT_LE(searches.size(), 16u);
    EXPECT_GT(searches.size(), 1u) << "criteria spread over the slots";
    std::set<std::u16string> names;
    for (int32_t search : searches)
        names.insert(std::u16string(db->GetContainer(search).Name.View()));
    // Two search containers with one name would shrink the set, so equal sizes show that a slot is
    // registered once and found again by later criteria.
    EXPECT_EQ(names.size(), searches.size());
    // With all 16 slots in use, 15 are new since the first count, and each may add one row at
    // most. An id stored for every search would go far beyond that.
    EXPECT_LE(storedIds(), idsAfterOne + 15);
}

} // namespace
