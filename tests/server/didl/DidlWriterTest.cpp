/*
 * Checks the XML text that media objects are written as, by comparing whole strings, so a change
 * in the order of properties, in the escaping or in an omission rule shows up as a failed
 * comparison. Objects come from a bare local builder or the shared full ones, and go through the
 * textual filter or straight through a bit mask. The filter parser, the escaper and the duration
 * formatter are also tested alone, since the object texts depend on the same rules. The last test
 * drops exact texts and asks a checker whether documents made of hostile bytes are still
 * well-formed.
 */
#include "server/didl/DidlText.h"
#include "server/didl/MediaObject.h"

#include "tests/server/didl/DidlTestObjects.h"
#include "tests/support/XmlCheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// A plain item with only the properties that are always written.
PLT_MediaItem BareItem()
{
    // The other fields keep the values Reset gives. Two of them matter to the expected texts:
    // restricted is true and appears as restricted="1", and the genre list is empty, which a mask
    // with the genre bit turns into an Unknown genre.
    PLT_MediaItem item;
    item.Reset();
    item.id = "1$2";
    item.parentID = "1";
    item.title = "T";
    item.objectClass = "object.item.audioItem.musicTrack";
    return item;
}

// Takes the object by non-const reference because writing can change it: a missing genre is filled
// in. The result code is checked with EXPECT, so on a failure the text is still returned and
// compared. The string starts empty because the writer appends.
std::string Filtered(PLT_MediaObject& object, const std::string& filter)
{
    std::string out;
    EXPECT_EQ(object.ToDidlFiltered(filter, out), 0);
    return out;
}

// Passes the bits directly, so a test can combine the sort title with everything else. The
// wildcard filter cannot express that, as its mask lacks bit 0x4000 even when dc:sorttitle is
// named beside it.
std::string Masked(PLT_MediaObject& object, uint32_t mask)
{
    std::string out;
    EXPECT_EQ(object.ToDidl(mask, out), 0);
    return out;
}

std::string Escaped(const std::string& text)
{
    std::string out;
    AppendXmlEscaped(out, text);
    return out;
}

