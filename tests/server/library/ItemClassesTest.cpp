// The classes of items by extension and the album-art URIs of objects.

#include "server/library/ItemClasses.h"

#include "LibraryTestSupport.h"
#include "server/didl/MediaObject.h"
#include "server/library/clsDBInterface.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class ItemClasses : public LibraryTest {};

// The rows show that case does not matter (.FLAC, .JPG) and that an extension without a class of
// its own, even a lone dot, becomes a plain audioItem. An .mp4 is a music track here only because
// the audio types in use have a row for it, as the next test shows.
TEST_F(ItemClasses, TheExtensionNamesTheClass)
{
    struct Case {
        const char16_t* extension;
        const char* itemClass;
    };
    const Case cases[] = {
        {u".FLAC", "object.item.audioItem.musicTrack"}, {u".ape", "object.item.audioItem.musicTrack"},
        {u".wavdop", "object.item.audioItem.musicTrack"}, {u".mp4", "object.item.audioItem.musicTrack"},
        {u".avi", "object.item.videoItem.movie"},       {u".DIVX", "object.item.videoItem.movie"},
        {u".asf", "object.item.videoItem.movie"},       {u".xvid", "object.item.audioItem"},
        {u".JPG", "object.item.imageItem.photo"},       {u".png", "object.item.imageItem.photo"},
        {u".jpeg", "object.item.audioItem"},            {u".txt", "object.item.audioItem"},
        {u".", "object.item.audioItem"},
    };
    clsDBInterface db;
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.extension).ToUtf8());
        EXPECT_EQ(c.itemClass, db.GetItemClass(XStr(c.extension)).ToUtf8());
    }
}

TEST_F(ItemClasses, Mp4IsAMovieWithoutItsAudioRow)
{
    // One entry of three lines, the extension, the protocol info and the MIME type, in UTF-16LE
    // after a byte order mark. With no row for .mp4 the class falls to movie, and .mp3, which has
    // no row either, falls to audioItem.
    WriteBytes(Instance() / "TundoUPnPDefinedAudioTypesv5.txt",
               "\xFF\xFE" + Utf16Le(u".flac\r\nhttp-get:*:audio/x-flac:*\r\naudio/x-flac\r\n"));
    clsDBInterface db;

    EXPECT_EQ("object.item.videoItem.movie", db.GetItemClass(XStr(u".mp4")).ToUtf8());
    EXPECT_EQ("object.item.audioItem.musicTrack", db.GetItemClass(XStr(u".flac")).ToUtf8());
    EXPECT_EQ("object.item.audioItem", db.GetItemClass(XStr(u".mp3")).ToUtf8());
}

// Without a text the URI is built from artBase: its host gives way to the address, its port and
// path stay, and the signed key, cover.jpg and the size follow. The path is percent-encoded but
// keeps its slashes. With a text, the URI is that text as it stands, spaces included, and neither
// the key 42 nor the size 300 shows up in it.
TEST(MakeAlbumArtUri, LibraryArtOrTheGivenText)
{
    struct Case {
        const char* name;
        int64_t artKey;
        const char* address;
        const char* artBase;
        const char16_t* artText; // null: none
        uint32_t forcedSize;
        const char* uri;
    };
    const Case cases[] = {
        {"a negative key, no forced size", -5764607523034234880, "192.168.1.20", "http://0.0.0.0:26125/aa", nullptr,
         0, "http://192.168.1.20:26125/aa/-5764607523034234880/cover.jpg?size=0"},
        {"a forced size", 42, "10.0.0.5", "http://127.0.0.1:26126/aa", nullptr, 300,
         "http://10.0.0.5:26126/aa/42/cover.jpg?size=300"},
        {"a base with characters to encode", 7, "10.0.0.5", "http://host:26125/my art/{x}", nullptr, 0,
         "http://10.0.0.5:26125/my%20art/%7Bx%7D/7/cover.jpg?size=0"},
        {"a station's logo, unchanged", 42, "10.0.0.5", "http://0.0.0.0:26125/aa",
         u"http://radio.invalid/logo 1.png?a=b&c", 300, "http://radio.invalid/logo 1.png?a=b&c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PLT_MediaItem item;
        // A named object, because the call takes a pointer to it; a null pointer asks for the
        // library's own art.
        const XStr text = c.artText ? XStr(c.artText) : XStr();

        MakeAlbumArtUri(c.artKey, item, c.address, c.artBase, c.artText ? &text : nullptr, c.forcedSize);

        EXPECT_EQ(c.uri, item.albumArtURI);
        EXPECT_EQ("JPEG_TN", item.albumArtProfileID);
    }
}

} // namespace
