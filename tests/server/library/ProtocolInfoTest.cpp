// protocolInfo, the SourceProtocolInfo list, Content-Type and the format
// folders of stream URLs, over the built-in audio types unless a case writes
// its own file.

#include "server/library/ProtocolInfo.h"

#include "LibraryTestSupport.h"
#include "server/library/clsDBInterface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Checks how file extensions and stream paths turn into the protocolInfo, source list and
// Content-Type that renderers are told. MakeProtocolInfo is a method of the library object, while
// GetSourceProtocolList and SetEntityContentType take no such object and yield nothing until one
// exists, so their tests call them once before creating it. Tests that need their own audio types
// write the types file first and create the library object afterwards. The tests of
// ParsePcmFormatFromPath, PathExtension and PromisesConnectionStalling work on plain strings and
// need no library.
const std::string kFlags = "DLNA.ORG_FLAGS=03700000000000000000000000000000";

class ProtocolInfos : public LibraryTest {};

// A stand-in for the kit's HTTP entity.
struct Entity {
    // Copies the text, so the caller's pointer need not outlive the call. The starting value
    // "(unset)" tells an entity that was never touched from one that was given an empty type.
    void SetContentType(const char* type) { contentType = type; }
    std::string contentType = "(unset)";
};

TEST_F(ProtocolInfos, EachExtensionGetsItsProtocolInfo)
{
    struct Case {
        const char16_t* extension;
        int32_t channels;
        int32_t rate;
        const char* expected;
    };
    // The table keeps only pointers into flac and aac, so both strings must live as long as the
    // cases.
    const std::string flac = "http-get:*:audio/x-flac:DLNA.ORG_PN=FLAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + kFlags;
    const std::string aac = "http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + kFlags;
    // For .l16 a parameter is written only when it differs from 44100 Hz or 2 channels, and 0
    // counts as not known: 2/88200 gives only rate=88200, 1/48000 gives both. For .l24 both are
    // always written, with 0/0 filled in as 44100 and 2. Extensions match whole, so .mpeg and
    // .jpeg get the octet-stream fallback although .mpg and .jpg have rows.
    const Case cases[] = {
        {u".l16", 2, 44100, "http-get:*:audio/L16:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {u".l16", 0, 0, "http-get:*:audio/L16:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {u".l16", 1, 48000, "http-get:*:audio/L16;rate=48000;channels=1:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {u".l16", 6, 96000, "http-get:*:audio/L16;rate=96000;channels=6:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {u".L16", 2, 88200, "http-get:*:audio/L16;rate=88200:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {u".l24", 0, 0, "http-get:*:audio/L24;rate=44100;channels=2:*"},
        {u".l24", 2, 96000, "http-get:*:audio/L24;rate=96000;channels=2:*"},
        {u".flac", 2, 44100, flac.c_str()},
        {u".FLAC", 0, 0, flac.c_str()},
        {u".mp4", 2, 44100, aac.c_str()}, // the audio row wins over the video row
        {u".wavdop", 2, 176400,
         "http-get:*:audio/wav:DLNA.ORG_PN=WAV;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
         "DLNA.ORG_FLAGS=03700000000000000000000000000000"},
        {u".m3u", 2, 44100, "http-get:*:audio/mpegurl:*"},
        {u".avi", 0, 0, "http-get:*:video/avi:DLNA.ORG_PN=AVI;DLNA.ORG_OP=01"},
        {u".DivX", 0, 0, "http-get:*:video/avi:DLNA.ORG_PN=AVI;DLNA.ORG_OP=01"},
        {u".xvid", 0, 0, "http-get:*:video/avi:DLNA.ORG_PN=AVI;DLNA.ORG_OP=01"},
        {u".mpg", 0, 0, "http-get:*:video/mpeg:DLNA.ORG_OP=01"},
        {u".wmv", 0, 0, "http-get:*:video/x-ms-wmv:DLNA.ORG_OP=01"},
        {u".asf", 0, 0, "http-get:*:video/x-ms-asf:DLNA.ORG_OP=01"},
        {u".jpg", 0, 0, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG"},
        {u".bmp", 0, 0, "http-get:*:image/bmp:DLNA.ORG_PN=BMP_LRG"},
        {u".gif", 0, 0, "http-get:*:image/gif:DLNA.ORG_PN=GIF_LRG"},
        {u".tif", 0, 0, "http-get:*:image/tiff:DLNA.ORG_PN=TIFF_LRG"},
        {u".jp2", 0, 0, "http-get:*:image/jp2:DLNA.ORG_PN=JPEG_LRG"},
        {u".png", 0, 0, "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG"},
        {u".mpeg", 0, 0, "http-get:*:application/octet-stream:*"},
        {u".jpeg", 0, 0, "http-get:*:application/octet-stream:*"},
        {u".", 0, 0, "http-get:*:application/octet-stream:*"},
    };
    clsDBInterface db;
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.extension).ToUtf8());
        EXPECT_EQ(c.expected, db.MakeProtocolInfo(XStr(c.extension), c.channels, c.rate).ToUtf8());
    }
}

TEST_F(ProtocolInfos, WithoutAnAudioRowMp4IsAVideo)
{
    // The file is UTF-16LE behind its byte order mark, with three CRLF-ended lines per type:
    // extension, protocolInfo, Content-Type. It is written before the library object is created,
    // so that its rows are there however early they are read.
    WriteBytes(Instance() / "TundoUPnPDefinedAudioTypesv5.txt",
               "\xFF\xFE" + Utf16Le(u".w\u00E4v\r\nhttp-get:*:audio/wav:*\r\naudio/wav\r\n"));
    clsDBInterface db;

    EXPECT_EQ("http-get:*:video/mp4:DLNA.ORG_OP=01", db.MakeProtocolInfo(XStr(u".mp4"), 2, 44100).ToUtf8());
    // The file replaces the built-in audio types instead of adding to them, so .flac is now
    // unknown.
    EXPECT_EQ("http-get:*:application/octet-stream:*", db.MakeProtocolInfo(XStr(u".flac"), 2, 44100).ToUtf8());
    // Only A to Z fold: "Ä" is not "ä".
    EXPECT_EQ("http-get:*:audio/wav:*", db.MakeProtocolInfo(XStr(u".W\u00E4V"), 2, 44100).ToUtf8());
    EXPECT_EQ("http-get:*:application/octet-stream:*", db.MakeProtocolInfo(XStr(u".W\u00C4V"), 2, 44100).ToUtf8());
}

TEST_F(ProtocolInfos, TheHolderOfTheBrowseMutexMayAskAgainAndOthersWait)
{
    clsDBInterface db;
    // The mutex has to be recursive: this thread holds it and the next call must still return
    // instead of blocking on itself.
    std::unique_lock lock(BrowseMutex);
    EXPECT_EQ("http-get:*:audio/mpegurl:*", db.MakeProtocolInfo(XStr(u".m3u"), 0, 0).ToUtf8());

    std::string other;
    std::thread asker([&] { other = db.MakeProtocolInfo(XStr(u".m3u"), 0, 0).ToUtf8(); });
    // The pause gives the thread time to reach the mutex. If it starts later than that, the next
    // check still passes and merely proves less, so a slow machine causes no false failure.
    // Reading other here is sound only while the held mutex keeps the asker from writing it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ("", other) << "another thread waits for the holder";
    // Must come before join, which would otherwise wait forever for a thread that waits for this
    // lock.
    lock.unlock();
    asker.join();
    EXPECT_EQ("http-get:*:audio/mpegurl:*", other);
}

TEST_F(ProtocolInfos, TheSourceListNamesEachAudioTypeOnce)
{
    // Has to run before db is created, because the list is filled as soon as a library object
    // exists.
    EXPECT_EQ("", GetSourceProtocolList().ToUtf8()) << "no library object, no list";
    clsDBInterface db;

    // The order of the entries is part of the comparison. MP3 and MP2 share audio/mpeg but differ
    // in DLNA.ORG_PN, so both are listed. L16 is spelled out for 44100 and 48000 Hz with 1 and 2
    // channels each, and carries the flags that MakeProtocolInfo leaves out for .l16.
    const std::string expected =
        "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + kFlags +
        ",http-get:*:audio/mpeg:DLNA.ORG_PN=MP2;DLNA.ORG_OP=01"
        ",http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + kFlags +
        ",http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + kFlags +
        ",http-get:*:audio/x-flac:DLNA.ORG_PN=FLAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + kFlags +
        ",http-get:*:audio/x-aiff:DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + kFlags +
        ",http-get:*:audio/x-ogg:DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + kFlags +
        ",http-get:*:audio/wav:DLNA.ORG_PN=WAV;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + kFlags +
        ",http-get:*:audio/x-ape:DLNA.ORG_OP=01"
        ",http-get:*:audio/x-wavpack:DLNA.ORG_OP=01"
        ",http-get:*:audio/x-musepack:DLNA.ORG_OP=01"
        ",http-get:*:audio/L16;rate=44100;channels=1:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;" + kFlags +
        ",http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;" + kFlags +
        ",http-get:*:audio/L16;rate=48000;channels=1:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;" + kFlags +
        ",http-get:*:audio/L16;rate=48000;channels=2:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;" + kFlags +
        ",http-get:*:audio/L24:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;" + kFlags +
        ",http-get:*:audio/lpcm:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;" + kFlags +
        ",http-get:*:audio/dsd:DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + kFlags;
    EXPECT_EQ(expected, GetSourceProtocolList().ToUtf8());
}

TEST_F(ProtocolInfos, TheContentTypeComesFromThePath)
{
    struct Case {
        const char* path;
        const char* type;
    };
    // Unlike protocolInfo, the Content-Type of L16 names rate and channels even when there are 2
    // channels; c0 and f0, or no format folders at all, leave the bare type. A .png gets
    // octet-stream here although MakeProtocolInfo has a row for it.
    const Case cases[] = {
        {"/content/c2/b16/f48000/d12-co0.forced.l16", "audio/L16;rate=48000;channels=2"},
        {"/content/c6/b24/f96000/d12-co0.forced.L24", "audio/L24;rate=96000;channels=6"},
        {"/content/c0/b16/f0/d12-co0.forced.l16", "audio/L16"},
        {"d12-co0.forced.l16", "audio/L16"},
        {"/content/c2/b16/f44100/d12-co0.flac", "audio/x-flac"},
        {"/content/c2/b16/f44100/d12-co0.FLAC", "audio/x-flac"},
        {"/content/c2/b24/f176400/d12-co0.forced.wavdop", "audio/wav"},
        {"/content/c2/b16/f44100/d12-co0.forced.mp3", "audio/mpeg"},
        {"/content/c2/b16/f44100/r17-co0.m3u", "audio/mpegurl"},
        {"/index.HTML", "text/html"},
        {"/index.htm", "text/html"},
        {"/description.xml", "text/xml; charset=\"utf-8\""},
        {"/film.mpg", "video/mpeg"},
        {"/film.divx", "video/avi"},
        {"/film.wmv", "video/x-ms-wmv"},
        {"/aa/12/cover.jpg", "image/jpeg"},
        {"/aa/12/cover.png", "application/octet-stream"},
        {"/content/c2/b16/f44100/d12-co0", "application/octet-stream"},
    };
    Entity none;
    SetEntityContentType(none, "/a.flac");
    EXPECT_EQ("(unset)", none.contentType) << "no library object sets nothing";

    clsDBInterface db;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A new entity for each case, so that a call which sets nothing shows up as "(unset)" and
        // not as the previous type.
        Entity entity;

        SetEntityContentType(entity, c.path);

        EXPECT_EQ(c.type, entity.contentType);
    }
}

