// The DIDL item writer: the resources (URLs, protocolInfo, sizes, bitrates)
// and metadata of child entries of every kind, for the formats the settings,
// the control point's profile and the "Stream As" containers ask for.

#include "server/browse/DidlItems.h"

#include "BrowseTestSupport.h"
#include "server/browse/NodeBuilders.h"
#include "server/common/SettingsStore.h"
#include "server/library/clsDBInterface.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

using browsetest::BrowseTest;
using browsetest::ChildText;
using browsetest::ExpectSchemaValid;
using browsetest::ItemElements;
using browsetest::ResourceLines;

namespace {

// Build passes base URLs with a placeholder host. These are the bases expected after the writer
// has put one of the server addresses in its place.
const std::string kAt1 = "http://192.168.1.20:26125/content/";
const std::string kAt2 = "http://10.0.0.5:26125/content/";
// The FLAC, WAV and MP3 texts say CI=0 for converted streams as well as for stored files. What
// tells the two apart in an expected line is ".forced" in the URL.
const std::string kFlac = "http-get:*:audio/x-flac:DLNA.ORG_PN=FLAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                          "DLNA.ORG_FLAGS=03700000000000000000000000000000";
const std::string kWav = "http-get:*:audio/wav:DLNA.ORG_PN=WAV;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                         "DLNA.ORG_FLAGS=03700000000000000000000000000000";
const std::string kMp3 = "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                         "DLNA.ORG_FLAGS=03700000000000000000000000000000";
// Only the tail of the LPCM text. The cases put "http-get:*:audio/L16" before it, followed by
// ";rate=96000" and the like for other rates; at 44100 Hz no rate is written.
const std::string kLpcm = ":DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1";
const std::string kOctetStream = "http-get:*:application/octet-stream:*";
const std::string kOneSecond = " duration=0:00:01.000";

// What an entry carries of its source.
struct Source {
    // The defaults describe one second of a 16-bit, 44.1 kHz stereo FLAC file, so a case names
    // just the fields that differ.
    int32_t kind = ChildEntry::LibraryTrack;
    const char16_t* path = u"/music/Juno Barrow/First Light/01 - Dawn Song.flac";
    int32_t rate = 44100;
    int16_t bits = 16;
    int16_t channels = 2;
    // In bits a second, while the bitrate of a resource is in bytes: 2304000 / 8 = 288000. With 0
    // here the file's number comes from size and length instead: 5000000 bytes in 2000 ms give
    // 2500000.
    int32_t bitrate = 0;
    int32_t lengthMs = 1000;
    // With both size and bit rate at 0, the resource of the stored file carries neither number.
    // Converted streams are still sized, since theirs follow from the format and the length.
    int64_t size = 0;
    int64_t itemId = 5;
    const char16_t* streamFormat = u"";
};

// Size and bit rate disagree on purpose of the check: 3000000 bytes in one second would give
// bitrate=3000000, but the cases expect 288000, so a stored bit rate goes before one worked out
// from the size.
const Source kFlac9624{.rate = 96000, .bits = 24, .bitrate = 2304000, .size = 3000000};
// One second of 16-bit stereo: 44100 × 2 × 2 = 176400 bytes of samples and a 44-byte header make
// 176444, and 176400 × 8 = 1411200 bits a second.
const Source kWavFile{.path = u"/music/Ada Stone/Singles/01 - Loose Track.wav", .bitrate = 1411200, .size = 176444};

// The FixedURLs rows the station, capture and fixed-URL cases name: iId,
// shown text, file size, length, URL, art, audio format, radio time.
constexpr const char16_t* kFixedRows[] = {
    u"17, 'Harbour Radio', 0, 0, 'http://radio.invalid/stream', '', 'aac', 0",
    u"18, 'Timed Radio', 0, 0, 'http://radio.invalid/timed', 'http://radio.invalid/logo.png', 'mp3', 1",
    u"19, 'Remote Song', 4000000, 240000, 'https://files.invalid/song.mp3', '', '', 0",
    u"20, 'Line In', 0, 0, 'c:\\Line In.WASAPI', '', '', 0",
};

// SetUp gives every test a cache database holding the rows above and one container without
// options. A test describes an entry with Entry, has Build write it and reads the answer back as
// XML elements, so most checks look at parsed values and not at the raw text.
class DidlItems : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        db_ = MakeDb();
        // Held to the end of SetUp, also while Register locks BrowseMutex again, so the mutex has
        // to be one that the same thread can lock twice.
        std::lock_guard lock(BrowseMutex);
        // The cache has to be open before rows can go into it. A failed ASSERT here ends SetUp,
        // and the test body is then not run.
        ASSERT_TRUE(db_->OpenCacheDB(false));
        for (const char16_t* row : kFixedRows)
            ASSERT_TRUE(ExecSQLIgnoreText(db_->CacheDB, XStr::Formatted(u"INSERT INTO FixedURLs VALUES(%s);", row)));
        parent_ = Register(u"");
    }

    // A container under the root named after its option text.
    int32_t Register(const char16_t* options)
    {
        std::lock_guard lock(BrowseMutex);
        // The options become part of the name too, so containers with different options have
        // different names under the same root: "Album" for the plain one, "AlbumOther" for the
        // options "Other".
        const XStr name = XStr(u"Album") + options;
        return static_cast<int32_t>(db_->ContainerAddToCache({
            .parent = db_->RootContainer, .name = name.GetText(), .path = u"0\\Album\\", .optionText = options}));
    }

    std::string ParentId(int32_t parent) { return IdOf(*db_, parent); }

    // Fills in only what Source holds. People, genres, albums, year, art key, sort text and track
    // numbers stay at the defaults of ChildEntry, and tests that need them set them on the
    // returned entry. The title is the same for every entry, which lets a test see when the writer
    // takes a row's text instead.
    static ChildEntry Entry(const Source& source, int32_t parent)
    {
        ChildEntry entry;
        entry.Kind = source.kind;
        entry.Parent = parent;
        entry.Title = u"Dawn Song";
        entry.ItemId = source.itemId;
        entry.SampleRate = source.rate;
        entry.Bits = source.bits;
        entry.Channels = source.channels;
        entry.Bitrate = source.bitrate;
        entry.LengthMs = source.lengthMs;
        entry.Size = source.size;
        entry.FilePath = source.path;
        entry.StreamFormat = source.streamFormat;
        return entry;
    }

    // The item text BuildDidlItem appends for entry.
    std::string Build(const ChildEntry& entry, const ItemFormatSettings& settings = {},
                      const ControlPointProfile& profile = {},
                      const std::vector<std::string>& addresses = {"192.168.1.20"}, const char* filter = "*")
    {
        // Build takes the lock itself and uses a new buffer for each call, so its result is
        // exactly one item's text. A test that needs several items in one buffer has to call
        // BuildDidlItem directly and hold the mutex around it.
        std::lock_guard lock(BrowseMutex);
        DidlBuffer out;
        // The return value is not looked at: an item that is not written leaves the buffer empty,
        // and the caller sees an empty string.
        BuildDidlItem(*db_, entry, out, addresses, filter, "http://0.0.0.0:26125/aa", settings,
                      "http://0.0.0.0:26125/content", profile);
        return out.Text();
    }

    std::unique_ptr<clsDBInterface> db_;
    // The container without options, used as the parent wherever a case does not ask for "Stream
    // As" behaviour.
    int32_t parent_ = 0;
};

