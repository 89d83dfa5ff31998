// The answers of a big flat container ("[All Titles]") and of a Search over
// the whole library, against a reference built here from the listing rules:
// every track of the library once, its title decorated with its first artist
// ("Title  [Artist]", nothing for a track without one) unless the player's
// profile turns that off, in natural order of the shown title (ties in the
// order the tracks were written); a Search shows plain titles. The library
// is written at test time through the scanner's track writer, big enough
// that its listing is more than a thousand entries.

#include "BrowseTestSupport.h"
#include "ScannerWrites.h"
#include "foundation/core/XStrList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using browsetest::Answer;
using browsetest::BrowseTest;
using browsetest::ChildText;
using browsetest::ItemElements;
using browsetest::ItemTitles;
using browsetest::ScannedTrack;

namespace {

constexpr int kTracks = 1203;

// Words the titles are made of: natural order (digits by value, accents
// folded, case ignored) has something to do with each.
const char16_t* const kWords[] = {u"Track",  u"track", u"Élan",   u"Elan", u"Apple", u"apple", u"Zebra",
                                  u"Über",   u"Uber",  u"Night",  u"The Sky", u"Σκιά", u"Ночь", u"007"};

// One track of the generated library, as written and as the rules read it.
struct RefTrack {
    std::u16string path;
    std::u16string title;
    std::vector<std::u16string> artists; // empty: none, and nothing after the title
};

RefTrack MakeTrack(int i, int batch)
{
    RefTrack track;
    track.path = u"/music/ref/" + std::u16string(XStr::Formatted(u"%d-%05d", batch, i).View()) + u".flac";
    const size_t words = std::size(kWords);
    track.title = std::u16string(kWords[static_cast<size_t>(i) % words]) + u" " +
                  std::u16string(XStr::FromInt64(i / static_cast<int>(words)).View());
    if (i % 97 == 5)
        track.title = u"Same Title"; // equal shown titles, several artists
    if (i % 7 != 3)
        track.artists.push_back(u"Artist " + std::u16string(1, static_cast<char16_t>(u'A' + i % 23)));
    if (i % 5 == 1)
        track.artists.push_back(u"Second " + std::u16string(1, static_cast<char16_t>(u'a' + i % 11)));
    return track;
}

std::vector<ScannedTrack> ToScanned(const std::vector<RefTrack>& tracks)
{
    std::vector<ScannedTrack> scanned;
    for (size_t i = 0; i < tracks.size(); ++i) {
        ScannedTrack& track = scanned.emplace_back();
        track.path = tracks[i].path;
        track.tags = {{u"title", tracks[i].title}, {u"album", u"Reference Album " + tracks[i].title.substr(0, 1)},
                      {u"track", std::u16string(XStr::FromInt64(static_cast<int64_t>(i % 20) + 1).View())}};
        for (const std::u16string& artist : tracks[i].artists)
            track.tags.emplace_back(u"artist", artist);
        track.fileCreateTime = static_cast<int64_t>(i);
    }
    return scanned;
}

std::string Utf8(const std::u16string& text)
{
    return XStr(std::u16string_view(text)).ToUtf8();
}

// The shown titles of the listing, in order, by the rules.
std::vector<std::string> Reference(const std::vector<RefTrack>& tracks, bool endArtist)
{
    std::vector<std::u16string> shown;
    for (const RefTrack& track : tracks) {
        std::u16string title = track.title;
        if (endArtist && !track.artists.empty())
            title += u"  [" + track.artists[0] + u"]";
        shown.push_back(title);
    }
    std::vector<size_t> order(shown.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return CompareNatural(shown[a].c_str(), shown[b].c_str()) < 0; });
    std::vector<std::string> titles;
    for (size_t position : order)
        titles.push_back(Utf8(shown[position]));
    return titles;
}

// The window of the reference a request asks for.
std::vector<std::string> Window(const std::vector<std::string>& all, uint32_t start, uint32_t count)
{
    if (start >= all.size())
        return {};
    const size_t end = count == 0 ? all.size() : std::min(all.size(), static_cast<size_t>(start) + count);
    return {all.begin() + start, all.begin() + static_cast<std::ptrdiff_t>(end)};
}

// What of an item does not depend on how its resources are described: id,
// parent, title, class, artist, album, track number.
std::string ItemLines(std::string_view didl)
{
    std::ostringstream out;
    for (const DidlXmlElement& item : ItemElements(didl)) {
        const std::string* id = item.FindAttribute("id");
        const std::string* parent = item.FindAttribute("parentID");
        out << (id ? *id : "(no id)") << " | " << (parent ? *parent : "(no parent)") << " | "
            << ChildText(item, "dc", "title") << " | " << ChildText(item, "upnp", "class") << " | "
            << ChildText(item, "upnp", "artist") << " | " << ChildText(item, "upnp", "album") << " | "
            << ChildText(item, "upnp", "originalTrackNumber") << "\n";
    }
    return out.str();
}