TEST_F(ProtocolInfos, AContentTypeIsAlwaysPrintableAscii)
{
    // The third line of the row holds a tab, two accented letters and a control character. All
    // four are dropped, not replaced, which leaves name=t.
    WriteBytes(Instance() / "TundoUPnPDefinedAudioTypesv5.txt",
               "\xFF\xFE" + Utf16Le(u".caf\r\nhttp-get:*:audio/x-caf:*\r\naudio/x-caf;\tname=\u00E9t\u00E9\u0001\r\n"));
    clsDBInterface db;
    Entity entity;

    SetEntityContentType(entity, "/content/c2/b16/f44100/d1-co0.caf");

    EXPECT_EQ("audio/x-caf;name=t", entity.contentType);
}

TEST(ParsePcmFormatFromPath, ReadsTheThreeFormatFolders)
{
    struct Case {
        const char* path;
        bool parsed;
        int32_t channels, bits, rate;
    };
    // The three folders before the file name must begin with c, b and f, in that order and in
    // lower case. The rest is read leniently as a number: "f" gives 0, "f88200x" gives 88200, "c
    // -2" gives -2. Without a name after f44100 the folders shift by one and the path fails. The
    // 99999999999 wraps modulo 2^32: minus 23 times 4294967296 it leaves 1215752191.
    const Case cases[] = {
        {"/content/c2/b16/f44100/d12-co0.forced.l16", true, 2, 16, 44100},
        {"/content/C2/b16/f44100/x.wav", false, 0, 0, 0},
        {"/content/c2/b16/f/x.wav", true, 2, 16, 0},
        {"/content/c2/b24/f88200x/x", true, 2, 24, 88200},
        {"/content/c -2/b 24/f+48000/x", true, -2, 24, 48000},
        {"\\content\\c6\\b24\\f96000\\x.wav", true, 6, 24, 96000},
        {"c2/b16/f44100/x.wav", true, 2, 16, 44100},
        {"/content/c2/b16/f44100//x.wav", true, 2, 16, 44100},
        {"/music/b16/f44100/x.wav", false, 0, 0, 0},
        // Only the first letter is looked at: "content" reads as channels 0.
        {"/content/b16/f44100/x.wav", true, 0, 16, 44100},
        {"/b16/f44100/x.wav", false, 0, 0, 0},
        {"/content/c2/f44100/b16/x.wav", false, 0, 0, 0},
        {"/content/c2/b16/f44100", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"/content/c99999999999/b16/f44100/x", true, 1215752191, 16, 44100}, // read, not checked: the stream checks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Starting at 7 shows that a failed parse sets all three outputs to 0 instead of leaving
        // them alone.
        int32_t bits = 7;
        int32_t channels = 7;
        int32_t rate = 7;

        EXPECT_EQ(c.parsed, ParsePcmFormatFromPath(c.path, bits, channels, rate));

        EXPECT_EQ(c.channels, channels);
        EXPECT_EQ(c.bits, bits);
        EXPECT_EQ(c.rate, rate);
    }
    int32_t bits = 7;
    int32_t channels = 7;
    int32_t rate = 7;
    EXPECT_FALSE(ParsePcmFormatFromPath(nullptr, bits, channels, rate));
    // Left untouched, the three would add up to 21.
    EXPECT_EQ(0, bits + channels + rate);
}

