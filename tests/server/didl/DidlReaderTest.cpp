/*
 * Tests the DIDL-Lite reader in two ways: on text that the writer makes from the shared test
 * objects, and on hand-written documents with odd, missing or wrong parts. Document text goes
 * through ParseDidlXml into a tree, FirstObject takes the first child of its root, and FromDidl
 * fills an item or container from that element and returns a result code. Several targets hold
 * stale or opposite values beforehand, so a check passes only if FromDidl sets or resets the
 * field. ParseDidlDuration is tested by itself, and the last test covers text that the tree parser
 * refuses.
 */
#include "server/didl/DidlText.h"
#include "server/didl/DidlXmlTree.h"
#include "server/didl/MediaObject.h"

#include "tests/server/didl/DidlTestObjects.h"
#include "tests/support/XmlCheck.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The first object element of a DIDL-Lite document.
DidlXmlElement FirstObject(const std::string& document)
{
    // The checks here are EXPECT because a gtest ASSERT can't be used in a function that returns a
    // value. The test therefore runs on after a failure, and the return below must not call
    // front() on an empty list.
    DidlXmlElement root = ParseDidlXml(document);
    EXPECT_EQ(root.localName, "DIDL-Lite");
    EXPECT_FALSE(root.children.empty());
    return root.children.empty() ? DidlXmlElement() : root.children.front();
}

// An item element with the required properties and extra as the rest of its
// body; attributes holds more start-tag attributes.
std::string ItemDocument(const std::string& extra, const std::string& attributes = "")
{
    // The attributes are joined straight onto the start tag, so a non-empty value has to begin
    // with a blank. The item has no restricted attribute unless the caller passes one.
    return DidlDocument("<item id=\"5\" parentID=\"4\"" + attributes + "><dc:title>T</dc:title>" + extra
        + "<upnp:class>object.item</upnp:class></item>");
}