struct Request {
    uint32_t start;
    uint32_t count;
    const char* filter;
};

// The table of requests each listing is checked with, in this order: the
// first page, pages further on, the last (short) page, past the end, all
// children at once, and other Filters (each a listing of its own).
const Request kRequests[] = {
    {0, 50, "*"},     {600, 50, "*"},    {0, 50, "*"},    {1200, 50, "*"},   {1203, 10, "*"},
    {5000, 10, "*"},  {0, 0, "*"},       {17, 1, "*"},    {0, 25, "dc:title"}, {1190, 25, "dc:title"},
    {0, 30, ""},      {31, 30, ""},      {0, 50, "*"},
};

class ListingReference : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        for (int i = 0; i < kTracks; ++i)
            tracks_.push_back(MakeTrack(i, 0));
        ASSERT_TRUE(browsetest::WriteTracksAsTheScannerDoes(BROWSE_TEST_SCANNER, ToScanned(tracks_)));
        WriteDefaultBrowseTree();
        // The first player shows no artist after its titles; any other the
        // default.
        WriteList("OverrideSettings.txt", {u"=TestPlayer", u"[NoTundoTrackWantEndArtist]"});
    }

    static BrowseRequestContext Other() { return Context("OtherPlayer/2.0", "127.0.0.2"); }

    static void ExpectAnswers(clsDBInterface& db, const std::string& id, const BrowseRequestContext& context,
                       const std::vector<std::string>& reference)
    {
        for (const Request& request : kRequests) {
            SCOPED_TRACE(testing::Message() << "start " << request.start << " count " << request.count << " filter \""
                                            << request.filter << "\"");
            const Answer answer = Browse(db, id, request.start, request.count, context, request.filter);
            ASSERT_EQ(0, answer.result);
            const std::vector<std::string> expected = Window(reference, request.start, request.count);
            EXPECT_EQ(reference.size(), answer.total);
            EXPECT_EQ(expected.size(), answer.returned);
            EXPECT_EQ(expected, ItemTitles(answer.didl));
        }
    }

    std::vector<RefTrack> tracks_;
};

TEST_F(ListingReference, EveryWindowOfAllTitlesIsTheReferenceForTwoProfiles)
{
    const auto db = MakeDb();
    const std::string titles = Walk(*db, "0", {u"Title", u"[All Titles]"});
    ASSERT_FALSE(titles.empty());

    // Interleaved: the two players' listings of one container are kept
    // side by side.
    ExpectAnswers(*db, titles, Context(), Reference(tracks_, false));
    ExpectAnswers(*db, titles, Other(), Reference(tracks_, true));
    ExpectAnswers(*db, titles, Context(), Reference(tracks_, false));

    // The items themselves, as they were answered before listings were
    // kept compact (resources left out: their description is the item
    // builder's business).
    std::string pages;
    for (const Request& request : {Request{0, 8, "*"}, Request{700, 8, "*"}, Request{1199, 8, "dc:title"}}) {
        const Answer answer = Browse(*db, titles, request.start, request.count, Other(), request.filter);
        pages += ItemLines(answer.didl) + "--\n";
    }
    browsetest::ExpectGolden("all-titles-reference", pages);
}

TEST_F(ListingReference, PagesAfterALibraryChangeComeFromTheNewLibrary)
{
    const auto db = MakeDb();
    const std::string titles = Walk(*db, "0", {u"Title", u"[All Titles]"});
    ASSERT_FALSE(titles.empty());
    const Answer first = Browse(*db, titles, 0, 50, Other());
    ASSERT_EQ(Window(Reference(tracks_, true), 0, 50), ItemTitles(first.didl));

    // New tracks written meanwhile, sorting among the old ones.
    std::vector<RefTrack> added;
    for (int i = 0; i < 40; ++i)
        added.push_back(MakeTrack(i * 31, 1));
    ASSERT_TRUE(browsetest::WriteTracksAsTheScannerDoes(BROWSE_TEST_SCANNER, ToScanned(added)));
    std::vector<RefTrack> all = tracks_;
    all.insert(all.end(), added.begin(), added.end());
    const std::vector<std::string> reference = Reference(all, true);

    for (const Request& request : {Request{600, 50, "*"}, Request{0, 50, "*"}, Request{1230, 50, "*"}}) {
        const Answer page = Browse(*db, titles, request.start, request.count, Other());
        EXPECT_EQ(static_cast<uint32_t>(all.size()), page.total);
        EXPECT_EQ(Window(reference, request.start, request.count), ItemTitles(page.didl));
        EXPECT_GT(page.updateId, first.updateId);
    }
}