TEST(PathExtension, StartsAtTheLastDotAfterEitherSeparator)
{
    struct Case {
        const char16_t* path;
        const char16_t* extension;
    };
    // A last part without a dot gives "." and not an empty string, and a dot in a folder name does
    // not count. A query is not cut off, so s.mp3?x=1 yields .mp3?x=1, and a leading dot as in
    // .hidden starts an extension.
    const Case cases[] = {
        {u"/music/a.b/Song.flac", u".flac"}, {u"c:\\a.txt", u".txt"},     {u"c:\\dir.x\\file", u"."},
        {u"/music/dir.x/file", u"."},        {u"http://h/s.mp3?x=1", u".mp3?x=1"}, {u"Song", u"."},
        {u"d5-co0.forced.l16", u".l16"},     {u"", u"."},                 {u"/music/.hidden", u".hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.path).ToUtf8());
        // Both sides become u16string so that the text is compared, not a pointer. The copy is
        // also taken before the temporary returned by PathExtension ends.
        EXPECT_EQ(std::u16string(c.extension), std::u16string(PathExtension(c.path).View()));
    }
}

} // namespace

// The connection-stalling flag is bit 21 of the primary flags, the first 8
// hexadecimal digits of DLNA.ORG_FLAGS, wherever that parameter stands in the
// fourth field.
TEST(PromisesConnectionStalling, ReadsBit21OfThePrimaryFlags)
{
    struct Case {
        const char* protocolInfo;
        bool stalls;
    };
    // Bit 21 is the 2 in the third digit. In 03700000 that digit is 7, binary 0111, so the bit is
    // set; in 01D00000 it is D, binary 1101, and in ffdfffff it is d, so the bit is clear though
    // its neighbours are set. Eight digits are enough, as 0020000a shows, but all eight must be
    // valid: the g in 0370g000 spoils the value although it stands after the digit that matters.
    const Case cases[] = {
        {"http-get:*:audio/x-flac:DLNA.ORG_PN=FLAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
         "DLNA.ORG_FLAGS=03700000000000000000000000000000",
         true},
        {"http-get:*:audio/wav:DLNA.ORG_FLAGS=00200000000000000000000000000000;DLNA.ORG_OP=01", true},
        {"http-get:*:audio/wav:DLNA.ORG_FLAGS=0020000a", true},
        {"http-get:*:audio/wav:DLNA.ORG_FLAGS=01D00000000000000000000000000000", false}, // bits 24, 23, 22, 20
        {"http-get:*:audio/wav:DLNA.ORG_FLAGS=ffdfffff000000000000000000000000", false},
        {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP2;DLNA.ORG_OP=01", false},
        {"http-get:*:audio/mpeg:*", false},
        {"http-get:*:audio/wav:DLNA.ORG_FLAGS=0370000", false},  // too few digits
        {"http-get:*:audio/wav:DLNA.ORG_FLAGS=0370g000", false}, // not hexadecimal
        {"http-get:*:audio/wav", false},
        {"DLNA.ORG_FLAGS=03700000000000000000000000000000", false}, // not in the fourth field
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PromisesConnectionStalling(c.protocolInfo), c.stalls) << c.protocolInfo;
}