// The search goes on behind the inserted text, so a replacement that contains the mark is not
// replaced again. The mark must not be empty, because find would then match at every position and
// the loop would not end.
std::string Replaced(std::string text, const std::string& mark, const std::string& with)
{
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size()))
        text.replace(at, mark.size(), with);
    return text;
}

// Each case compares the complete resource list, so order and number count as well as text. With
// nothing forced, a library file is offered as itself, as WAV, as LPCM and as itself again; a WAV
// file leaves out the converted WAV. A forced format leaves one resource for each address. The
// option text of the parent container goes before the profile: "streamasmp3" wins over a profile
// that says WAVE.
TEST_F(DidlItems, ResourcesFollowTheFormatRules)
{
    struct Case {
        const char* name;
        // Rate, bits and channels of 0, as for a station or a text line, come out as 44100 Hz, 16
        // bits and 2 channels. An entry outside the library takes its length from its row: the
        // fixed URL has lengthMs 0 here, and the row's 240000 ms give duration=0:04:00.000.
        Source source;
        // Max48KHz turns 96000 Hz into 48000 with 1 and into 88000 with 2. The stored file's
        // resource then names the lower rate in its URL and attributes but keeps its size and bit
        // rate. L24 replaces 16-bit LPCM by 24-bit stereo. RPG24Bit together with RPGEnable raises
        // a 16-bit source to 24 bits in the converted stream, 44100 × 3 × 2 = 264600 bytes a
        // second, and does not touch the stored file.
        ItemFormatSettings settings;
        // The key is "Stream-" and the extension in capitals, which is a lone "." for a path
        // without a dot. Stations are looked up as ".RADIO" whatever their stream format is, and
        // capture inputs as ".WASAPI".
        std::vector<std::pair<const char16_t*, const char16_t*>> streamFormats; // the profile's "Stream-" values
        // Empty means the fixture's plain container. Any other text gets a container of its own,
        // whose option text the writer reads for the forced format.
        const char16_t* parentOptions;
        std::vector<std::string> addresses;
        // A line is URL, protocolInfo and attributes, parted by " | ", and the last part is
        // missing when there are no attributes. In "c2/b24/f96000/d5-{p}.flac" the URL carries
        // channels, bits, rate, a letter for the kind with the item id, the parent's object id and
        // the extension.
        std::vector<std::string> expected; // "{p}": the parent's object id
        // The class follows the kind and the format: broadcast for stations and capture inputs,
        // musicTrack for known audio files, plain audioItem for an unknown extension and plain
        // item for a text line.
        const char* itemClass;
    };
    // Starts with the separator. Where size and bitrate come first, substr(2) cuts off " |" and
    // keeps the blank that parts the attributes.
    const std::string flac96 = " | bitsPerSample=24 sampleFrequency=96000 nrAudioChannels=2" + kOneSecond;
    const std::string cd = " bitsPerSample=16 sampleFrequency=44100 nrAudioChannels=2";
    // Stations and capture inputs have no end, so their resources carry no size, bitrate or
    // duration, just the format.
    const std::string stationNumbers = " | bitsPerSample=16 sampleFrequency=44100 nrAudioChannels=2";
    const char* musicTrack = "object.item.audioItem.musicTrack";
    const char* broadcast = "object.item.audioItem.audioBroadcast";
    const std::vector<std::string> one = {"192.168.1.20"};
    // Uncompressed sizes are rate × bytes per sample × channels × seconds, with 44 bytes more for
    // WAV. For the 96/24 file that is 96000 × 3 × 2 = 576000, so 576044 as WAV and 576000 as L24;
    // 16-bit LPCM takes 96000 × 2 × 2 = 384000. Six channels at 48000 Hz for 2 s make 48000 × 3 ×
    // 6 × 2 + 44 = 1728044, but the L24 resource is cut to stereo: 48000 × 3 × 2 × 2 = 576000. DoP
    // gives 176400 × 3 × 2 + 44 = 1058444. The bitrate leaves the header out.
    const Case cases[] = {
        {"96/24 FLAC: the file, WAV, LPCM 16 and the file again", kFlac9624, {}, {}, u"", one,
         {kAt1 + "c2/b24/f96000/d5-{p}.flac | " + kFlac + " | size=3000000 bitrate=288000" + flac96.substr(2),
          kAt1 + "c2/b24/f96000/d5-{p}.forced.wav | " + kWav + " | size=576044 bitrate=576000" + flac96.substr(2),
          kAt1 + "c2/b16/f96000/d5-{p}.forced.l16 | http-get:*:audio/L16;rate=96000" + kLpcm +
              " | size=384000 bitrate=384000 bitsPerSample=16 sampleFrequency=96000 nrAudioChannels=2" + kOneSecond,
          kAt1 + "c2/b24/f96000/d5-{p}.flac | " + kFlac + " | size=3000000 bitrate=288000" + flac96.substr(2)},
         musicTrack},
        {"TundoL24: the LPCM resource is L24", kFlac9624, {.L24 = true}, {}, u"", one,
         {kAt1 + "c2/b24/f96000/d5-{p}.flac | " + kFlac + " | size=3000000 bitrate=288000" + flac96.substr(2),
          kAt1 + "c2/b24/f96000/d5-{p}.forced.wav | " + kWav + " | size=576044 bitrate=576000" + flac96.substr(2),
          kAt1 + "c2/b24/f96000/d5-{p}.forced.l24 | http-get:*:audio/L24;rate=96000;channels=2:*" +
              " | size=576000 bitrate=576000" + flac96.substr(2),
          kAt1 + "c2/b24/f96000/d5-{p}.flac | " + kFlac + " | size=3000000 bitrate=288000" + flac96.substr(2)},
         musicTrack},
        {"TundoUPnPMax48KHz 1: every resource at 48000 Hz", kFlac9624, {.Max48KHz = 1}, {}, u"", one,
         {kAt1 + "c2/b24/f48000/d5-{p}.flac | " + kFlac +
              " | size=3000000 bitrate=288000 bitsPerSample=24 sampleFrequency=48000 nrAudioChannels=2" + kOneSecond,
          kAt1 + "c2/b24/f48000/d5-{p}.forced.wav | " + kWav +
              " | size=288044 bitrate=288000 bitsPerSample=24 sampleFrequency=48000 nrAudioChannels=2" + kOneSecond,
          kAt1 + "c2/b16/f48000/d5-{p}.forced.l16 | http-get:*:audio/L16;rate=48000" + kLpcm +
              " | size=192000 bitrate=192000 bitsPerSample=16 sampleFrequency=48000 nrAudioChannels=2" + kOneSecond,
          kAt1 + "c2/b24/f48000/d5-{p}.flac | " + kFlac +
              " | size=3000000 bitrate=288000 bitsPerSample=24 sampleFrequency=48000 nrAudioChannels=2" +
              kOneSecond},
         musicTrack},
        {"TundoUPnPMax48KHz 2: 88000 Hz, not 88200", kFlac9624, {.Max48KHz = 2}, {}, u"", one,
         {kAt1 + "c2/b24/f88000/d5-{p}.flac | " + kFlac +
              " | size=3000000 bitrate=288000 bitsPerSample=24 sampleFrequency=88000 nrAudioChannels=2" + kOneSecond,
          kAt1 + "c2/b24/f88000/d5-{p}.forced.wav | " + kWav +
              " | size=528044 bitrate=528000 bitsPerSample=24 sampleFrequency=88000 nrAudioChannels=2" + kOneSecond,
          kAt1 + "c2/b16/f88000/d5-{p}.forced.l16 | http-get:*:audio/L16;rate=88000" + kLpcm +
              " | size=352000 bitrate=352000 bitsPerSample=16 sampleFrequency=88000 nrAudioChannels=2" + kOneSecond,
          kAt1 + "c2/b24/f88000/d5-{p}.flac | " + kFlac +
              " | size=3000000 bitrate=288000 bitsPerSample=24 sampleFrequency=88000 nrAudioChannels=2" +
              kOneSecond},
         musicTrack},
        {"WAV: the file, LPCM and the file again, no forced WAV", kWavFile, {}, {}, u"", one,
         {kAt1 + "c2/b16/f44100/d5-{p}.wav | " + kWav + " | size=176444 bitrate=176400" + cd + kOneSecond,
          kAt1 + "c2/b16/f44100/d5-{p}.forced.l16 | http-get:*:audio/L16" + kLpcm + " | size=176400 bitrate=176400" +
              cd + kOneSecond,
          kAt1 + "c2/b16/f44100/d5-{p}.wav | " + kWav + " | size=176444 bitrate=176400" + cd + kOneSecond},
         musicTrack},
        {"6 channels with TundoL24: the L24 resource is stereo",
         {.rate = 48000, .bits = 24, .channels = 6, .lengthMs = 2000, .size = 5000000}, {.L24 = true}, {}, u"", one,
         {kAt1 + "c6/b24/f48000/d5-{p}.flac | " + kFlac +
              " | size=5000000 bitrate=2500000 bitsPerSample=24 sampleFrequency=48000 nrAudioChannels=6 "
              "duration=0:00:02.000",
          kAt1 + "c6/b24/f48000/d5-{p}.forced.wav | " + kWav +
              " | size=1728044 bitrate=864000 bitsPerSample=24 sampleFrequency=48000 nrAudioChannels=6 "
              "duration=0:00:02.000",
          kAt1 + "c2/b24/f48000/d5-{p}.forced.l24 | http-get:*:audio/L24;rate=48000;channels=2:*" +
              " | size=576000 bitrate=288000 bitsPerSample=24 sampleFrequency=48000 nrAudioChannels=2 "
              "duration=0:00:02.000",
          kAt1 + "c6/b24/f48000/d5-{p}.flac | " + kFlac +
              " | size=5000000 bitrate=2500000 bitsPerSample=24 sampleFrequency=48000 nrAudioChannels=6 "
              "duration=0:00:02.000"},
         musicTrack},
        {"two addresses: each format at every address in turn", kWavFile, {}, {}, u"", {"192.168.1.20", "10.0.0.5"},
         {kAt1 + "c2/b16/f44100/d5-{p}.wav | " + kWav + " | size=176444 bitrate=176400" + cd + kOneSecond,
          kAt2 + "c2/b16/f44100/d5-{p}.wav | " + kWav + " | size=176444 bitrate=176400" + cd + kOneSecond,
          kAt1 + "c2/b16/f44100/d5-{p}.forced.l16 | http-get:*:audio/L16" + kLpcm + " | size=176400 bitrate=176400" +
              cd + kOneSecond,
          kAt2 + "c2/b16/f44100/d5-{p}.forced.l16 | http-get:*:audio/L16" + kLpcm + " | size=176400 bitrate=176400" +
              cd + kOneSecond,
          kAt1 + "c2/b16/f44100/d5-{p}.wav | " + kWav + " | size=176444 bitrate=176400" + cd + kOneSecond,
          kAt2 + "c2/b16/f44100/d5-{p}.wav | " + kWav + " | size=176444 bitrate=176400" + cd + kOneSecond},
         musicTrack},
        {"profile WAVE: only the forced WAV", kFlac9624, {}, {{u"Stream-.FLAC", u"WAVE"}}, u"", one,
         {kAt1 + "c2/b24/f96000/d5-{p}.forced.wav | " + kWav + " | size=576044 bitrate=576000" + flac96.substr(2)},
         musicTrack},
        {"profile single: only the file", kFlac9624, {}, {{u"Stream-.FLAC", u"single"}}, u"", one,
         {kAt1 + "c2/b24/f96000/d5-{p}.flac | " + kFlac + " | size=3000000 bitrate=288000" + flac96.substr(2)},
         musicTrack},
        {"profile DoP: DSD over PCM, 24 bit at 176400 Hz with the WAVE header", kFlac9624, {},
         {{u"Stream-.FLAC", u"DoP"}}, u"", one,
         {kAt1 + "c2/b24/f176400/d5-{p}.forced.wavdop | " + kWav +
          " | size=1058444 bitrate=1058400 bitsPerSample=24 sampleFrequency=176400 nrAudioChannels=2" + kOneSecond},
         musicTrack},
        {"streamasmp3 over the profile", kFlac9624, {}, {{u"Stream-.FLAC", u"WAVE"}},
         u"+*+streamasmp3+*+nodisplay=0\\Additional\\Stream As\\", one,
         {kAt1 + "c2/b24/f96000/d5-{p}.forced.mp3 | " + kMp3 + " | size=32000 bitrate=32000" + flac96.substr(2)},
         musicTrack},
        {"ReplayGain 24 bit: a 16-bit file forced to LPCM with TundoL24 becomes L24", {},
         {.RPGEnable = true, .RPG24Bit = true, .L24 = true}, {{u"Stream-.FLAC", u"LPCM"}}, u"", one,
         {kAt1 + "c2/b24/f44100/d5-{p}.forced.l24 | http-get:*:audio/L24;rate=44100;channels=2:*" +
          " | size=264600 bitrate=264600 bitsPerSample=24 sampleFrequency=44100 nrAudioChannels=2" + kOneSecond},
         musicTrack},
        {"ReplayGain 24 bit leaves the stored file alone", {}, {.RPGEnable = true, .RPG24Bit = true, .L24 = true},
         {{u"Stream-.FLAC", u"single"}}, u"", one,
         {kAt1 + "c2/b16/f44100/d5-{p}.flac | " + kFlac + " |" + cd + kOneSecond}, musicTrack},
        {"a station: MP3, WAV and LPCM at 16 bit, 44100 Hz, no size",
         {.kind = ChildEntry::RadioStation, .rate = 0, .bits = 0, .channels = 0, .lengthMs = 0, .itemId = 17,
          .streamFormat = u".aac"},
         {}, {}, u"", one,
         {kAt1 + "c2/b16/f44100/r17-{p}.forced.mp3 | " + kMp3 + stationNumbers,
          kAt1 + "c2/b16/f44100/r17-{p}.forced.wav | " + kWav + stationNumbers,
          kAt1 + "c2/b16/f44100/r17-{p}.forced.l16 | http-get:*:audio/L16" + kLpcm + stationNumbers},
         broadcast},
        {"a station with single: its own URL",
         {.kind = ChildEntry::RadioStation, .lengthMs = 0, .itemId = 17, .streamFormat = u".aac"}, {},
         {{u"Stream-.RADIO", u"single"}}, u"", one, {"http://radio.invalid/stream | http-get:*:audio/aac:*"},
         broadcast},
        {"a radio-time station with single: a playlist",
         {.kind = ChildEntry::RadioStation, .lengthMs = 0, .itemId = 18, .streamFormat = u".mp3"}, {},
         {{u"Stream-.RADIO", u"single"}}, u"", one,
         {kAt1 + "c2/b16/f44100/r18-{p}.m3u | http-get:*:audio/mpegurl:*" + stationNumbers}, broadcast},
        {"a capture input ignores single",
         {.kind = ChildEntry::CaptureInput, .lengthMs = 0, .itemId = 20}, {}, {{u"Stream-.WASAPI", u"single"}}, u"",
         one,
         {kAt1 + "c2/b16/f44100/w20-{p}.forced.mp3 | " + kMp3 + stationNumbers,
          kAt1 + "c2/b16/f44100/w20-{p}.forced.wav | " + kWav + stationNumbers,
          kAt1 + "c2/b16/f44100/w20-{p}.forced.l16 | http-get:*:audio/L16" + kLpcm + stationNumbers},
         broadcast},
        {"an https file outside the library: one resource, its URL",
         {.kind = ChildEntry::FixedUrl, .lengthMs = 0, .itemId = 19}, {}, {}, u"", one,
         {"https://files.invalid/song.mp3 | http-get:*:audio/mpeg:* | duration=0:04:00.000"}, musicTrack},
        {"a text line", {.kind = ChildEntry::TextLine, .rate = 0, .bits = 0, .channels = 0, .lengthMs = 0, .itemId = 7},
         {}, {}, u"", one, {kAt1 + "c2/b16/f44100/_ignore7-{p}.txt | " + kOctetStream}, "object.item"},
        {"an unknown extension: an audio item served as octet-stream",
         {.path = u"/music/odd/track.xyz", .size = 1000}, {}, {}, u"", one,
         {kAt1 + "c2/b16/f44100/d5-{p}.xyz | " + kOctetStream + " | size=1000 bitrate=1000" + cd + kOneSecond,
          kAt1 + "c2/b16/f44100/d5-{p}.forced.wav | " + kWav + " | size=176444 bitrate=176400" + cd + kOneSecond,
          kAt1 + "c2/b16/f44100/d5-{p}.forced.l16 | http-get:*:audio/L16" + kLpcm + " | size=176400 bitrate=176400" +
              cd + kOneSecond,
          kAt1 + "c2/b16/f44100/d5-{p}.xyz | " + kOctetStream + " | size=1000 bitrate=1000" + cd + kOneSecond},
         "object.item.audioItem"},
        {"a path without a dot: the extension \".\"", {.path = u"/music/odd/README", .size = 0}, {},
         {{u"Stream-.", u"single"}}, u"", one, {kAt1 + "c2/b16/f44100/d5-{p}. | " + kOctetStream + " |" + cd + kOneSecond},
         "object.item.audioItem"},
        {"a negative iId", {.itemId = -9001}, {}, {{u"Stream-.FLAC", u"single"}}, u"", one,
         {kAt1 + "c2/b16/f44100/d-9001-{p}.flac | " + kFlac + " |" + cd + kOneSecond}, musicTrack},
        {"no server address: no resource, no class", kFlac9624, {}, {}, u"", {}, {}, ""},
    };
    std::vector<std::string> answers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t parent = c.parentOptions[0] ? Register(c.parentOptions) : parent_;
        ControlPointProfile profile;
        for (const auto& [key, value] : c.streamFormats)
            profile.StreamFormats.Set(key, value);

        const std::string didl = Build(Entry(c.source, parent), c.settings, profile, c.addresses);

        const std::vector<DidlXmlElement> items = ItemElements(didl);
        // Fatal because items[0] is read below. A failure here ends the whole test, so the cases
        // after it do not run.
        ASSERT_EQ(1u, items.size()) << didl;
        std::vector<std::string> expected;
        // Object ids are given out when a container is registered, so the parent's id can only be
        // filled in at run time.
        for (const std::string& line : c.expected)
            expected.push_back(Replaced(line, "{p}", ParentId(parent)));
        EXPECT_EQ(expected, ResourceLines(items[0]));
        EXPECT_EQ(c.itemClass, ChildText(items[0], "upnp", "class"));
        // The item written without any address has an empty class and is kept out of the schema
        // check.
        if (!c.expected.empty())
            answers.push_back(didl);
    }
    ExpectSchemaValid(answers);
}

