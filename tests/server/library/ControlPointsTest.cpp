/*
 * Checks how the library object recognises a UPnP control point and what it does with the result.
 * IdentifyControlPoint turns the request's headers and address into a cleaned name and address,
 * keeps them as the current control point and puts them at the top of the known list.
 * ResolveControlPointOptions takes no argument: it starts from the settings and applies the
 * override entry that fits that current control point, so identification has to come first. The
 * tests share the fixture's instance directory, where the list and settings files are written
 * before the calls that depend on them. The last tests cover which changed settings empty the
 * result cache.
 */
#include "server/library/ControlPoints.h"

#include "LibraryTestSupport.h"
#include "foundation/core/XUtf8.h"
#include "server/library/clsDBInterface.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// An absent header is std::nullopt and a header without text is an empty string. The two must stay
// apart, because an empty X-AV-Client-Info still replaces the User-Agent.
ControlPointRequest Request(std::optional<std::string> userAgent, std::optional<std::string> clientInfo,
                            std::string address = "192.168.1.20")
{
    return {std::move(userAgent), std::move(clientInfo), std::move(address)};
}

class ControlPoints : public LibraryTest {
protected:
    fs::path KnownPath() const { return Instance() / "KnownControlPoints.txt"; }
    // Gives one list line without its line end: WriteList takes lines bare, while a comparison
    // with the whole file has to add CR LF after each.
    static std::u16string Line(const char16_t* name, const char16_t* address)
    {
        return std::u16string(name) + u"\t" + address;
    }
};

