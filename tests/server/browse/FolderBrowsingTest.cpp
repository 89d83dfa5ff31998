// Folder browsing over a real folder tree (FLAC files made by sox and flac,
// tagged by metaflac, scanned by the scanner's own walk): the media folders,
// the sub-folders worth showing, the library tracks of a folder and their
// titles, the A-to-Z groups.

#include "BrowseTestSupport.h"
#include "ScannerWrites.h"

#include "server/browse/FolderBrowsing.h"

#include "tests/support/FileAccessOverride.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using browsetest::BrowseTest;
using browsetest::ItemTitles;
using browsetest::StatementTrace;

namespace {

// Browses a real folder tree on disk after the scanner has read it into the library, so a listing
// depends both on what the folders hold and on which files are library tracks. Set-up copies the
// tree, writes the media folder list and settings, scans, and then adds one file the library does
// not know. Tests walk to a folder by names and compare the lines that Children makes of its
// listing. Those that change a settings or list file do so before making a db, as each db keeps
// the listings it has made.
constexpr const char16_t* kFolderNode = u"Folders & Filename Browsing";

class FolderBrowsing : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        tree_ = Root() / "tree";
        browsetest::CopyFolderTree(tree_);
        // "Alpha" with a trailing slash, as a user may enter it.
        WriteList("MediaFoldersWatch.txt", {Path("Alpha/"), Path("Beta"), Path("80s Hits")});
        // Track numbers as tagged (by default disc 1's track 1 is stored as
        // 101).
        WriteSettings({{u"TundoMultiDiscToAlbum", u"2"}});
        // The folder list and settings must be on disk by now, since the scan works from them. An
        // ASSERT that fails in SetUp keeps gtest from running the test body.
        ASSERT_TRUE(browsetest::ScanAsTheScannerDoes(BROWSE_TEST_SCANNER));
        // A FLAC file that came after the scan: no library track.
        fs::copy_file(tree_ / "Beta/b.flac", tree_ / "Alpha/late.flac");
        // The second node keeps the root from having a single menu, which would be collapsed into
        // it; the walks below need the folder node as a named child.
        WriteBrowseTree({kFolderNode, u"PC Sound Capture [WASAPI]"});
    }

    std::u16string Path(const std::string& relative) const { return Text(PathText(tree_ / relative)); }

    // Replaces the decoders' list of extensions, so the result does not hang on which decoders are
    // installed. ".FLAC" is in capitals while the files end in ".flac", so the match must ignore
    // case.
    std::unique_ptr<clsDBInterface> MakeFolderDb()
    {
        return MakeDb([](LibraryServices& services) {
            services.listDecoderExtensions = [](XStrList& extensions) {
                extensions.Add(u".FLAC");
                extensions.Add(u".mp3");
            };
        });
    }

    // The children of a container: "name | filter" per container (the
    // tree's folder written "~", the A-to-Z letter when set), "- title" per
    // entry.
    std::vector<std::string> Children(clsDBInterface& db, const std::string& id)
    {
        const browsetest::Answer answer = Browse(db, id);
        EXPECT_EQ(0, answer.result);
        const BrowseResult& listing = Kept(db, id);
        std::vector<std::string> lines;
        const std::string tree = tree_.string();
        for (int32_t index : listing.Containers) {
            const STReturnedContainer& child = db.GetContainer(index);
            std::string filter = child.Sql.ToUtf8();
            // The tree's place on disk changes from run to run, so its path is cut off and written
            // "~" to keep the expected lines fixed.
            if (filter.starts_with(tree))
                filter = "~" + filter.substr(tree.size());
            std::string line = child.Name.ToUtf8() + " | " + filter;
            if (child.AtoZLimiter != 0)
                line += " | " + std::string(1, static_cast<char>(child.AtoZLimiter));
            lines.push_back(line);
        }
        // An Id in Order is a position in Entries, so the titles come in listing order, after all
        // the containers.
        for (const ChildRef& child : listing.Order)
            lines.push_back("- " + listing.Entries[static_cast<size_t>(child.Id)]->Title.ToUtf8());
        return lines;
    }

    fs::path tree_;
};