TEST_F(DidlItems, TheMp3SizeFollowsTheBitRateSetting)
{
    // The setting is read once per answer, with the other format settings.
    struct Case {
        // The kbit/s value becomes bytes a second for the resource: 256 × 1000 / 8 = 32000, and 60
        // s of it are 1920000 bytes; 320 gives 40000 and 2400000. The rate and size of the source
        // do not enter into it.
        const char16_t* setting;
        const char* numbers;
    };
    // 60 s at the setting's kbit/s; below 32 counts as 256.
    const Case cases[] = {
        {u"0", "size=1920000 bitrate=32000"},
        {u"16", "size=1920000 bitrate=32000"},
        {u"320", "size=2400000 bitrate=40000"},
    };
    ControlPointProfile profile;
    // Forcing MP3 leaves the one resource whose numbers depend on the setting.
    profile.StreamFormats.Set(u"Stream-.FLAC", u"MP3");
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.setting).ToUtf8());
        WriteSettings({{u"TundoUPnPMp3BitRate", c.setting}});
        // Every round writes another value, so what was loaded in the round before has to be
        // dropped between the write and ReadItemFormatSettings.
        ForgetLoadedSettings();

        const std::string didl = Build(Entry({.lengthMs = 60000}, parent_), ReadItemFormatSettings(), profile);

        const std::vector<DidlXmlElement> items = ItemElements(didl);
        ASSERT_EQ(1u, items.size());
        EXPECT_EQ((std::vector<std::string>{kAt1 + "c2/b16/f44100/d5-" + ParentId(parent_) + ".forced.mp3 | " + kMp3 +
                                            " | " + c.numbers +
                                            " bitsPerSample=16 sampleFrequency=44100 nrAudioChannels=2 "
                                            "duration=0:01:00.000"}),
                  ResourceLines(items[0]));
    }
}

