// The user's own stations from "UserRadioLinks.txt": one item per usable
// line, in file order, each on a FixedURLs row keyed by its URL.

#include "RadioTestSupport.h"
#include "server/browse/NodeBuilders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using radiotest::RadioTest;

namespace {

class UserRadioLinks : public RadioTest {};

// Twelve lines go in and seven items come out. The line with a leading space, the one starting
// with "#", the empty one and the ftp and file addresses are left out, and the rest keep their
// order.
TEST_F(UserRadioLinks, EveryUsableLineIsAStationInFileOrder)
{
    // Fields are URL, name and format. A missing name falls back to the URL and a missing format
    // to ".mp3", while "aac" and ".aac" both end as ".aac". The line with tabs is split at the
    // tabs, so the bar in "Name | with bar" stays part of the name. What follows the third field
    // is ignored. An upper-case HTTP scheme is accepted and the URL keeps its spelling.
    WriteList("UserRadioLinks.txt", {
                                        u"http://radio.example.org/alone",
                                        u"http://radio.example.org/aac|Aac Station|aac",
                                        u"https://radio.example.org/dot|Dot Station|.aac",
                                        u"http://radio.example.org/tabs\tName | with bar\togg",
                                        u" http://radio.example.org/space|Leading Space",
                                        u"# http://radio.example.org/comment|Comment",
                                        u"",
                                        u"HTTP://RADIO.EXAMPLE.ORG/UPPER|Upper",
                                        u"ftp://radio.example.org/f|Ftp",
                                        u"file:///etc/passwd|File",
                                        u"http://127.0.0.1:8000/mine|My Own Server|flac",
                                        u"http://radio.example.org/extra|Extra|mp3|more|fields",
                                    });
    auto db = MakeRadioDb();

    const auto listing = ListChildren(*db, Walk(*db, "0", {u"User Radio Stations"}));

    EXPECT_EQ((std::vector<std::string>{
                  "3 http://radio.example.org/alone | .mp3 | http://radio.example.org/alone |  | 0",
                  "3 Aac Station | .aac | http://radio.example.org/aac |  | 0",
                  "3 Dot Station | .aac | https://radio.example.org/dot |  | 0",
                  "3 Name | with bar | .ogg | http://radio.example.org/tabs |  | 0",
                  "3 Upper | .mp3 | HTTP://RADIO.EXAMPLE.ORG/UPPER |  | 0",
                  "3 My Own Server | .flac | http://127.0.0.1:8000/mine |  | 0",
                  "3 Extra | .mp3 | http://radio.example.org/extra |  | 0",
              }),
              Items(*db, *listing));
}

// The URL alone decides the row, so both entries carry the same item id while the listing still
// has two of them.
TEST_F(UserRadioLinks, OneUrlTwiceSharesARowWithTheLaterFields)
{
    WriteList("UserRadioLinks.txt", {u"http://radio.example.org/x|First|aac", u"http://radio.example.org/x|Second|ogg"});
    auto db = MakeRadioDb();

    const auto listing = ListChildren(*db, Walk(*db, "0", {u"User Radio Stations"}));

    // An ASSERT, because the lines below index the first two entries and must not run on a shorter
    // listing.
    ASSERT_EQ(2u, listing->Order.size());
    EXPECT_EQ(listing->Entries[0]->ItemId, listing->Entries[1]->ItemId);
    // Loading through the first entry's id still gives "Second" and ".ogg": the later line has
    // overwritten the fields of the shared row.
    const FixedURLRecord row = db->LoadFixedURL(listing->Entries[0]->ItemId);
    EXPECT_EQ("Second", row.ShownText.ToUtf8());
    EXPECT_EQ(".ogg", row.RadioAudioFormat.ToUtf8());
}

TEST_F(UserRadioLinks, NoFileShowsNothing)
{
    auto db = MakeRadioDb();

    const auto listing = ListChildren(*db, Walk(*db, "0", {u"User Radio Stations"}));

    EXPECT_TRUE(listing->Order.empty());
    EXPECT_TRUE(listing->Containers.empty());
}

} // namespace

namespace {

// The stream of a station decides from this whether its address is dialled as
// the user wrote it (this machine included) or checked like outside text.
TEST_F(UserRadioLinks, AStationIsTheUsersOwnOnlyWhenItsUrlIsListedAsWritten)
{
    // The list mixes a bar line, a tab line, a comment, an upper-case URL and an address with a
    // scheme that is not accepted, so the lookup has to apply the same line rules as the listing.
    WriteList("UserRadioLinks.txt", {
                                        u"http://127.0.0.1:8000/mine|My Own Server|flac",
                                        u"http://radio.example.org/tabs\tTabs\togg",
                                        u"# http://192.168.1.5/commented|Commented",
                                        u"HTTP://RADIO.EXAMPLE.ORG/UPPER|Upper",
                                        u"file:///etc/passwd|File",
                                    });
    // The comparison is exact on the URL field: the lower-case spelling of the UPPER address is
    // not listed, nor is another path on the same host and port, nor a whole line with its name
    // and format. Commented and file addresses stay unlisted although their text stands in the
    // file.
    struct Case {
        const char16_t* url;
        bool listed;
    } const cases[] = {
        {u"http://127.0.0.1:8000/mine", true},
        {u"http://radio.example.org/tabs", true},
        {u"HTTP://RADIO.EXAMPLE.ORG/UPPER", true},
        {u"http://radio.example.org/upper", false},
        {u"http://192.168.1.5/commented", false},
        {u"file:///etc/passwd", false},
        {u"http://127.0.0.1:8000/mine|My Own Server|flac", false},
        {u"http://127.0.0.1:8000/other", false},
        {u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.url).ToUtf8());
        EXPECT_EQ(c.listed, IsUserRadioLink(XStr(c.url)));
    }
}

} // namespace