// Pages of one listing are read and written by several request threads at
// once (the tracks of a page are read without the browse lock): every answer
// is still its window of the reference, for both players.
TEST_F(ListingReference, PagesAnsweredOnSeveralThreadsAtOnceAreTheReference)
{
    const auto db = MakeDb();
    const std::string titles = Walk(*db, "0", {u"Title", u"[All Titles]"});
    ASSERT_FALSE(titles.empty());
    const std::vector<std::string> plain = Reference(tracks_, false);
    const std::vector<std::string> withArtist = Reference(tracks_, true);

    constexpr int kThreads = 6;
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const bool other = t % 2 == 1;
            const std::vector<std::string>& reference = other ? withArtist : plain;
            for (uint32_t start = static_cast<uint32_t>(t) * 7; start < kTracks + 20; start += 97) {
                const Answer answer = Browse(*db, titles, start, 40, other ? Other() : Context());
                if (answer.result != 0 || answer.total != reference.size() ||
                    ItemTitles(answer.didl) != Window(reference, start, 40))
                    failures[static_cast<size_t>(t)].push_back("start " + std::to_string(start));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(std::vector<std::string>{}, failures[static_cast<size_t>(t)]) << "thread " << t;
}

// A track whose row goes after the listing was made, before the library's
// generation changes (a scan still writing): a page that holds it skips it
// and is filled from the next tracks, as many as asked for, and counts the
// listing without it.
TEST_F(ListingReference, ATrackGoneSinceTheListingIsSkippedAndThePageFilledFromTheNext)
{
    const auto db = MakeDb();
    const std::string titles = Walk(*db, "0", {u"Title", u"[All Titles]"});
    ASSERT_FALSE(titles.empty());
    const std::vector<std::string> reference = Reference(tracks_, false);
    ASSERT_EQ(Window(reference, 0, 50), ItemTitles(Browse(*db, titles, 0, 50).didl));

    constexpr uint32_t kGone = 604;
    const std::string goneTitle = reference[kGone];
    ASSERT_EQ(1, std::count(reference.begin(), reference.end(), goneTitle)) << "a title only one track has";
    {
        XSqlDatabase media;
        ASSERT_EQ(0, OpenDatabase(media, PathText(Instance() / "FerndexMainDBv8.bin"), 1000));
        XSqlStatement remove;
        ASSERT_TRUE(XSqlStatement::Prepare(remove, XStr(u"DELETE FROM QuarnTable WHERE title = ?;"), media));
        ASSERT_TRUE(remove.BindText(XStr(goneTitle.c_str(), true)));
        ASSERT_TRUE(remove.Step() || remove.IsDone());
    }

    const Answer page = Browse(*db, titles, 600, 10);
    std::vector<std::string> expected = Window(reference, 600, 11);
    expected.erase(expected.begin() + (kGone - 600));
    EXPECT_EQ(static_cast<uint32_t>(reference.size() - 1), page.total) << "the listing's count without it";
    EXPECT_EQ(10u, page.returned);
    EXPECT_EQ(expected, ItemTitles(page.didl));
}

TEST_F(ListingReference, AWholeLibrarySearchAndItsResultContainerListEveryTrack)
{
    const auto db = MakeDb();
    // Plain titles, natural order.
    const std::vector<std::string> reference = Reference(tracks_, false);
    const char* const criteria[] = {"upnp:class derivedfrom \"object.item.audioItem\"",
                                    "upnp:class derivedfrom \"object.item.audioItem\" and dc:title contains \"pp\""};
    std::vector<std::string> matching;
    for (const std::string& title : reference) {
        if (title.find("pp") != std::string::npos)
            matching.push_back(title);
    }
    std::string resultContainer;
    for (int round = 0; round < 2; ++round) {
        for (const char* criterion : criteria) {
            SCOPED_TRACE(criterion);
            const std::vector<std::string>& expected = criterion == criteria[0] ? reference : matching;
            for (const Request& request : {Request{0, 50, "*"}, Request{500, 50, "*"}, Request{0, 0, "*"}}) {
                Answer answer;
                answer.result = db->OnSearch(answer.didl, request.filter, "0", criterion, request.start,
                                             request.count, answer.returned, answer.total, Other(), answer.updateId);
                ASSERT_EQ(0, answer.result);
                EXPECT_EQ(expected.size(), answer.total);
                EXPECT_EQ(Window(expected, request.start, request.count), ItemTitles(answer.didl));
                const std::vector<DidlXmlElement> items = ItemElements(answer.didl);
                if (!items.empty() && items.front().FindAttribute("parentID"))
                    resultContainer = *items.front().FindAttribute("parentID");
            }
        }
    }

    // The result container browsed: every track the searched container
    // holds, its titles shown as a Browse shows them below a search.
    ASSERT_FALSE(resultContainer.empty());
    for (const Request& request : {Request{0, 50, "*"}, Request{1150, 100, "*"}}) {
        const Answer answer = Browse(*db, resultContainer, request.start, request.count, Other());
        ASSERT_EQ(0, answer.result);
        EXPECT_EQ(reference.size(), answer.total);
        EXPECT_EQ(Window(reference, request.start, request.count), ItemTitles(answer.didl));
    }
}

} // namespace