// The profile forces WAVE, so the only resource is the converted stream, and its size is the
// header plus the sample bytes. For 1 ms that is 44 frames × 4 + 44 = 220. A library track of
// length 0 still announces the 44 header bytes, unlike a station, which announces no size. The bit
// rate is the same at every length.
TEST_F(DidlItems, AWavResourceCountsWholeFramesAndItsHeader)
{
    ControlPointProfile profile;
    profile.StreamFormats.Set(u"Stream-.FLAC", u"WAVE");
    struct Case {
        // The last case is 30000 s, which would need 30000 × 176400 = 5292000000 bytes, more than
        // the 4294967295 that 32 bits can count.
        int32_t lengthMs;
        const char* numbers;
    };
    // 44100 Hz, 16 bit, stereo: 176400 bytes a second, 4 bytes a frame.
    const Case cases[] = {
        {1000, "size=176444 bitrate=176400"},
        {1, "size=220 bitrate=176400"}, // 176.4 bytes: 44 whole frames
        {0, "size=44 bitrate=176400"},
        // Eight hours and more than a RIFF size field holds: the stream sends
        // the longest body the field can describe, and so it is announced.
        {30000000, "size=4294966338 bitrate=176400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lengthMs);

        const std::vector<DidlXmlElement> items = ItemElements(Build(Entry({.lengthMs = c.lengthMs}, parent_), {}, profile));

        ASSERT_EQ(1u, items.size());
        const std::vector<std::string> lines = ResourceLines(items[0]);
        ASSERT_EQ(1u, lines.size());
        // The separator in front and the blank behind pin down both numbers: without the blank,
        // bitrate=176400 would also match a longer number that starts with the same digits.
        EXPECT_NE(std::string::npos, lines[0].find(std::string(" | ") + c.numbers + " ")) << lines[0];
    }
}

TEST_F(DidlItems, ALossySourceIsSizedInTheFormatItsStreamsSend)
{
    // An MP3 has no bits: its WAV and LPCM streams are 16-bit, as their URLs
    // say, 176400 bytes a second of 44.1 kHz stereo.
    const Source mp3{.path = u"/music/Duo Nine/Duets/01 Together.mp3", .bits = 0, .bitrate = 128000, .size = 17000};

    const std::vector<DidlXmlElement> items = ItemElements(Build(Entry(mp3, parent_)));

    ASSERT_EQ(1u, items.size());
    const std::vector<std::string> lines = ResourceLines(items[0]);
    // The usual four for a library file: the MP3, WAV, LPCM and the MP3 again. The lines are then
    // picked by index.
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ(0u, lines[1].find(kAt1 + "c2/b16/f44100/d5-")) << lines[1];
    EXPECT_NE(std::string::npos, lines[1].find(".forced.wav | " + kWav + " | size=176444 bitrate=176400 ")) << lines[1];
    EXPECT_EQ(0u, lines[2].find(kAt1 + "c2/b16/f44100/d5-")) << lines[2];
    EXPECT_NE(std::string::npos, lines[2].find(" | size=176400 bitrate=176400 bitsPerSample=16 ")) << lines[2];
    // The stored file keeps its own numbers: its size as given and 128000 / 8 = 16000 bytes a
    // second, not the rate of the converted streams.
    EXPECT_NE(std::string::npos, lines[0].find(" | size=17000 bitrate=16000 ")) << lines[0];
}

// Each case is one combination of people, year and titles. The creator is the artists, else the
// album artists, else a single blank. The artist elements come in a fixed order: album artist,
// artist without a role, conductor, composer. SimpleArtist cuts this down to one artist element
// without a role and writes no creator, and a composer alone does not stand in for the artist.
TEST_F(DidlItems, MetadataFollowsTheEntry)
{
    struct Case {
        const char* name;
        // Each list becomes one text joined with "; ", and empty values keep their place: "" and
        // "Kim Dell" give "; Kim Dell", while "A" and "" give "A; ". A composer text that holds
        // the unknown marker is dropped whole, with the real name that follows it.
        std::vector<std::u16string> artists, albumArtists, composers, conductors, genres, albums;
        // Only years from 1001 to 2999 give a date, written as the first of January. The cases
        // stand on both sides of each limit: 1000 and 3000 give none.
        int16_t year;
        bool simpleArtist;
        // "(none)" is what ChildText returns for an element that is not there, which is different
        // from the blank creator of an entry without people.
        const char* creator;
        std::vector<std::string> people; // "name/role"
        const char* date;
        const char* genre; // without genres the writer's own "Unknown"
        const char* album;
    };
    const Case cases[] = {
        {"artists, album artists, conductor and composer in that order", {u"Kim Dell", u"Mira Sol"}, {u"Kim Dell"},
         {u"Ana Ruiz"}, {u"Leo Park"}, {u"Folk", u"Pop"}, {u"Paper Boats"}, 2003, false, "Kim Dell; Mira Sol",
         {"Kim Dell/AlbumArtist", "Kim Dell; Mira Sol/", "Leo Park/Conductor", "Ana Ruiz/Composer"}, "2003-01-01",
         "Folk; Pop", "Paper Boats"},
        {"no artists: the album artists are the creator", {}, {u"Various Artists"}, {}, {}, {}, {}, 1001, false,
         "Various Artists", {"Various Artists/AlbumArtist"}, "1001-01-01", "Unknown", "(none)"},
        {"nobody at all: a blank creator", {}, {}, {}, {}, {}, {}, 1000, false, " ", {}, "(none)", "Unknown", "(none)"},
        {"unknown conductors and composers are no people", {u"Lumen"}, {}, {u"(Unknown Composer); Ana Ruiz"},
         {u"(unknown conductor)"}, {}, {}, 3000, false, "Lumen", {"Lumen/"}, "(none)", "Unknown", "(none)"},
        {"an empty item joins as an empty part", {u"", u"Kim Dell"}, {}, {}, {}, {}, {u"A", u""}, 2999, false,
         "; Kim Dell", {"; Kim Dell/"}, "2999-01-01", "Unknown", "A; "},
        {"SimpleArtist: one artist, no creator", {u"Kim Dell"}, {u"Juno Barrow"}, {u"Ana Ruiz"}, {}, {}, {}, 0, true,
         "(none)", {"Kim Dell/"}, "(none)", "Unknown", "(none)"},
        {"SimpleArtist without artists: the album artists", {}, {u"Juno Barrow"}, {}, {}, {}, {}, 0, true, "(none)",
         {"Juno Barrow/"}, "(none)", "Unknown", "(none)"},
        {"SimpleArtist with nobody: no artist", {}, {}, {u"Ana Ruiz"}, {}, {}, {}, 0, true, "(none)", {}, "(none)",
         "Unknown", "(none)"},
    };
    std::vector<std::string> answers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildEntry entry = Entry({}, parent_);
        const auto fill = [](EntryValues& list, const std::vector<std::u16string>& values) {
            for (const std::u16string& value : values)
                list.Add(value);
        };
        fill(entry.Artists, c.artists);
        fill(entry.AlbumArtists, c.albumArtists);
        fill(entry.Composers, c.composers);
        fill(entry.Conductors, c.conductors);
        fill(entry.Genres, c.genres);
        fill(entry.Albums, c.albums);
        entry.Year = c.year;
        ControlPointProfile profile;
        profile.SimpleArtist = c.simpleArtist;

        const std::string didl = Build(entry, {}, profile);

        const std::vector<DidlXmlElement> items = ItemElements(didl);
        ASSERT_EQ(1u, items.size());
        EXPECT_EQ(c.creator, ChildText(items[0], "dc", "creator"));
        std::vector<std::string> people;
        // An item can have several artist elements, so all children are walked in document order
        // and the order of the roles is checked too.
        for (const DidlXmlElement& child : items[0].children) {
            if (child.localName == "artist") {
                // The plain artist has no role attribute and shows up as "name/" with nothing
                // after the slash.
                const std::string* role = child.FindAttribute("role");
                people.push_back(child.text + "/" + (role ? *role : ""));
            }
        }
        EXPECT_EQ(c.people, people);
        EXPECT_EQ(c.date, ChildText(items[0], "dc", "date"));
        EXPECT_EQ(c.genre, ChildText(items[0], "upnp", "genre"));
        EXPECT_EQ(c.album, ChildText(items[0], "upnp", "album"));
        answers.push_back(didl);
    }
    ExpectSchemaValid(answers);
}