TEST(ParseDidlFilter, TokensGiveTheirBits)
{
    // A res attribute token brings the bit of the element along with its own, so asking for an
    // attribute also asks for the resource: res@size is 0x10000 | 0x40000 = 0x50000. In the last
    // row the shared bit merges: 0x10000 | 0x40000 | 0x20000 | 0x1 = 0x70001. The wildcard mask
    // 0xFFFFBFFF has every bit set except 0x4000.
    struct Case {
        std::string filter;
        uint32_t mask;
    } const cases[] = {
        {"", 0},
        {"dc:creator", 0x1},
        {"upnp:artist", 0x2},
        {"upnp:album", 0x4},
        {"upnp:genre", 0x8},
        {"upnp:albumArtURI", 0x10},
        {"upnp:albumArtURI@dlna:profileID", 0x10},
        {"upnp:longDescription", 0x20},
        {"@searchable", 0x40},
        {"container@searchable", 0x40},
        {"@childcount", 0x80},
        {"container@childCount", 0x80},
        {"upnp:originalTrackNumber", 0x100},
        {"upnp:actor", 0x200},
        {"upnp:author", 0x400},
        {"dc:date", 0x800},
        {"upnp:originalDiscNumber", 0x1000},
        {"upnp:originalDiscCount", 0x2000},
        {"dc:sorttitle", 0x4000},
        {"res", 0x10000},
        {"res@duration", 0x30000},
        {"res@size", 0x50000},
        {"res@protection", 0x90000},
        {"res@resolution", 0x110000},
        {"res@bitrate", 0x210000},
        {"res@bitsPerSample", 0x410000},
        {"res@nrAudioChannels", 0x810000},
        {"res@sampleFrequency", 0x1010000},
        {"dc:publisher", 0x4000000},
        // The wildcard gives everything but the sort title, whatever comes before it.
        {"*", 0xFFFFBFFF},
        {"*anything", 0xFFFFBFFF},
        {"dc:sorttitle,*", 0xFFFFBFFF},
        {"dc:creator,*,dc:sorttitle", 0xFFFFBFFF},
        // Unknown tokens add nothing; tokens are exact, case-sensitive and untrimmed.
        {"dc:title,upnp:artist", 0x2},
        {"upnp:artist, dc:date", 0x2},
        {"upnp:artist ,dc:date", 0x800},
        {"UPNP:ARTIST", 0},
        {"container@childcount", 0},
        {"@childCount", 0},
        {"upnp:class", 0},
        {" *", 0},
        // Empty tokens match nothing.
        {",", 0},
        {"dc:creator,,upnp:album,", 0x5},
        {",dc:date", 0x800},
        {"res@size,res@duration,dc:creator", 0x70001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("filter \"" + c.filter + "\"");
        EXPECT_EQ(ParseDidlFilter(c.filter), c.mask);
    }
}

TEST(ToDidlFiltered, EmptyFilterWritesOnlyTheAlwaysWrittenProperties)
{
    PLT_MediaItem full = FullTrack();
    full.title = "Song";

    // The track has artists, genres and resources, yet none of them appear, because an empty
    // filter gives the mask 0. What remains are the id, parentID and restricted attributes, the
    // title and the class.
    EXPECT_EQ(Filtered(full, ""),
        "<item id=\"42$7\" parentID=\"42\" restricted=\"1\"><dc:title>Song</dc:title>"
        "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item>");

    // Not reset on purpose of the case: construction alone must leave an object that can be
    // written. Empty values do not suppress the fixed parts, so the empty id, title and class
    // appear as empty attributes and elements.
    PLT_MediaItem empty;
    empty.restricted = false;
    EXPECT_EQ(Filtered(empty, ""),
        "<item id=\"\" parentID=\"\" restricted=\"0\"><dc:title></dc:title><upnp:class></upnp:class></item>");
}

TEST(ToDidlFiltered, WildcardWritesEveryPropertyInOrderButTheSortTitle)
{
    PLT_MediaItem item = FullTrack();

    // The class comes last, after the resources. The first size, 4294967296, is 2 to the power of
    // 32 and would be lost in a 32-bit number. The second resource shows just duration and size
    // because its other numbers and texts are unset, and the third is absent for want of
    // protocolInfo.
    EXPECT_EQ(Filtered(item, "*"),
        "<item id=\"42$7\" parentID=\"42\" restricted=\"1\">"
        "<dc:title>Song</dc:title>"
        "<dc:creator>Artist</dc:creator>"
        "<dc:date>2001-05-06</dc:date>"
        "<upnp:artist>Artist</upnp:artist>"
        "<upnp:artist role=\"AlbumArtist\">Band</upnp:artist>"
        "<upnp:actor>Actor</upnp:actor>"
        "<upnp:author role=\"Composer\">Writer</upnp:author>"
        "<upnp:album>Album</upnp:album>"
        "<upnp:genre>Rock</upnp:genre>"
        "<upnp:genre>Pop</upnp:genre>"
        "<dc:publisher>Label</dc:publisher>"
        "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">http://10.0.0.2:26125/aa/1.jpg</upnp:albumArtURI>"
        "<upnp:longDescription>Notes</upnp:longDescription>"
        "<upnp:originalTrackNumber>3</upnp:originalTrackNumber>"
        "<upnp:originalDiscNumber>1</upnp:originalDiscNumber>"
        "<upnp:originalDiscCount>2</upnp:originalDiscCount>"
        "<upnp:toc>TOC</upnp:toc>"
        "<res duration=\"0:03:25.000\" size=\"4294967296\" protection=\"none\" resolution=\"1x1\""
        " bitrate=\"176400\" bitsPerSample=\"16\" sampleFrequency=\"44100\" nrAudioChannels=\"2\""
        " protocolInfo=\"http-get:*:audio/x-flac:*\">http://10.0.0.2:26125/content/7.flac</res>"
        "<res duration=\"0:03:25.000\" size=\"36164044\" protocolInfo=\"http-get:*:audio/wav:*\">"
        "http://10.0.0.2:26125/content/7.flac.forced.wav</res>"
        "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
        "</item>");
}

TEST(ToDidlFiltered, NamedPropertiesAloneAreWritten)
{
    // The filter selects properties but does not order them: "upnp:author,upnp:actor" still gives
    // the actor first. upnp:toc is an unknown token and adds no bit, so it leaves the body empty
    // although the wildcard does write the table of contents.
    struct Case {
        const char* name;
        std::string filter;
        std::string body; // between dc:title and upnp:class
    } const cases[] = {
        {"sort title only by name", "dc:sorttitle", "<dc:sorttitle>Song, The</dc:sorttitle>"},
        {"res@size gives size and protocolInfo only", "res@size",
            "<res size=\"4294967296\" protocolInfo=\"http-get:*:audio/x-flac:*\">"
            "http://10.0.0.2:26125/content/7.flac</res>"
            "<res size=\"36164044\" protocolInfo=\"http-get:*:audio/wav:*\">"
            "http://10.0.0.2:26125/content/7.flac.forced.wav</res>"},
        {"res alone", "res",
            "<res protocolInfo=\"http-get:*:audio/x-flac:*\">http://10.0.0.2:26125/content/7.flac</res>"
            "<res protocolInfo=\"http-get:*:audio/wav:*\">http://10.0.0.2:26125/content/7.flac.forced.wav</res>"},
        {"album art with its profile", "upnp:albumArtURI@dlna:profileID",
            "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">http://10.0.0.2:26125/aa/1.jpg</upnp:albumArtURI>"},
        {"people", "upnp:author,upnp:actor",
            "<upnp:actor>Actor</upnp:actor><upnp:author role=\"Composer\">Writer</upnp:author>"},
        {"numbers", "upnp:originalDiscCount,upnp:originalTrackNumber",
            "<upnp:originalTrackNumber>3</upnp:originalTrackNumber>"
            "<upnp:originalDiscCount>2</upnp:originalDiscCount>"},
        {"the table of contents has no token", "upnp:toc", ""},
        {"container attributes do not touch an item", "@searchable,@childcount", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so nothing that one write changes in the object can reach the
        // next.
        PLT_MediaItem item = FullTrack();

        std::string out = Filtered(item, c.filter);

        EXPECT_EQ(out,
            "<item id=\"42$7\" parentID=\"42\" restricted=\"1\"><dc:title>Song</dc:title>" + c.body
                + "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item>");
    }
}

TEST(ToDidlFiltered, EmptyAndUnsetPropertiesAreLeftOut)
{
    PLT_MediaItem item = BareItem();
    // Its numbers stay at the unset marker 0xFFFFFFFF, so protocolInfo is the one attribute
    // written.
    DidlResource unset;
    unset.protocolInfo = "http-get:*:audio/mpeg:*";
    unset.uri = "u";
    item.resources.push_back(unset);
    // Has an address and a size, which shows that a missing protocolInfo alone is enough to drop
    // the whole element.
    DidlResource noProtocol;
    noProtocol.uri = "http://10.0.0.2/content/skipped.mp3";
    noProtocol.size = 1;
    item.resources.push_back(noProtocol);
    // Zero is a real value, distinct from unset. The three numbers set here are written, with
    // duration 0 as 0:00:00.000, while the untouched ones are left out.
    DidlResource zeroes;
    zeroes.protocolInfo = "p";
    zeroes.duration = 0;
    zeroes.size = 0;
    zeroes.bitrate = 0;
    item.resources.push_back(zeroes);
    // 4294967295 is the unset marker itself, so a resource of exactly this size is written without
    // a size attribute. One byte more, 4294967296, is written as usual.
    DidlResource bigSize;
    bigSize.protocolInfo = "p";
    bigSize.size = 4294967295u;
    item.resources.push_back(bigSize);
    item.AddPersonWithRole("", "");
    // A list with one empty entry does not count as missing, so no Unknown genre takes its place.
    item.genres = {""};

    // The sort title bit is added so that its absence from the result comes from the empty text
    // and not from the mask.
    std::string out = Masked(item, kFilterAll | kFilterSortTitle);

    // An empty genre entry writes nothing, and neither does an empty sort
    // title; a lone person with an empty name is written.
    EXPECT_EQ(out,
        "<item id=\"1$2\" parentID=\"1\" restricted=\"1\"><dc:title>T</dc:title>"
        "<upnp:artist></upnp:artist>"
        "<res protocolInfo=\"http-get:*:audio/mpeg:*\">u</res>"
        "<res duration=\"0:00:00.000\" size=\"0\" bitrate=\"0\" protocolInfo=\"p\"></res>"
        "<res protocolInfo=\"p\"></res>"
        "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item>");
}

TEST(ToDidlFiltered, EmptyPersonNameIsWrittenOnlyFirst)
{
    // An empty name is written when it is the first of the list and skipped at any later place.
    // Two empty names therefore give one element, and {"A", "", "B"} gives the same text as A and
    // B alone.
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::string expected;
    } const cases[] = {
        {"empty first, then named", {"", "B"}, "<upnp:artist></upnp:artist><upnp:artist>B</upnp:artist>"},
        {"named first, then empty", {"B", ""}, "<upnp:artist>B</upnp:artist>"},
        {"empty alone", {""}, "<upnp:artist></upnp:artist>"},
        {"two empty", {"", ""}, "<upnp:artist></upnp:artist>"},
        {"empty between named", {"A", "", "B"}, "<upnp:artist>A</upnp:artist><upnp:artist>B</upnp:artist>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PLT_MediaItem item = BareItem();
        for (const std::string& name : c.names)
            item.AddPersonWithRole(name, "");

        std::string out = Masked(item, kFilterArtist);

        EXPECT_EQ(out,
            "<item id=\"1$2\" parentID=\"1\" restricted=\"1\"><dc:title>T</dc:title>" + c.expected
                + "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item>");
    }
}

TEST(ToDidlFiltered, MissingGenreBecomesUnknownAndStays)
{
    // Writing is not free of side effects: with the genre bit set and no genre present, the object
    // itself receives the entry Unknown. The second write finds that entry and must give the same
    // text, not add another one.
    PLT_MediaItem item = BareItem();

    std::string first = Masked(item, kFilterGenre);
    std::string second = Masked(item, kFilterGenre);

    EXPECT_NE(first.find("<upnp:genre>Unknown</upnp:genre><upnp:class>"), std::string::npos) << first;
    EXPECT_EQ(first, second);
    ASSERT_EQ(item.genres.size(), 1u);
    EXPECT_EQ(item.genres[0], "Unknown");

    // Without the genre bit the list is left alone, even when every other property is asked for.
    // Code that must not alter an object can rely on that for genres.
    PLT_MediaItem untouched = BareItem();
    Masked(untouched, kFilterAll & ~kFilterGenre);
    EXPECT_TRUE(untouched.genres.empty());
}

TEST(ToDidlFiltered, ContainerAttributesFollowTheMask)
{
    // Both the bit and the value decide. The child count is left out when its bit is missing and
    // also when the count is -1, the unset value; 0 is a valid count and is written.
    struct Case {
        const char* name;
        std::string filter;
        bool searchable;
        int32_t childCount;
        std::string attributes;
    } const cases[] = {
        {"neither", "", true, 5, ""},
        {"searchable", "@searchable", true, 5, " searchable=\"1\""},
        {"not searchable", "container@searchable", false, 5, " searchable=\"0\""},
        {"child count", "@childcount", true, 5, " childCount=\"5\""},
        {"child count 0 is written", "container@childCount", true, 0, " childCount=\"0\""},
        {"child count -1 is not", "@childcount", true, -1, ""},
        {"both", "*", false, 12, " searchable=\"0\" childCount=\"12\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PLT_MediaContainer container;
        container.Reset();
        container.id = "7";
        container.parentID = "0";
        container.objectClass = "object.container";
        container.searchable = c.searchable;
        container.childCount = c.childCount;

        std::string out = Filtered(container, c.filter);

        // The wildcard includes the genre bit and this container has no genres, so the writer adds
        // Unknown. The other filters in the table do not ask for genres.
        std::string body = c.filter == "*" ? "<upnp:genre>Unknown</upnp:genre>" : "";
        EXPECT_EQ(out,
            "<container id=\"7\" parentID=\"0\" restricted=\"1\"" + c.attributes + "><dc:title></dc:title>" + body
                + "<upnp:class>object.container</upnp:class></container>");
    }
}

TEST(ToDidlFiltered, AppendsToTheOutput)
{
    PLT_MediaItem first = BareItem();
    PLT_MediaContainer second = FullContainer();
    // The text already present stands in for the opening of a document: both writes must add to it
    // and leave it in place.
    std::string out = "<DIDL-Lite>";

    first.ToDidlFiltered("*", out);
    second.ToDidlFiltered("*", out);

    // The expected parts are written after the real ones, when the bare item already carries its
    // Unknown genre; the text is the same either way. The comparison also needs "*" and kFilterAll
    // to produce equal output for these objects.
    std::string firstText = Masked(first, kFilterAll);
    std::string secondText = Masked(second, kFilterAll);
    EXPECT_EQ(out, "<DIDL-Lite>" + firstText + secondText);
}

TEST(AppendXmlEscaped, MarkupIsEscapedAndBadBytesMended)
{
    // Each byte that cannot be decoded becomes its own U+FFFD (EF BF BD), and reading goes on at
    // the very next byte: E2 82 followed by A gives two replacements and then A. U+FFFE and U+FFFF
    // are decodable but not allowed in XML, so their three bytes become one replacement. Forbidden
    // control characters vanish without one.
    struct Case {
        const char* name;
        // A std::string rather than a pointer because one row contains a zero byte, which would
        // end a C string. The literals are split, as in "\x1F" "c", since a hex escape swallows
        // every hex digit that follows it.
        std::string input;
        std::string expected;
    } const cases[] = {
        {"plain", "Abc 123", "Abc 123"},
        {"markup", "A&B <C> \"D\" 'E'", "A&amp;B &lt;C&gt; &quot;D&quot; &apos;E&apos;"},
        {"entity-like text", "&amp;", "&amp;amp;"},
        {"tab, LF and CR kept", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"other controls dropped", std::string("a\x01" "b\x1F" "c\x0B\x0C") + '\0' + "d", "abcd"},
        {"DEL kept", "a\x7F" "b", "a\x7F" "b"},
        {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"beyond the BMP passes", "\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
        {"highest character", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"U+FFFD kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"U+FFFE replaced", "a\xEF\xBF\xBE" "b", "a\xEF\xBF\xBD" "b"},
        {"U+FFFF replaced", "\xEF\xBF\xBF", "\xEF\xBF\xBD"},
        {"Latin-1 byte", "caf\xE9!", "caf\xEF\xBF\xBD!"},
        {"stray continuation", "\x80", "\xEF\xBF\xBD"},
        {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong three-byte", "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut-off sequence before text", "\xE2\x82" "A", "\xEF\xBF\xBD\xEF\xBF\xBD" "A"},
        {"cut-off at the end", "A\xF0\x9F\x8E", "A\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"five-byte form", "\xF8\x88\x80\x80\x80",
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"lead byte then markup", "\xC3<", "\xEF\xBF\xBD&lt;"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Escaped(c.input), c.expected);
    }
}

TEST(AppendXmlEscaped, AppendsWithoutClearing)
{
    std::string out = "x";

    AppendXmlEscaped(out, "<");

    EXPECT_EQ(out, "x&lt;");
}

TEST(FormatDidlDuration, HoursUnpaddedMinutesAndSecondsTwoDigits)
{
    // Hours are neither padded nor limited. 3725 seconds are 1 hour, 2 minutes and 5 seconds. The
    // largest value gives 1193046 hours (4294965600 seconds) with 1695 left, which is 28 minutes
    // and 15 seconds; the formatter itself does not treat it as unset.
    struct Case {
        uint32_t seconds;
        const char* text;
    } const cases[] = {
        {0, "0:00:00.000"},
        {59, "0:00:59.000"},
        {205, "0:03:25.000"},
        {3599, "0:59:59.000"},
        {3725, "1:02:05.000"},
        {360000, "100:00:00.000"},
        {4294967295u, "1193046:28:15.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(FormatDidlDuration(c.seconds), c.text);
    }
}

// Each of the 256 byte values in every text of an object, then random bytes and
// numbers in every field: every document is well-formed XML.
TEST(ToDidlFiltered, AnyBytesInAnyTextMakeWellFormedXml)
{
    // All documents are gathered first and handed to the checker in one call: 256 from the byte
    // loop and 200 from the random loop.
    std::vector<std::string> documents;
    for (int b = 0; b < 256; ++b) {
        // Built with a count and a character so that byte 0 stays in the text. The z after it
        // means that a byte from 0x80 up is never completed to a valid sequence.
        std::string text = "a" + std::string(1, static_cast<char>(b)) + "z";
        PLT_MediaItem item = FullTrack();
        // The title is written between tags; the id, protocolInfo, profile ID and role are written
        // inside quoted attributes. Both places must survive every byte.
        item.title = text;
        item.id = text;
        item.resources[0].protocolInfo = text;
        item.albumArtProfileID = text;
        item.artists.Add("n", text);
        documents.push_back(DidlDocument(Masked(item, kFilterAll | kFilterSortTitle)));
    }

    // The seed differs from run to run, so the trace prints it with a failure; putting that number
    // in place of device() brings the failing documents back.
    std::random_device device;
    const unsigned seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Gives 0 to 23 bytes, so empty texts occur too. About a quarter of the bytes come from a list
    // of twelve: markup characters, a control byte and pieces of multi-byte sequences, which plain
    // random bytes would seldom place next to each other. The index stays below 12 and so never
    // reaches the literal's closing zero.
    auto bytes = [&random] {
        std::string text(random() % 24, '\0');
        for (char& c : text)
            c = static_cast<char>(random() % 4 == 0 ? "&<>\"'\x01\xC3\xEF\xBF\xBE\xF0\x80"[random() % 12] : random());
        return text;
    };
    auto persons = [&](DidlPersonList& list) {
        for (uint32_t n = random() % 3; n > 0; --n)
            list.Add(bytes(), bytes());
    };
    for (int i = 0; i < 200; ++i) {
        PLT_MediaContainer container;
        PLT_MediaItem item;
        // Even rounds write an item and odd ones a container. The cast gives both branches the
        // base as common type; without it the conditional has two derived types that do not
        // convert to each other.
        PLT_MediaObject& object = i % 2 ? static_cast<PLT_MediaObject&>(container) : item;
        for (std::string* text : {&object.objectClass, &object.id, &object.parentID, &object.title, &object.creator,
                 &object.date, &object.publisher, &object.album, &object.longDescription, &object.sortTitle,
                 &object.albumArtURI, &object.albumArtProfileID, &object.toc})
            *text = bytes();
        persons(object.artists);
        persons(object.actors);
        persons(object.authors);
        object.genres = {bytes(), bytes()};
        object.restricted = random() % 2;
        object.originalTrackNumber = random();
        object.originalDiscNumber = random();
        object.originalDiscCount = random();
        // Zero to two resources. A random protocolInfo can be empty, in which case that resource
        // is left out of the text.
        for (uint32_t n = random() % 3; n > 0; --n) {
            DidlResource res;
            res.uri = bytes();
            res.protocolInfo = bytes();
            res.protection = bytes();
            res.resolution = bytes();
            res.duration = random();
            // Widened before the shift, because the generator's result may be just 32 bits wide
            // and shifting such a value by 32 is undefined.
            res.size = (uint64_t{random()} << 32) | random();
            res.bitrate = random();
            res.bitsPerSample = random();
            res.sampleFrequency = random();
            res.nrAudioChannels = random();
            object.resources.push_back(res);
        }
        // Set in every round, but without effect on the even ones, where the item is written.
        container.searchable = random() % 2;
        container.childCount = static_cast<int32_t>(random());
        documents.push_back(DidlDocument(Masked(object, kFilterAll | kFilterSortTitle)));
    }

    std::vector<std::string> answers = testsupport::CheckWellFormedXml(documents);

    // Stops here if the counts differ, since the loop below pairs answers with documents by index.
    // An empty answer stands for a well-formed document.
    ASSERT_EQ(answers.size(), documents.size());
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i], "") << "document " << i << ": " << documents[i];
}

} // namespace
