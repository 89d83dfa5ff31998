// Golden listings of the fixture library under the default browse tree (and
// a few trees of their own): names, short ids, container paths, filters and
// order of what a control point is offered, with TotalMatches.

#include "BrowseTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using browsetest::BrowseTest;
using browsetest::ExpectGolden;

namespace {

class BrowseListing : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        WriteFixtureLibrary();
    }
};

TEST_F(BrowseListing, TheRootOffersTheTreesTopMenus)
{
    struct Case {
        const char* golden;
        std::vector<std::u16string> playlistFolders;
    };
    const Case cases[] = {
        {"root", {}},
        {"root-with-playlist-folders", {u"/srv/playlists"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        WriteDefaultBrowseTree();
        if (!c.playlistFolders.empty())
            WriteList("PlaylistFoldersWatch.txt", c.playlistFolders);
        const auto db = MakeDb();

        ExpectGolden(c.golden, Listing(*db, "0"));
    }
}

TEST_F(BrowseListing, AnAtoZMenuOffersItsGroupsAndEachGroupItsValues)
{
    WriteDefaultBrowseTree();
    const auto db = MakeDb();
    const std::string artists = Walk(*db, "0", {u"Album Artist"});

    ExpectGolden("album-artist-groups", Listing(*db, artists));
    ExpectGolden("album-artist-all", Listing(*db, Walk(*db, artists, {u"[All Album Artists]"})));
    // "Juno Barrow", sorted "Barrow, Juno", is under B by its sort text and
    // under J by its name.
    ExpectGolden("album-artist-b", Listing(*db, Walk(*db, artists, {u"[B..]"})));
    ExpectGolden("album-artist-j", Listing(*db, Walk(*db, artists, {u"[J..]"})));
    ExpectGolden("album-artist-0-9", Listing(*db, Walk(*db, artists, {u"[0-9]"})));
}

TEST_F(BrowseListing, AnAlbumArtistLeadsStraightToTheirAlbums)
{
    WriteDefaultBrowseTree();
    const auto db = MakeDb();

    // The artist's only child menu ("Album") is collapsed into it.
    ExpectGolden("album-artist-albums",
                 Listing(*db, Walk(*db, "0", {u"Album Artist", u"[All Album Artists]", u"Kim Dell"})));
    ExpectGolden("album-artist-one-album",
                 Listing(*db, Walk(*db, "0", {u"Album Artist", u"[All Album Artists]", u"Ostro"})));
}

TEST_F(BrowseListing, AdditionalMenusListYearsRatingsAndCompilations)
{
    WriteDefaultBrowseTree();
    const auto db = MakeDb();
    const std::string additional = Walk(*db, "0", {u"Additional"});

    ExpectGolden("additional", Listing(*db, additional));
    ExpectGolden("years", Listing(*db, Walk(*db, additional, {u"Year"})));
    ExpectGolden("ratings", Listing(*db, Walk(*db, additional, {u"Rating"})));
    ExpectGolden("compilation", Listing(*db, Walk(*db, additional, {u"Compilation"})));
    ExpectGolden("bits", Listing(*db, Walk(*db, additional, {u"Bits"})));
    ExpectGolden("types", Listing(*db, Walk(*db, additional, {u"Type"})));
    ExpectGolden("album-by-release", Listing(*db, Walk(*db, additional, {u"Album by Release"})));
    ExpectGolden("album-by-artist", Listing(*db, Walk(*db, additional, {u"Album by Artist"})));
    ExpectGolden("contributing-artists", Listing(*db, Walk(*db, additional, {u"Contributing Artist"})));
}

TEST_F(BrowseListing, AlbumNamesCarryTheirAlbumArtistsWhereTheProfileAsks)
{
    // A control point that is not named in the override list gets the
    // options of "{no-identification}", which leave out the album artist;
    // ChorusDS's entry does not.
    WriteDefaultBrowseTree();
    const auto db = MakeDb();
    const BrowseRequestContext chorus = Context("ChorusDS/2.1");
    const std::string albums = Walk(*db, "0", {u"Additional", u"Album by Artist"});

    ExpectGolden("album-by-artist-with-album-artists", Listing(*db, albums, chorus));
}

TEST_F(BrowseListing, BitRatesAreListedInKbps)
{
    // The root's one menu is collapsed into it: the root lists the bit rates.
    WriteBrowseTree({u"Bitrate"});
    const auto db = MakeDb();

    ExpectGolden("bitrates", Listing(*db, "0"));
}

TEST_F(BrowseListing, AGenreOffersTheWholeTreeAgainInsideIt)
{
    WriteDefaultBrowseTree();
    const auto db = MakeDb();
    const std::string genres = Walk(*db, "0", {u"Genre"});

    ExpectGolden("genres", Listing(*db, genres));
    ExpectGolden("genre-root", Listing(*db, Walk(*db, genres, {u"50%_off"})));
}

TEST_F(BrowseListing, DetailsListTheLibraryAndTheVersion)
{
    WriteDefaultBrowseTree();
    const auto db = MakeDb();
    const std::string details = Walk(*db, "0", {u"Additional", u"[Details]"});

    ExpectGolden("details", Listing(*db, details));
    ExpectGolden("library-details", Listing(*db, Walk(*db, details, {u"Library Details"})));
}

TEST_F(BrowseListing, ControlPointOptionsShapeTheRoot)
{
    WriteDefaultBrowseTree();
    const auto db = MakeDb();

    // The built-in override list gives WebOS no browsing.
    ExpectGolden("no-browse", Listing(*db, "0", Context("WebOS TV")));
    ExpectGolden("no-browse-deeper", Listing(*db, Walk(*db, "0", {u"Genre"}), Context("WebOS TV")));
}

} // namespace