// The id joins a prefix for the kind, the item id and the parent's object id, so the same track
// has another id under another container. Track and disc numbers are set on every entry and
// expected for every kind, stations and text lines included.
TEST_F(DidlItems, IdsTitlesNumbersAndArtOfEachKind)
{
    struct Case {
        const char* name;
        Source source;
        // The key is signed and goes into the URL as it is, minus sign included. 0 means no art.
        int64_t artKey;
        // Sets the size in the URL of the server's own covers, where 0 gives size=0. A station's
        // logo is an outside URL and stays as the row has it, even with 300 here.
        uint32_t forcedSize;
        const char* id;
        // Stations, fixed URLs and capture inputs show the text of their FixedURLs row; tracks and
        // text lines show the entry's title.
        const char* title;
        const char* art; // "(none)" when none
    };
    const Case cases[] = {
        {"a track with art", {}, -5764607523034234880, 0, "d5-{p}", "Dawn Song",
         "http://192.168.1.20:26125/aa/-5764607523034234880/cover.jpg?size=0"},
        {"a forced art size", {}, 42, 300, "d5-{p}", "Dawn Song", "http://192.168.1.20:26125/aa/42/cover.jpg?size=300"},
        {"a track without art", {}, 0, 0, "d5-{p}", "Dawn Song", "(none)"},
        {"a station shows its row's text and logo", {.kind = ChildEntry::RadioStation, .itemId = 18}, 0, 300,
         "r18-{p}", "Timed Radio", "http://radio.invalid/logo.png"},
        {"a fixed URL shows its row's text", {.kind = ChildEntry::FixedUrl, .itemId = 19}, 0, 0, "f19-{p}",
         "Remote Song", "(none)"},
        {"a capture input", {.kind = ChildEntry::CaptureInput, .itemId = 20}, 0, 0, "w20-{p}", "Line In", "(none)"},
        {"a text line", {.kind = ChildEntry::TextLine, .itemId = 7}, 0, 0, "_ignore7-{p}", "Dawn Song", "(none)"},
    };
    std::vector<std::string> answers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildEntry entry = Entry(c.source, parent_);
        entry.ArtKey = c.artKey;
        entry.TrackNumber = 7;
        entry.DiscNumber = 2;
        entry.DiscTotal = 3;
        ControlPointProfile profile;
        profile.ForceAlbumArtSize = c.forcedSize;

        // Two addresses are given, yet the cover URL is expected once and with the first of them.
        // Resources, in contrast, are repeated for each address.
        const std::string didl = Build(entry, {}, profile, {"192.168.1.20", "10.0.0.5"});

        const std::vector<DidlXmlElement> items = ItemElements(didl);
        ASSERT_EQ(1u, items.size());
        const std::string parent = ParentId(parent_);
        EXPECT_EQ(Replaced(c.id, "{p}", parent), *items[0].FindAttribute("id"));
        EXPECT_EQ(parent, *items[0].FindAttribute("parentID"));
        EXPECT_EQ("0", *items[0].FindAttribute("restricted"));
        EXPECT_EQ(c.title, ChildText(items[0], "dc", "title"));
        EXPECT_EQ(c.art, ChildText(items[0], "upnp", "albumArtURI"));
        // Cases without art have no such element, so the profile attribute is checked only where
        // one was written.
        if (const DidlXmlElement* art = items[0].FindChild("urn:schemas-upnp-org:metadata-1-0/upnp/", "albumArtURI")) {
            EXPECT_EQ("JPEG_TN", *art->FindAttribute("dlna:profileID"));
        }
        EXPECT_EQ("7", ChildText(items[0], "upnp", "originalTrackNumber"));
        EXPECT_EQ("2", ChildText(items[0], "upnp", "originalDiscNumber"));
        EXPECT_EQ("3", ChildText(items[0], "upnp", "originalDiscCount"));
        answers.push_back(didl);
    }
    ExpectSchemaValid(answers);
}