TEST_F(FolderBrowsing, TheTopLevelListsTheMediaFolders)
{
    const auto db = MakeFolderDb();
    const std::string node = Walk(*db, "0", {kFolderNode});

    const std::vector<std::string> children = Children(*db, node);

    // Sorted by name: the list file has "80s Hits" last. The slash typed after "Alpha" is gone
    // from both the name and the filter.
    EXPECT_EQ((std::vector<std::string>{"80s Hits | ~/80s Hits", "Alpha | ~/Alpha", "Beta | ~/Beta"}), children);
    const STReturnedContainer& alpha = db->GetContainer(Kept(*db, node).Containers[1]);
    EXPECT_EQ(1, alpha.Kind);
    EXPECT_EQ(db->GetContainer(alpha.ParentIndex).ContainerLong, alpha.ContainerLong);
}

TEST_F(FolderBrowsing, AFolderShowsTheFoldersWorthOpeningAndItsLibraryTracks)
{
    const auto db = MakeFolderDb();
    const std::string alpha = Walk(*db, "0", {kFolderNode, u"Alpha"});

    const browsetest::Answer answer = Browse(*db, alpha);
    const std::vector<std::string> children = Children(*db, alpha);

    // Not listed: ".hidden", ".secret.flac", "@eaDir", "Empty", the symlink
    // "Linked" to a folder, "notes.txt", "raw.wav" (no decoder lists
    // ".wav") and "late.flac" (no library track).
    EXPECT_EQ((std::vector<std::string>{"alpha minor | ~/Alpha/alpha minor", "Disc 2 | ~/Alpha/Disc 2",
                                        "Only Text | ~/Alpha/Only Text", "- 01 Intro", "- 02 Song.One", "- 10 Outro",
                                        "- link"}),
              children);
    // Three folders and four tracks; the total counts both, while the item titles below cover the
    // tracks alone.
    EXPECT_EQ(7u, answer.total);
    EXPECT_EQ((std::vector<std::string>{"01 Intro", "02 Song.One", "10 Outro", "link"}), ItemTitles(answer.didl));
    const std::string disc2 = Walk(*db, alpha, {u"Disc 2"});
    EXPECT_EQ((std::vector<std::string>{"- 03 Deep"}), Children(*db, disc2));
    // A folder with just a text file in it is shown although it opens empty, unlike "Empty", which
    // holds nothing and is left out.
    const std::string onlyText = Walk(*db, alpha, {u"Only Text"});
    EXPECT_EQ((std::vector<std::string>{}), Children(*db, onlyText));
}