TEST_F(ControlPoints, TheNameComesFromTheHeadersAndIsCleanedBeforeUse)
{
    const std::string longName(300, 'x');
    struct Case {
        const char* name;
        ControlPointRequest request;
        std::u16string expectedName;
        std::u16string expectedAddress;
    };
    // Bytes that form valid UTF-8 are read as such, so C3 A9 gives one é. E9, 93 and 94 do not
    // form valid UTF-8 where they stand here, so they give é and the two curly quotes of
    // Windows-1252.
    const Case cases[] = {
        {"User-Agent alone", Request("Linn Kazoo/4", std::nullopt), u"Linn Kazoo/4", u"192.168.1.20"},
        {"X-AV-Client-Info wins", Request("Agent/1", "av=5.0; cn=\"Sony\""), u"av=5.0; cn=\"Sony\"", u"192.168.1.20"},
        {"an empty X-AV-Client-Info still wins", Request("Agent/1", ""), u"", u"192.168.1.20"},
        {"no header", Request(std::nullopt, std::nullopt), u"", u"192.168.1.20"},
        {"control characters go, TAB, CR and LF among them", Request("Bad\tName\r\nX\x7f\x01!", std::nullopt),
         u"BadNameX!", u"192.168.1.20"},
        {"300 characters are cut to 256", Request(longName, std::nullopt), std::u16string(256, u'x'), u"192.168.1.20"},
        {"invalid UTF-8 reads as Windows-1252", Request("Caf\xe9 \x93Player\x94", std::nullopt),
         u"Caf\u00e9 \u201cPlayer\u201d", u"192.168.1.20"},
        {"UTF-8 reads as UTF-8", Request("Caf\xc3\xa9", std::nullopt), u"Caf\u00e9", u"192.168.1.20"},
        {"an IPv4-mapped IPv6 address becomes dotted IPv4", Request("P", std::nullopt, "::ffff:10.0.0.7"), u"P",
         u"10.0.0.7"},
        {"another IPv6 address stays", Request("P", std::nullopt, "fe80::1"), u"P", u"fe80::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list must be gone before the object is built, or the lines of earlier cases would
        // follow the new one and the comparison with the whole file would fail.
        fs::remove(KnownPath());
        clsDBInterface db;

        db.IdentifyControlPoint(c.request);

        EXPECT_EQ(c.expectedName, Text(db.CurrentControlPointName));
        EXPECT_EQ(c.expectedAddress, Text(db.CurrentControlPointAddress));
        // An empty name stays empty in the object; the list file shows [unnamed] in its place.
        const std::u16string listed = c.expectedName.empty() ? u"[unnamed]" : c.expectedName;
        EXPECT_EQ(listed + u"\t" + c.expectedAddress + u"\r\n", ReadUtf16(KnownPath()));
    }
}

TEST_F(ControlPoints, CleaningKeepsCharactersOutsideTheBmpWhole)
{
    // The music note lies across the limit: it is the 256th character but takes UTF-16 units 256
    // and 257. A cut after 256 units would leave half a surrogate pair, so the limit has to count
    // characters, and the three letters behind it go.
    std::string name(255, 'a');
    name += "\xF0\x9F\x8E\xB5"; // one character, two UTF-16 units
    name += "bbb";

    const XStr cleaned = CleanControlPointName(name);

    EXPECT_EQ(257, cleaned.GetLength()) << "256 characters: 255 letters and the pair";
    EXPECT_EQ(std::u16string(255, u'a') + u"\U0001F3B5", Text(cleaned));
}

TEST_F(ControlPoints, TheKnownListKeepsTheTwentyMostRecentFirst)
{
    clsDBInterface db;
    // One more than the list holds, so that the last call has to drop a line.
    for (int i = 1; i <= 21; ++i)
        db.IdentifyControlPoint(Request("Player " + std::to_string(i), std::nullopt));

    std::u16string expected;
    // Newest first, Player 21 down to Player 2, which makes twenty lines; Player 1 is the one that
    // fell out.
    for (int i = 21; i >= 2; --i)
        expected += u"Player " + std::u16string(XStr::FromInt64(i).View()) + u"\t192.168.1.20\r\n";
    // The text from ReadUtf16 is compared without a byte-order mark, so the mark is checked on the
    // raw bytes.
    const std::string bytes = ReadBytes(KnownPath());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ("\xFF\xFE", bytes.substr(0, 2)) << "UTF-16LE with its mark";
    EXPECT_EQ(expected, ReadUtf16(KnownPath())) << "the 21st pushed the oldest out";

    // Player 5 is still listed at this point, so its line moves up and the count stays at 20.
    db.IdentifyControlPoint(Request("Player 5", std::nullopt));

    const std::u16string after = ReadUtf16(KnownPath());
    EXPECT_EQ(0u, after.find(u"Player 5\t")) << "seen again: at the top";
    EXPECT_EQ(after.find(u"Player 5\t"), after.rfind(u"Player 5\t")) << "without a second line";
    EXPECT_EQ(20, db.KnownControlPoints.GetCount());
}

TEST_F(ControlPoints, ARepeatAtTheTopWritesNothingAndADeletedListStartsOver)
{
    // The object reads this file when it is built, so both lines count as seen earlier and end up
    // below Player.
    WriteList("KnownControlPoints.txt", {Line(u"Old", u"10.0.0.1"), Line(u"Older", u"10.0.0.2")});
    clsDBInterface db;
    ASSERT_EQ(2, db.KnownControlPoints.GetCount());
    db.IdentifyControlPoint(Request("Player", std::nullopt));
    ASSERT_EQ(Line(u"Player", u"192.168.1.20") + u"\r\n" + Line(u"Old", u"10.0.0.1") + u"\r\n" +
                  Line(u"Older", u"10.0.0.2") + u"\r\n",
              ReadUtf16(KnownPath()));
    // The object still knows its three entries while the file is gone. The next two calls show the
    // difference: a repeat of the top entry is settled without touching the disk, a new one is
    // not.
    fs::remove(KnownPath());

    db.IdentifyControlPoint(Request("Player", std::nullopt));

    EXPECT_FALSE(fs::exists(KnownPath())) << "the same line at the top: no write at all";

    // Had the entries in memory been written back, the file would now hold four lines instead of
    // one.
    db.IdentifyControlPoint(Request("Other", std::nullopt));

    EXPECT_EQ(Line(u"Other", u"192.168.1.20") + u"\r\n", ReadUtf16(KnownPath()))
        << "the web site deleted the list: it starts over with the new line";
}

TEST_F(ControlPoints, BlockAndAllowListsMatchTheNameOrTheAddressWhole)
{
    struct Case {
        const char* name;
        std::vector<std::u16string> blocked;
        std::vector<std::u16string> allowed;
        const char16_t* controlPoint;
        const char16_t* address;
        bool expected;
    };
    // Without allow entries, whatever is not blocked passes; with them, the name or the address
    // has to be among them. A block entry decides over an allow entry, so Player in both lists is
    // refused. The text [unnamed] belongs to the known list and is not the name of an unnamed
    // control point, so an allow entry with that text does not match.
    const Case cases[] = {
        {"no lists", {}, {}, u"Player", u"10.0.0.1", true},
        {"blocked by name", {u"Player"}, {}, u"Player", u"10.0.0.1", false},
        {"blocked by address", {u"10.0.0.1"}, {}, u"Player", u"10.0.0.1", false},
        {"names compare whole", {u"Play"}, {}, u"Player", u"10.0.0.1", true},
        {"names compare with case", {u"player"}, {}, u"Player", u"10.0.0.1", true},
        {"an allow list of one address refuses another address", {}, {u"10.0.0.2"}, u"Player", u"10.0.0.1", false},
        {"allowed by address", {}, {u"10.0.0.1"}, u"Player", u"10.0.0.1", true},
        {"allowed by name", {}, {u"Player"}, u"Player", u"10.0.0.9", true},
        {"blocking wins", {u"Player"}, {u"Player"}, u"Player", u"10.0.0.1", false},
        {"an unnamed control point matches only by address", {}, {u"[unnamed]"}, u"", u"10.0.0.1", false},
        {"empty lines in the files are no entries", {u""}, {}, u"", u"10.0.0.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are rewritten for each case, even with no lines, so that no entry of the case
        // before carries over.
        WriteList("BlockedControlPoints.txt", c.blocked);
        WriteList("AllowedControlPoints.txt", c.allowed);
        clsDBInterface db;

        EXPECT_EQ(c.expected, db.IsControlPointAllowed(XStr(c.controlPoint), XStr(c.address)));
    }
}

TEST_F(ControlPoints, OverrideLinesBuildTheProfile)
{
    struct Case {
        const char* name;
        std::vector<std::u16string> overrides; // empty: the built-in list
        std::optional<std::string> controlPoint;
        std::function<void(const ControlPointProfile&)> check;
    };
    // Returns the format stored for a key such as Stream-.FLAC. Several checks below capture this
    // lambda by reference, so it has to be declared before the cases and outlive them.
    const auto forced = [](const ControlPointProfile& p, const char16_t* key) {
        return std::u16string(p.StreamFormats.Get(key).View());
    };
    // A line that starts with = opens an entry and holds the text to look for in the name; the
    // lines after it, up to the next such line, are its options, applied in order. A force word
    // also takes the line after it as its extensions. A later option replaces what an earlier one
    // set: [ForceAlbumArt=160] followed by [ForceAlbumArt=abc] leaves 0, not 160.
    const std::vector<Case> cases = {
        {"every flag word, in any case",
         {u"=P", u"[NoTundoPrependTrackNum]", u"[notundotrackwantfrontartist]", u"[NoTundoTrackWantEndArtist]",
          u"[NoTundoAlbumArtist]", u"[NoTundoMultiDiscTrackTitle]", u"[NoAllTracksItems]", u"[NoAlbumPrependYear]",
          u"[SimpleArtist]", u"[StreamMax16Bit]", u"[StreamMax2Channels]", u"[StreamMax48KHz]", u"[SUPPORTL24]",
          u"[SimpleBrowse]", u"[NoBrowse]"},
         "P",
         [](const ControlPointProfile& p) {
             EXPECT_TRUE(p.NoPrependTrackNum && p.NoTrackFrontArtist && p.NoTrackEndArtist && p.NoAlbumArtist);
             EXPECT_TRUE(p.NoMultiDiscTrackTitle && p.NoAllTracksItems && p.NoAlbumPrependYear && p.SimpleArtist);
             // The three limits are stored as plain numbers, the rate in hertz: [StreamMax48KHz]
             // gives 48000.
             EXPECT_EQ(16u, p.StreamMaxBits);
             EXPECT_EQ(2u, p.StreamMaxChannels);
             EXPECT_EQ(48000u, p.StreamMaxRate);
             EXPECT_TRUE(p.SupportL24 && p.SimpleBrowse && p.NoBrowse);
         }},
        {"a word must be the whole line", {u"=P", u" [SimpleBrowse]", u"[NoBrowse]x", u"[L24"}, "P",
         [](const ControlPointProfile& p) { EXPECT_FALSE(p.SimpleBrowse || p.NoBrowse || p.SupportL24); }},
        {"[forcealbumart=300] in lower case", {u"=P", u"[forcealbumart=300]"}, "P",
         [](const ControlPointProfile& p) { EXPECT_EQ(300u, p.ForceAlbumArtSize); }},
        {"letters where the digits belong give 0", {u"=P", u"[ForceAlbumArt=160]", u"[ForceAlbumArt=abc]"}, "P",
         [](const ControlPointProfile& p) { EXPECT_EQ(0u, p.ForceAlbumArtSize); }},
        {"a force word with * forces every decoded extension",
         {u"=P", u"[ForceToLPCM]", u"*", u"[NoForce]", u".mp3"}, "P",
         [&](const ControlPointProfile& p) {
             // The * stands for the extensions that the decoder callback lists: .flac, .mp3 and
             // .ogg. Each key is Stream- plus the extension in upper case. For .ogg, LPCM also
             // replaces the MP3 that came from the settings.
             EXPECT_EQ(u"LPCM", forced(p, u"Stream-.FLAC"));
             EXPECT_EQ(u"LPCM", forced(p, u"Stream-.OGG"));
             // [NoForce] leaves the key in the map with an empty value instead of removing it,
             // which is why Has is checked too.
             EXPECT_EQ(u"", forced(p, u"Stream-.MP3"));
             EXPECT_TRUE(p.StreamFormats.Has(u"Stream-.MP3"));
         }},
        {"an extension list split at semicolons; later lines win",
         {u"=P", u"[ForceToWave]", u".flac;.wv", u"[ForceToMP3]", u".wv", u"[ForceToDoP]", u".dsf",
          u"[ForceToSINGLE]", u".ape"},
         "P",
         [&](const ControlPointProfile& p) {
             // [ForceToWave] first gives WAVE to both .flac and .wv, then [ForceToMP3] replaces
             // the value of .wv. The stored value has its own fixed spelling, whatever the case of
             // the word: [ForceToSINGLE] gives single.
             EXPECT_EQ(u"WAVE", forced(p, u"Stream-.FLAC"));
             EXPECT_EQ(u"MP3", forced(p, u"Stream-.WV"));
             EXPECT_EQ(u"DoP", forced(p, u"Stream-.DSF"));
             EXPECT_EQ(u"single", forced(p, u"Stream-.APE"));
         }},
        {"the line after a force word is used up, not read as an option", {u"=P", u"[ForceToMP3]", u"[NoBrowse]"},
         "P",
         [&](const ControlPointProfile& p) {
             // [NoBrowse] is taken here as a list of one extension and put in upper case, which
             // gives the odd key checked below.
             EXPECT_FALSE(p.NoBrowse);
             EXPECT_EQ(u"MP3", forced(p, u"Stream-[NOBROWSE]"));
         }},
        {"the line after [NoForce] is also an option line", {u"=P", u"[NoForce]", u"[SimpleBrowse]"}, "P",
         [](const ControlPointProfile& p) { EXPECT_TRUE(p.SimpleBrowse); }},
        {"a force word on the last line does nothing", {u"=P", u"[ForceToWAVE]"}, "P",
         [](const ControlPointProfile& p) { EXPECT_EQ(1u, p.StreamFormats.GetCount()) << "the setting's one key"; }},
        {"the first entry whose text is in the name, with case", {u"=Xbox", u"[NoBrowse]", u"=box", u"[SimpleBrowse]"},
         "My Xbox 360",
         [](const ControlPointProfile& p) {
             // My Xbox 360 contains both Xbox and box, so the order of the entries decides;
             // options of a second fitting entry are not added.
             EXPECT_TRUE(p.NoBrowse);
             EXPECT_FALSE(p.SimpleBrowse);
         }},
        {"no entry in the name: the no-identification entry",
         {u"=Xbox", u"[NoBrowse]", u"={no-identification}", u"[SimpleArtist]"}, "my xbox",
         [](const ControlPointProfile& p) {
             // The search minds case: my xbox does not contain Xbox.
             EXPECT_FALSE(p.NoBrowse);
             EXPECT_TRUE(p.SimpleArtist);
         }},
        {"a bare = matches every named control point", {u"=", u"[SimpleArtist]", u"={no-identification}", u"[NoBrowse]"},
         "Anything",
         [](const ControlPointProfile& p) {
             // Empty text is found in every name, so a bare = hides the entries after it from
             // named control points.
             EXPECT_TRUE(p.SimpleArtist);
             EXPECT_FALSE(p.NoBrowse);
         }},
        {"an unnamed control point gets the no-identification entry",
         {u"=", u"[SimpleArtist]", u"={no-identification}", u"[NoBrowse]"}, std::nullopt,
         [](const ControlPointProfile& p) {
             // Without headers the name is empty, and the bare = is passed over although it comes
             // first.
             EXPECT_FALSE(p.SimpleArtist);
             EXPECT_TRUE(p.NoBrowse);
         }},
        {"lines before the first entry are ignored", {u"[NoBrowse]", u"=P", u"[SimpleBrowse]"}, "P",
         [](const ControlPointProfile& p) {
             EXPECT_FALSE(p.NoBrowse);
             EXPECT_TRUE(p.SimpleBrowse);
         }},
        {"the built-in list when the file has no line: Xbox", {}, "Xbox One",
         [&](const ControlPointProfile& p) {
             EXPECT_EQ(u"LPCM", forced(p, u"Stream-.FLAC"));
             EXPECT_EQ(u"", forced(p, u"Stream-.MP3"));
         }},
        {"the built-in list: an unknown player gets the no-identification entry", {}, "Unknown Player",
         [](const ControlPointProfile& p) {
             EXPECT_TRUE(p.NoPrependTrackNum && p.NoTrackFrontArtist && p.NoTrackEndArtist && p.NoAlbumArtist);
             EXPECT_FALSE(p.NoMultiDiscTrackTitle) << "the setting is 1";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteList("OverrideSettings.txt", c.overrides);
        // With TundoMultiDiscTrackTitle at 1, NoMultiDiscTrackTitle starts as false, so the first
        // case shows that its flag word sets it. Stream-.OGG gives the map one key from the
        // settings, which a force line can replace.
        WriteSettings({{u"TundoMultiDiscTrackTitle", u"1"}, {u"Stream-.OGG", u"MP3"}});
        LibraryServices services;
        // Replaces the decoders' own list with three fixed extensions, so the result of * does not
        // depend on installed decoders.
        services.listDecoderExtensions = [](XStrList& extensions) {
            for (const char16_t* extension : {u".flac", u".mp3", u".ogg"})
                extensions.Add(extension);
        };
        clsDBInterface db(services);
        db.IdentifyControlPoint(Request(c.controlPoint, std::nullopt));

        const ControlPointProfile profile = db.ResolveControlPointOptions();

        c.check(profile);
    }
}

TEST_F(ControlPoints, TheProfileStartsFromTheSettings)
{
    // An entry that fits nobody is needed here: a file without lines would bring in the built-in
    // list, whose no-identification entry changes the flags under test.
    WriteList("OverrideSettings.txt", {u"=Nobody"});
    // For the INV keys a value other than 0 turns the matching No field on: 1 and 2 give true, 0
    // gives false. TundoTrackWantFrontArtistINV is left out and its field stays false.
    WriteSettings({{u"TundoPrependTrackNumINV", u"1"}, {u"TundoAlbumArtistINV", u"2"}, {u"TundoAllTracksINV", u"0"},
                   {u"Stream-.FLAC", u"WAVE"}, {u"stream-.wv", u"MP3"}});
    clsDBInterface db;
    db.IdentifyControlPoint(Request("Player", std::nullopt));

    const ControlPointProfile profile = db.ResolveControlPointOptions();

    EXPECT_TRUE(profile.NoPrependTrackNum);
    EXPECT_TRUE(profile.NoAlbumArtist);
    EXPECT_FALSE(profile.NoTrackFrontArtist);
    EXPECT_FALSE(profile.NoAllTracksItems);
    EXPECT_TRUE(profile.NoMultiDiscTrackTitle) << "TundoMultiDiscTrackTitle is 0: not inverted";
    EXPECT_EQ(u"WAVE", Text(profile.StreamFormats.Get(u"Stream-.FLAC")));
    EXPECT_FALSE(profile.StreamFormats.Has(u"stream-.wv")) << "the prefix is case-sensitive";
    EXPECT_EQ(nullptr, db.ControlPointOverrides.GetCurrent()) << "no entry and no no-identification entry";
}

TEST(HasBrowseSettingChanged, KnowsTheSettingsOfBrowseAnswersAndTheStreamPrefix)
{
    // The MP3 bit rate sets the size and bit rate of announced MP3 resources;
    // the radio directories' settings what their containers list.
    const char16_t* const keys[] = {
        u"TundoUPnPMax2Chan",   u"TundoUPnPMax16Bit",       u"TundoUPnPMax48KHz",
        u"TundoUPnPRPGEnable",  u"TundoUPnPRPG24Bit",       u"TundoL24",
        u"TundoNoUpStreamArt",  u"TundoGroupAtoZCount",     u"TundoRadioTimeUN",
        u"TundoDynamicPlaylistCnt", u"SortHandling",        u"TundoHideAlbums",
        u"TundoContributeArtWithMain", u"TundoPrependTrackNumINV", u"TundoTrackWantFrontArtistINV",
        u"TundoTrackWantEndArtistINV", u"TundoAlbumArtistINV", u"TundoMultiDiscTrackTitle",
        u"TundoAllTracksINV",   u"TundoUPnPMp3BitRate",     u"TundoRadioOpmlUrl",
        u"TundoRadioPartnerId", u"TundoRadioDirectoryHost", u"Stream-.FLAC"};
    for (const char16_t* key : keys) {
        SettingsMap changed;
        // The key alone decides, so an empty value, as a removed setting may have, is enough.
        changed.Set(key, u"");
        EXPECT_TRUE(HasBrowseSettingChanged(changed)) << XStr(key).ToUtf8();
    }
    // stream-.flac and tundol24 differ from known keys in case alone, so the comparison has to be
    // exact.
    for (const char16_t* key : {u"TundoDebug", u"stream-.flac", u"MenuIconsBackGround", u"tundol24",
                                u"TundoUPnPRPGAlbumGain", u"TheHandling", u"TundoName"}) {
        SettingsMap changed;
        changed.Set(key, u"1");
        EXPECT_FALSE(HasBrowseSettingChanged(changed)) << XStr(key).ToUtf8();
    }
}

TEST_F(ControlPoints, ChangedSettingsEmptyTheResultCacheOnlyForBrowseKeys)
{
    int emptied = 0;
    LibraryServices services;
    services.emptyResultCache = [&emptied](clsDBInterface&) { ++emptied; };
    WriteSettings({{u"TundoDebug", u"0"}});
    clsDBInterface db(services);
    // Applies the starting settings, so that each step below is compared with the state before it.
    // This call must not empty the cache, as the first steps expect a count of 0.
    db.ApplyChangedSettings();
    struct Step {
        const char* name;
        std::vector<std::pair<const char16_t*, const char16_t*>> settings;
        // The running total since the start, not the count of this step.
        int emptiedAfter;
    };
    // The steps build on one another through the same object. Each gives the whole settings file,
    // so a key that is left out counts as removed: the last step drops TundoHideAlbums and raises
    // the total from 2 to 3.
    const Step steps[] = {
        {"a key that does not shape browsing", {{u"TundoDebug", u"1"}}, 0},
        {"nothing changed", {{u"TundoDebug", u"1"}}, 0},
        {"a browse key", {{u"TundoDebug", u"1"}, {u"TundoHideAlbums", u"1"}}, 1},
        {"a stream key", {{u"TundoDebug", u"1"}, {u"TundoHideAlbums", u"1"}, {u"Stream-.WAV", u"LPCM"}}, 2},
        {"a removed browse key", {{u"TundoDebug", u"1"}, {u"Stream-.WAV", u"LPCM"}}, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        WriteSettings(step.settings);

        db.ApplyChangedSettings();

        EXPECT_EQ(step.emptiedAfter, emptied);
    }
}

} // namespace