TEST_F(DidlItems, OneAnswerKeepsEachItemsOwnParentId)
{
    // Items of one answer written with one kept parent id: an item whose
    // parent differs from the one before it still names its own parent.
    const int32_t other = Register(u"Other");
    ASSERT_NE(ParentId(parent_), ParentId(other));
    // The order covers the three ways a kept id can be used: the same parent again, a change to
    // another one, and the return to the first.
    const int32_t parents[] = {parent_, parent_, other, parent_};
    std::string didl;
    {
        // The lock spans the whole loop because all four items go into one buffer with one memo,
        // which Build could not do.
        std::lock_guard lock(BrowseMutex);
        DidlBuffer out;
        ParentIdMemo memo;
        for (int32_t parent : parents)
            ASSERT_TRUE(BuildDidlItem(*db_, Entry({}, parent), out, {"192.168.1.20"}, "*", "http://0.0.0.0:26125/aa",
                                      {}, "http://0.0.0.0:26125/content", {}, &memo));
        didl = out.Text();
    }
    const std::vector<DidlXmlElement> items = ItemElements(didl);
    ASSERT_EQ(std::size(parents), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string parent = ParentId(parents[i]);
        EXPECT_EQ(parent, *items[i].FindAttribute("parentID"));
        // All items have the item id 5, so their ids differ only by the parent. A stale kept id
        // would show in both attributes.
        EXPECT_EQ("d5-" + parent, *items[i].FindAttribute("id"));
    }
}