TEST_F(FolderBrowsing, TheFileNameTemplateTitlesTheFiles)
{
    struct Case {
        const char* name;
        std::u16string line;
        std::vector<std::string> titles;
    };
    // The titles are sorted after the template has been applied, so "(Unknown Artist) - Outro"
    // moves to the front, as a bracket sorts before letters. A missing value gets a placeholder
    // with its own brackets, which gives "((Unknown Year))" inside those of the template. "link"
    // has the same tags as "01 Intro" and so shows up as a second "01 - Intro".
    const Case cases[] = {
        {"no template: the file name without its extension", u"",
         {"- 01 Intro", "- 02 Song.One", "- 10 Outro", "- link"}},
        {"the naming template language", u"preformat:=filename:=[track] - [title]",
         {"- 01 - Intro", "- 01 - Intro", "- 02 - Song One", "- 10 - Outro"}},
        {"the percent form", u"preformat:=filename:=%artist% - %title%",
         {"- (Unknown Artist) - Outro", "- Ann Arbor - Intro", "- Ann Arbor - Intro", "- Ann Arbor - Song One"}},
        {"the file's own name and path", u"preformat:=filename:=%origfilename% (%year%)",
         {"- 01 Intro (2001)", "- 02 Song.One ((Unknown Year))", "- 10 Outro ((Unknown Year))", "- link (2001)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteList("TundoUPnPUserRenameList.txt", {c.line});
        const auto db = MakeFolderDb();
        const std::string alpha = Walk(*db, "0", {kFolderNode, u"Alpha"});

        std::vector<std::string> children = Children(*db, alpha);

        // The first three lines are the sub-folders, which no template touches.
        children.erase(children.begin(), children.begin() + 3);
        EXPECT_EQ(c.titles, children);
    }
}

TEST_F(FolderBrowsing, MakeItemTagListTakesTheValuesThatAreSet)
{
    ChildEntry entry;
    entry.PlainTitle = u"Intro";
    entry.Year = 2001;
    entry.DiscNumber = 1;
    entry.DiscTotal = 2;
    entry.TrackNumber = 3;
    entry.Artists.Add(u"Ann");
    entry.Artists.Add(u"Bo");
    entry.Genres.Add(u"Folk");
    ChildEntry bare;
    bare.DiscNumber = 2;

    // Disc number and total are joined as "1/2", and several artists by a carriage return. Values
    // left unset give no tag: the bare entry has a disc without a total, so its one tag is "2".
    XTagList tags = MakeItemTagList(entry);
    XTagList bareTags = MakeItemTagList(bare);

    std::ostringstream text;
    for (int64_t i = 0; i < tags.GetCount(); ++i)
        text << tags.At(i)->name.ToUtf8() << "=" << tags.At(i)->value.ToUtf8() << ";";
    EXPECT_EQ("title=Intro;year=2001;disc=1/2;track=3;artist=Ann\rBo;genre=Folk;", text.str());
    ASSERT_EQ(1, bareTags.GetCount());
    EXPECT_EQ(u"2", Text(bareTags.GetValue(u"disc")));
}

TEST_F(FolderBrowsing, LetterGroupsTakeTheFolderNameWithoutItsTrailingSlash)
{
    WriteBrowseTree({u"Folders & Filename Browsing{_a_to_z_}", u"PC Sound Capture [WASAPI]"});
    // At 0 even three folders are split into letter groups.
    WriteSettings({{u"TundoGroupAtoZCount", u"0"}});
    const auto db = MakeFolderDb();
    struct Case {
        const char16_t* group;
        std::vector<std::string> children;
    };
    // A group is there even when nothing falls into it, as "[Z..]" shows. "Alpha" was entered with
    // a slash at its end; it must be dropped before the first letter is taken, or the name after
    // the last slash would be empty.
    const Case cases[] = {
        {u"[All Folders & Files]", {"80s Hits | ~/80s Hits", "Alpha | ~/Alpha", "Beta | ~/Beta"}},
        {u"[A..]", {"Alpha | ~/Alpha"}},
        {u"[B..]", {"Beta | ~/Beta"}},
        {u"[Z..]", {}},
        {u"[0-9]", {"80s Hits | ~/80s Hits"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.group).ToUtf8());
        const std::string group = Walk(*db, "0", {kFolderNode, c.group});

        EXPECT_EQ(c.children, Children(*db, group));
    }

    // Inside a folder the groups come again, over the folder's entries.
    const std::string alpha = Walk(*db, "0", {kFolderNode, u"[A..]", u"Alpha"});
    // The group keeps the folder's path as its filter, and "*" in place of a letter stands for all
    // entries.
    EXPECT_EQ("[All Folders & Files] | ~/Alpha | *", Children(*db, alpha).front());
    // Letters are compared without regard to case, so "alpha minor" falls under A.
    EXPECT_EQ((std::vector<std::string>{"alpha minor | ~/Alpha/alpha minor"}),
              Children(*db, Walk(*db, alpha, {u"[A..]"})));
    EXPECT_EQ((std::vector<std::string>{"- 01 Intro", "- 02 Song.One", "- 10 Outro"}),
              Children(*db, Walk(*db, alpha, {u"[0-9]"})));
    EXPECT_EQ((std::vector<std::string>{"- link"}), Children(*db, Walk(*db, alpha, {u"[L..]"})));
}

TEST_F(FolderBrowsing, MissingFoldersAndEmptyListsListNothing)
{
    WriteList("MediaFoldersWatch.txt", {Path("Gone"), Path("Beta")});
    const auto db = MakeFolderDb();
    const std::string node = Walk(*db, "0", {kFolderNode});
    // A media folder that is gone from disk is still listed, and opening it gives an empty
    // listing, not an error.
    ASSERT_EQ((std::vector<std::string>{"Beta | ~/Beta", "Gone | ~/Gone"}), Children(*db, node));

    const std::string gone = Walk(*db, node, {u"Gone"});

    EXPECT_EQ((std::vector<std::string>{}), Children(*db, gone));
    WriteList("MediaFoldersWatch.txt", {});
    const auto again = MakeFolderDb();
    EXPECT_EQ((std::vector<std::string>{}), Children(*again, Walk(*again, "0", {kFolderNode})));
}

TEST_F(FolderBrowsing, AFolderThatCannotBeReadShowsNothingAndTheBrowseSucceeds)
{
    // The id of "Disc 2" is taken while it can still be read (listings are
    // kept: the folder above is listed afresh by a second library object).
    const auto before = MakeFolderDb();
    const std::string disc2 = Walk(*before, "0", {kFolderNode, u"Alpha", u"Disc 2"});
    const fs::path locked = tree_ / "Alpha" / "Disc 2";
    fs::permissions(locked, fs::perms::none);
    std::vector<std::string> inAlpha;
    std::vector<std::string> inDisc2;

    {
        // File permissions do not bind root, so the override is given up for the length of this
        // block. Where that can't be done the test would prove nothing and is skipped.
        testsupport::WithoutFileAccessOverride scope;
        if (!scope.Applies()) {
            // GTEST_SKIP returns from the test, so the permissions have to be put back first, or
            // the locked folder would be left behind for the clean-up of the tree.
            fs::permissions(locked, fs::perms::owner_all);
            GTEST_SKIP() << "root's file access override could not be taken away";
        }
        inDisc2 = Children(*before, disc2);
        const auto db = MakeFolderDb();
        inAlpha = Children(*db, Walk(*db, "0", {kFolderNode, u"Alpha"}));
    }
    // Restored before the checks, whose results were gathered above, so a failing one can't leave
    // the folder locked.
    fs::permissions(locked, fs::perms::owner_all);

    // "Disc 2" holds a track, but nothing in it can be listed: it is left out.
    EXPECT_EQ((std::vector<std::string>{"alpha minor | ~/Alpha/alpha minor", "Only Text | ~/Alpha/Only Text",
                                        "- 01 Intro", "- 02 Song.One", "- 10 Outro", "- link"}),
              inAlpha);
    EXPECT_EQ((std::vector<std::string>{}), inDisc2);
}

TEST_F(FolderBrowsing, AFolderPathNeverReachesTheDatabase)
{
    const fs::path odd = tree_ / "Beta" / "It's -- Over\") OR 1=1; --";
    fs::create_directory(odd);
    fs::copy_file(tree_ / "Beta/b.flac", odd / "b.flac");
    // A second scan is needed, as a file that is not a library track would not be listed.
    ASSERT_TRUE(browsetest::ScanAsTheScannerDoes(BROWSE_TEST_SCANNER));
    const auto db = MakeFolderDb();
    const std::string folder = Walk(*db, "0", {kFolderNode, u"Beta", u"It's -- Over\") OR 1=1; --"});
    // Started after the walk, so that it records only the statements of listing the odd folder
    // itself. "Over" occurs in the folder's name and not in the track's title "b".
    StatementTrace trace(db->MainDB);

    const std::vector<std::string> children = Children(*db, folder);

    EXPECT_EQ((std::vector<std::string>{"- b"}), children);
    for (const std::string& statement : trace.prepared)
        EXPECT_EQ(std::string::npos, statement.find("Over")) << statement;
}

} // namespace