// The last part is seconds, the one before it minutes, then hours, so "42" is 42 and "3:25" is 3 *
// 60 + 25 = 205. A part may exceed 59: "0:90:00" gives 5400. Fractions are dropped, not rounded.
// Blanks may stand before a number but not after it.
TEST(ParseDidlDuration, ReadsPartsFromTheRight)
{
    struct Case {
        std::string text;
        bool ok;
        // The largest accepted case is 1193046 * 3600 + 28 * 60 + 15 = 4294967295, the top of
        // uint32_t. One second more has to fail instead of wrapping to 0.
        uint32_t seconds;
    } const cases[] = {
        {"0:00:00.000", true, 0},
        {"0:03:25.000", true, 205},
        {"1:02:05.000", true, 3725},
        {"100:00:00.000", true, 360000},
        {"1:02:05", true, 3725},
        {"1:2:3.5", true, 3723},
        {"0:03:25.1/2", true, 205},
        {" 1:\t02: 05.000", true, 3725},
        {"0:90:00", true, 5400},
        {"3:25", true, 205},
        {"42", true, 42},
        {"1193046:28:15.000", true, 4294967295u},
        {"1193046:28:16.000", false, 0},
        {"99999999999:00:00", false, 0},
        {"", false, 0},
        {".000", false, 0},
        {"1::05", false, 0},
        {"1:02:", false, 0},
        {"x:02:05", false, 0},
        {"1:02:05x", false, 0},
        {"1 :02:05", false, 0},
        {"-1:02:05", false, 0},
        {"+1:02:05", false, 0},
        {"1:2:3:4", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        // A start value that no case expects: a failed parse must leave the caller's variable
        // untouched, so 77 has to survive it.
        uint32_t seconds = 77;

        bool ok = ParseDidlDuration(c.text, seconds);

        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(seconds, c.ok ? c.seconds : 77u);
    }
}

// Ties the two functions together: a change to the written form that the parser can't follow fails
// here.
TEST(ParseDidlDuration, ReadsBackWhatFormatDidlDurationWrites)
{
    std::random_device device;
    // The seed differs on each run. The trace prints it with a failure, so the same values can be
    // produced again by putting that number in its place.
    const unsigned seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Fixed values on both sides of the minute and hour steps, the last second of a day, a
    // three-digit hour count and the top of the range, which random numbers would seldom hit.
    std::vector<uint32_t> values = {0, 1, 59, 60, 3599, 3600, 86399, 360000, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (int i = 0; i < 1000; ++i)
        values.push_back(random());

    for (uint32_t value : values) {
        uint32_t seconds = 0;
        // The assertion ends the test at the first value that doesn't parse, as seconds would mean
        // nothing after that.
        ASSERT_TRUE(ParseDidlDuration(FormatDidlDuration(value), seconds)) << FormatDidlDuration(value);
        EXPECT_EQ(seconds, value);
    }
}

TEST(FromDidl, ItemReadsBackEveryPropertyTheReaderKnows)
{
    PLT_MediaItem written = FullTrack();
    // An element without the attribute reads as restricted, so only false shows that the value was
    // really written and read.
    written.restricted = false;
    std::string text;
    // The sort title is asked for by its own flag beside kFilterAll, since it is compared below.
    written.ToDidl(kFilterAll | kFilterSortTitle, text);
    DidlXmlElement element = FirstObject(DidlDocument(text));
    PLT_MediaItem read;
    // Old contents that must be gone afterwards. If the reader appended genres without clearing
    // the list, "stale" would stay in front of "Rock" and "Pop".
    read.title = "stale";
    read.genres = {"stale"};

    ASSERT_EQ(read.FromDidl(element), kDidlReadOk);

    EXPECT_EQ(read.objectClass, written.objectClass);
    EXPECT_EQ(read.id, written.id);
    EXPECT_EQ(read.parentID, written.parentID);
    EXPECT_EQ(read.title, written.title);
    EXPECT_EQ(read.sortTitle, written.sortTitle);
    EXPECT_EQ(read.creator, written.creator);
    EXPECT_EQ(read.date, written.date);
    EXPECT_EQ(read.publisher, written.publisher);
    EXPECT_EQ(read.album, written.album);
    EXPECT_EQ(read.longDescription, written.longDescription);
    EXPECT_EQ(read.albumArtURI, written.albumArtURI);
    EXPECT_EQ(read.toc, written.toc);
    EXPECT_EQ(read.genres, written.genres);
    EXPECT_FALSE(read.restricted);
    EXPECT_EQ(read.originalTrackNumber, 3u);
    EXPECT_EQ(read.originalDiscNumber, 1u);
    EXPECT_EQ(read.originalDiscCount, 2u);
    // Artists keep their written order, and one without a role reads back with an empty role. The
    // count is asserted first because the lines below index into the list.
    ASSERT_EQ(read.artists.GetCount(), 2u);
    EXPECT_EQ(read.artists[0].name, "Artist");
    EXPECT_EQ(read.artists[0].role, "");
    EXPECT_EQ(read.artists[1].name, "Band");
    EXPECT_EQ(read.artists[1].role, "AlbumArtist");
    // The reader keeps to the properties above: actors, authors and the
    // album art profile are not read back.
    EXPECT_TRUE(read.actors.IsEmpty());
    EXPECT_TRUE(read.authors.IsEmpty());
    EXPECT_EQ(read.albumArtProfileID, "");
    // The resource without protocolInfo was never written.
    ASSERT_EQ(read.resources.size(), 2u);
    // The resource without protocolInfo stood between the other two, so index 1 is the WAV and not
    // the second one that FullTrack adds.
    const DidlResource& flac = read.resources[0];
    EXPECT_EQ(flac.uri, "http://10.0.0.2:26125/content/7.flac");
    EXPECT_EQ(flac.protocolInfo, "http-get:*:audio/x-flac:*");
    EXPECT_EQ(flac.protection, "none");
    EXPECT_EQ(flac.resolution, "1x1");
    EXPECT_EQ(flac.duration, 205u);
    // This is 2 to the power 32, which a 32-bit size would turn into 0.
    EXPECT_EQ(flac.size, uint64_t{4294967296u});
    // FullTrack sets all four of these audio values, yet they are unset after the round trip. Code
    // that needs them can't take them from an object read this way.
    EXPECT_EQ(flac.bitrate, kDidlUnset);
    EXPECT_EQ(flac.bitsPerSample, kDidlUnset);
    EXPECT_EQ(flac.sampleFrequency, kDidlUnset);
    EXPECT_EQ(flac.nrAudioChannels, kDidlUnset);
    EXPECT_EQ(read.resources[1].uri, "http://10.0.0.2:26125/content/7.flac.forced.wav");
    EXPECT_EQ(read.resources[1].size, uint64_t{36164044});
}

TEST(FromDidl, TextsWithMarkupAndCharactersReadBackExactly)
{
    PLT_MediaItem written = FullTrack();
    // Holds the characters that XML escapes, along with a four-byte and a two-byte UTF-8
    // character, so both escaping and plain bytes have to survive.
    written.title = "A & B <live> \"quoted\" 'single' \xF0\x9F\x8E\xB5 caf\xC3\xA9";
    // The id is written as an attribute, where a bare double quote would end the value early. The
    // role below tests the same for another attribute.
    written.id = "a&b\"c";
    written.AddPersonWithRole("<Name>", "Role & \"Co\"");
    std::string text;
    written.ToDidl(kFilterAll, text);
    DidlXmlElement element = FirstObject(DidlDocument(text));
    PLT_MediaItem read;

    ASSERT_EQ(read.FromDidl(element), kDidlReadOk);

    EXPECT_EQ(read.title, written.title);
    EXPECT_EQ(read.id, written.id);
    // FullTrack already has two artists, so the one added here is the third, at index 2.
    ASSERT_EQ(read.artists.GetCount(), 3u);
    EXPECT_EQ(read.artists[2].name, "<Name>");
    EXPECT_EQ(read.artists[2].role, "Role & \"Co\"");
}

TEST(FromDidl, ContainerReadsItsAttributes)
{
    PLT_MediaContainer written = FullContainer();
    std::string text;
    written.ToDidl(kFilterAll | kFilterSortTitle, text);
    DidlXmlElement element = FirstObject(DidlDocument(text));
    PLT_MediaContainer read;
    // Neither the written 12 nor the reset value -1, so a count that is left alone shows up.
    read.childCount = 99;

    ASSERT_EQ(read.FromDidl(element), kDidlReadOk);

    EXPECT_FALSE(read.searchable);
    EXPECT_EQ(read.childCount, 12);
    EXPECT_EQ(read.id, "42");
    EXPECT_EQ(read.title, "Album");
    EXPECT_EQ(read.sortTitle, "Album, The");
    EXPECT_EQ(read.genres, std::vector<std::string>{"Rock"});
    EXPECT_EQ(read.albumArtURI, "http://10.0.0.2:26125/aa/1.jpg");

    // Without the attributes the container keeps its reset values.
    DidlXmlElement bare = FirstObject(DidlDocument(
        "<Container id=\"1\" parentID=\"0\"><dc:title>x</dc:title><upnp:class>object.container</upnp:class>"
        "</Container>"));
    // The same object is read into again: searchable was false and childCount 12, so their return
    // to true and -1 proves that FromDidl resets before it reads. The capital C in the tag also
    // shows that the element name is matched without regard to case.
    ASSERT_EQ(read.FromDidl(bare), kDidlReadOk);
    EXPECT_TRUE(read.searchable);
    EXPECT_EQ(read.childCount, -1);
    EXPECT_TRUE(read.restricted);
}

// Bad flags and numbers don't fail the read. A track number of 4294967296 is one past uint32_t and
// gives 0, and a size of 18446744073709551616 is one past uint64_t and gives kDidlSizeUnset.
// Neither is wrapped or cut to the largest value.
TEST(FromDidl, FlagsAndNumbersAreReadLeniently)
{
    struct Case {
        const char* name;
        std::string attributes;
        std::string extra;
        bool restricted;
        uint32_t track;
        // Size of the first resource, or kDidlSizeUnset when the case has no res element.
        uint64_t size;
    } const cases[] = {
        {"1 is true", " restricted=\"1\"", "", true, 0, kDidlSizeUnset},
        {"TRUE is true", " restricted=\"TRUE\"", "", true, 0, kDidlSizeUnset},
        {"Yes is true", " restricted=\"Yes\"", "", true, 0, kDidlSizeUnset},
        {"0 is false", " restricted=\"0\"", "", false, 0, kDidlSizeUnset},
        {"anything else is false", " restricted=\"on\"", "", false, 0, kDidlSizeUnset},
        {"absent stays true", "", "", true, 0, kDidlSizeUnset},
        {"number after blanks, to the first other byte", "",
            "<upnp:originalTrackNumber> \t12th</upnp:originalTrackNumber><res size=\" 77 bytes\" protocolInfo=\"p\">u</res>",
            true, 12, 77},
        {"no digit reads as 0 and unset", "",
            "<upnp:originalTrackNumber>x</upnp:originalTrackNumber><res size=\"big\" protocolInfo=\"p\">u</res>", true,
            0, kDidlSizeUnset},
        {"too big for the field", "",
            "<upnp:originalTrackNumber>4294967296</upnp:originalTrackNumber>"
            "<res size=\"18446744073709551616\" protocolInfo=\"p\">u</res>",
            true, 0, kDidlSizeUnset},
        {"largest values", "",
            "<upnp:originalTrackNumber>4294967295</upnp:originalTrackNumber>"
            "<res size=\"18446744073709551615\" protocolInfo=\"p\">u</res>",
            true, 4294967295u, 18446744073709551615u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DidlXmlElement element = FirstObject(ItemDocument(c.extra, c.attributes));
        PLT_MediaItem read;
        // Starts from the opposite of the expected flag. In the case without the attribute it
        // starts false, so only the reset can make it true.
        read.restricted = !c.restricted;

        ASSERT_EQ(read.FromDidl(element), kDidlReadOk);

        EXPECT_EQ(read.restricted, c.restricted);
        EXPECT_EQ(read.originalTrackNumber, c.track);
        EXPECT_EQ(read.resources.empty() ? kDidlSizeUnset : read.resources[0].size, c.size);
    }
}

// Each failing document has one thing wrong, so the expected code can have no other cause. Unlike
// the track number, a present but unusable childCount fails the read: "-1" doesn't begin with a
// digit, and 2147483648 is one past a signed 32-bit int.
TEST(FromDidl, FailuresNameWhatIsWrong)
{
    struct Case {
        const char* name;
        std::string object;
        // Chooses the type whose FromDidl gets the element; the tag has to match that type.
        bool container;
        int result;
    } const cases[] = {
        {"item read as container", "<item id=\"1\" parentID=\"0\"><dc:title>t</dc:title><upnp:class>c</upnp:class></item>",
            true, kDidlReadWrongElement},
        {"container read as item",
            "<container id=\"1\" parentID=\"0\"><dc:title>t</dc:title><upnp:class>c</upnp:class></container>", false,
            kDidlReadWrongElement},
        {"no id", "<item parentID=\"0\"><dc:title>t</dc:title><upnp:class>c</upnp:class></item>", false,
            kDidlReadMissingProperty},
        {"no parentID", "<item id=\"1\"><dc:title>t</dc:title><upnp:class>c</upnp:class></item>", false,
            kDidlReadMissingProperty},
        {"no title", "<item id=\"1\" parentID=\"0\"><upnp:class>c</upnp:class></item>", false,
            kDidlReadMissingProperty},
        {"title in the wrong namespace",
            "<item id=\"1\" parentID=\"0\"><upnp:title>t</upnp:title><upnp:class>c</upnp:class></item>", false,
            kDidlReadMissingProperty},
        {"no class", "<item id=\"1\" parentID=\"0\"><dc:title>t</dc:title></item>", false, kDidlReadMissingProperty},
        {"child count without digits",
            "<container id=\"1\" parentID=\"0\" childCount=\"-1\"><dc:title>t</dc:title><upnp:class>c</upnp:class>"
            "</container>",
            true, kDidlReadBadNumber},
        {"child count beyond 32 bits",
            "<container id=\"1\" parentID=\"0\" childCount=\"2147483648\"><dc:title>t</dc:title>"
            "<upnp:class>c</upnp:class></container>",
            true, kDidlReadBadNumber},
        {"tag in other case", "<ITEM id=\"1\" parentID=\"0\"><dc:title>t</dc:title><upnp:class>c</upnp:class></ITEM>",
            false, kDidlReadOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DidlXmlElement element = FirstObject(DidlDocument(c.object));
        PLT_MediaItem item;
        PLT_MediaContainer container;

        int result = c.container ? container.FromDidl(element) : item.FromDidl(element);

        EXPECT_EQ(result, c.result);
    }
}

TEST(FromDidl, DidlHoldsTheElementWithDurationsInWrittenForm)
{
    // The first duration is readable but not in the written form, and the second is no duration at
    // all.
    DidlXmlElement element = FirstObject(ItemDocument(
        "<upnp:genre></upnp:genre><upnp:genre>Jazz</upnp:genre>"
        "<res duration=\"1:2:3.5\" protocolInfo=\"p\">a</res>"
        "<res duration=\"soon\" protocolInfo=\"p\">b</res>"));
    PLT_MediaItem read;

    ASSERT_EQ(read.FromDidl(element), kDidlReadOk);

    // A genre without text is skipped.
    EXPECT_EQ(read.genres, std::vector<std::string>{"Jazz"});
    ASSERT_EQ(read.resources.size(), 2u);
    EXPECT_EQ(read.resources[0].duration, 3723u);
    EXPECT_EQ(read.resources[1].duration, kDidlUnset);
    // The didl text is the element in a fresh envelope. "1:2:3.5" is 3723 seconds and is written
    // again as "1:02:03.000", while "soon" loses its attribute but keeps its res. The empty genre
    // stays here although the genres list skips it.
    EXPECT_EQ(read.didl,
        DidlDocument("<item id=\"5\" parentID=\"4\"><dc:title>T</dc:title>"
                     "<upnp:genre></upnp:genre><upnp:genre>Jazz</upnp:genre>"
                     "<res duration=\"1:02:03.000\" protocolInfo=\"p\">a</res>"
                     "<res protocolInfo=\"p\">b</res>"
                     "<upnp:class>object.item</upnp:class></item>"));
    // One document goes in, so one answer comes back, and an empty answer means no complaint.
    EXPECT_EQ(testsupport::CheckWellFormedXml({read.didl}), std::vector<std::string>{""});
}

// An object cut out of its document must still mean the same inside the new envelope. Prefixes
// that only the old root declared therefore move to the item's start tag, ahead of its other
// attributes. Where the source had no default namespace, xmlns="" cancels the envelope's.
// Declarations that match the envelope, as dc and upnp do in the second case, are not repeated.
TEST(FromDidl, DidlKeepsTheNamespacesOfTheElement)
{
    struct Case {
        const char* name;
        std::string document;
        // The expected item alone; DidlDocument adds the envelope at the comparison.
        std::string didlObject;
    } const cases[] = {
        {"own prefixes for the standard namespaces",
            "<d:DIDL-Lite xmlns:d=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:t=\"http://purl.org/dc/elements/1.1/\""
            " xmlns:u=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><d:item id=\"1\" parentID=\"0\"><t:title>x</t:title>"
            "<u:class>object.item</u:class></d:item></d:DIDL-Lite>",
            "<d:item xmlns:d=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:t=\"http://purl.org/dc/elements/1.1/\""
            " xmlns:u=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" xmlns=\"\" id=\"1\" parentID=\"0\"><t:title>x</t:title>"
            "<u:class>object.item</u:class></d:item>"},
        {"a namespace of its own",
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
            " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"1\" parentID=\"0\" xmlns:x=\"urn:x\">"
            "<dc:title>x</dc:title><x:rating>5</x:rating><upnp:class>object.item</upnp:class></item></DIDL-Lite>",
            "<item xmlns:x=\"urn:x\" id=\"1\" parentID=\"0\"><dc:title>x</dc:title><x:rating>5</x:rating>"
            "<upnp:class>object.item</upnp:class></item>"},
        {"no default namespace",
            "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
            "<item id=\"1\" parentID=\"0\"><dc:title>x</dc:title><upnp:class>object.item</upnp:class></item></DIDL-Lite>",
            "<item xmlns=\"\" id=\"1\" parentID=\"0\"><dc:title>x</dc:title><upnp:class>object.item</upnp:class></item>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DidlXmlElement element = FirstObject(c.document);
        PLT_MediaItem read;

        ASSERT_EQ(read.FromDidl(element), kDidlReadOk);

        EXPECT_EQ(read.title, "x");
        EXPECT_EQ(read.didl, DidlDocument(c.didlObject));
    }
}

TEST(DidlXmlTree, MalformedDocumentsThrow)
{
    // In order: no text, no element, crossed tags, two roots, an attribute in single quotes, and a
    // first byte of a two-byte UTF-8 character without its second. XML itself allows single
    // quotes, but this parser takes them as an error.
    const std::string cases[] = {
        "",
        "just text",
        "<a><b></a>",
        "<a></a><b></b>",
        "<a x='single'></a>",
        "<a>\xC3</a>",
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        // The exception is the parser's own type, so a caller of ParseDidlXml has to be ready for
        // it, whereas FromDidl reports through its result code.
        EXPECT_THROW(ParseDidlXml(c), KT::xmlParser::error);
    }
}

} // namespace