// An entry with its own sort text writes that text, and one without falls back to its title. The
// Filter decides on the resources separately: "dc:sorttitle" alone brings none, and with "res"
// added the default FLAC has its usual four.
TEST_F(DidlItems, TheSortTitleIsWrittenWhenAskedFor)
{
    ChildEntry sorted = Entry({}, parent_);
    sorted.SortText = u"001 007   7   Dawn Song";
    const ChildEntry plain = Entry({}, parent_);

    // The two answers are simply put one after the other and read back together, so items[0] is
    // the sorted entry and items[1] the plain one.
    const auto items = ItemElements(Build(sorted, {}, {}, {"192.168.1.20"}, "dc:sorttitle") +
                                    Build(plain, {}, {}, {"192.168.1.20"}, "dc:sorttitle,res"));

    ASSERT_EQ(2u, items.size());
    EXPECT_EQ("001 007   7   Dawn Song", ChildText(items[0], "dc", "sorttitle"));
    EXPECT_EQ("Dawn Song", ChildText(items[1], "dc", "sorttitle"));
    EXPECT_TRUE(ResourceLines(items[0]).empty()) << "the Filter asked for no res";
    EXPECT_EQ(4u, ResourceLines(items[1]).size());
}

// These three kinds take their text and URL from a FixedURLs row, and SetUp inserts only ids 17 to
// 20. With id 99 there is nothing to describe, and the writer must not leave even an opened item
// in the buffer.
TEST_F(DidlItems, AnEntryWhoseRowIsGoneWritesNothing)
{
    for (int32_t kind : {ChildEntry::FixedUrl, ChildEntry::RadioStation, ChildEntry::CaptureInput}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ("", Build(Entry({.kind = kind, .itemId = 99}, parent_)));
    }
}

// A value counts only when it matches a known word in full, in either case: "Lpcm" works, "wav" is
// not "WAVE", and the blank at the end of "mp3 " is not trimmed. Anything else, like an empty
// value, forces no format.
TEST_F(DidlItems, TheForcedFormatOfAProfileIsReadWholeWithoutCase)
{
    struct Case {
        const char16_t* value;
        ForcedStreamFormat expected;
    };
    const Case cases[] = {
        {u"single", {.single = true}}, {u"WAVE", {.wave = true}}, {u"Lpcm", {.lpcm = true}},
        {u"MP3", {.mp3 = true}},       {u"DoP", {.dop = true}},   {u"wav", {}},
        {u"mp3 ", {}},                 {u"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.value).ToUtf8());
        ControlPointProfile profile;
        profile.StreamFormats.Set(u"Stream-.FLAC", c.value);

        // The key is the extension upper-cased in A to Z.
        const ForcedStreamFormat forced = GetForcedStreamFormat(XStr(u".flac"), profile);
        // The profile has no value for ".mp3", so the setting for FLAC must not reach it and all
        // its flags stay off.
        const ForcedStreamFormat other = GetForcedStreamFormat(XStr(u".mp3"), profile);

        // All five flags are compared, so a value that switches on a second format besides its own
        // fails as well.
        EXPECT_EQ(c.expected.single, forced.single);
        EXPECT_EQ(c.expected.wave, forced.wave);
        EXPECT_EQ(c.expected.lpcm, forced.lpcm);
        EXPECT_EQ(c.expected.mp3, forced.mp3);
        EXPECT_EQ(c.expected.dop, forced.dop);
        EXPECT_FALSE(other.single || other.wave || other.lpcm || other.mp3 || other.dop);
    }
}

} // namespace
