// The list-file editors through the site on 127.0.0.1: what each editor
// shows, what its apply page writes (UTF-16LE with its mark, CR LF) and asks
// of the stand-in supervisor, the known control points and their clearing.
#include "foundation/core/XStrList.h"
#include "server/common/DataFolder.h"
#include "server/common/DefaultFiles.h"
#include "server/webconfig/FolderBrowsing.h"
#include "server/webconfig/TextEditors.h"
#include "tests/server/webconfig/WebConfigTestSupport.h"
#include "tests/support/XmlCheck.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// The search is a plain substring match, so an empty part is found in every text; a check has
// weight only when its part is non-empty.
bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A line-list file's bytes: UTF-16LE of ASCII lines, the mark first, CR LF
// after each line.
std::string ListFileBytes(const std::vector<std::string>& lines)
{
    // These two bytes are U+FEFF stored low byte first. An empty list of lines therefore still
    // gives a file of two bytes, which differs from an absent file.
    std::string bytes = "\xFF\xFE";
    for (const std::string& line : lines) {
        for (char c : line + "\r\n") {
            // The low byte comes first and the high byte is zero, so 'a' becomes 61 00. This is
            // right for ASCII only; a UTF-8 sequence in a line would come out as several wrong
            // characters.
            bytes.push_back(c);
            bytes.push_back('\0');
        }
    }
    return bytes;
}

// Starts a site that carries the real table of editors, over the folders of three instances. The
// tests place list files on disk, go through HTTP with Open and Save, and then compare the files
// and what Posted() reports. A path without a /subtundo-N prefix works on instance 0.
class TextEditors : public webtest::SupervisedSiteFixture {
protected:
    void SetUp() override
    {
        SupervisedSiteFixture::SetUp();
        WriteThreeInstances();
        // The pages come from the same table that MakeEditTextPages gives its other callers, so
        // paths, titles and messages are checked as that table states them. All of them are
        // registered before Start.
        for (const EditTextPage& page : MakeEditTextPages())
            RegisterEditTextPage(site.Server(), page);
        // PostOnly makes a plain GET of this path answer 405, so that following a link cannot
        // clear the list.
        site.Server().AddRequestHandler(new clsServeTextDynamic(ClearKnownControlPoints), "/clear-control-points",
                                        SiteMethods::PostOnly);
        site.Start();
    }

    // Checks that hold for every page: status 200 and a body that parses as XML, where one empty
    // string stands for one document without an error. These are EXPECTs, so the body is still
    // returned after a failure and the caller's own checks run too.
    std::string Page(const kittest::RawResponse& response, const std::string& what)
    {
        EXPECT_EQ(response.status, 200) << what;
        EXPECT_EQ(testsupport::CheckWellFormedXml({response.body}), std::vector<std::string> {""}) << what;
        return response.body;
    }
    std::string Open(const std::string& path) { return Page(site.Get(path), path); }
    // The caller passes the apply page's path, not the editor's. The text is URL-encoded because
    // it may hold CR LF, '|' or '/', which must reach the server unchanged inside the one Settings
    // field.
    std::string Save(const std::string& path, const std::string& text)
    {
        return Page(site.PostForm(path, "Settings=" + webtest::UrlEncode(text)), path);
    }
    std::string File(int instance, const std::string& name) { return filestest::ReadBytes(InstanceDir(instance) + "/" + name); }

    webtest::TestSite site;
};

TEST_F(TextEditors, EachEditorShowsItsFileAndPostsToItsApplyPage)
{
    // The empty line in the middle is there to show that an editor keeps blank lines instead of
    // dropping them.
    filestest::WriteBytes(InstanceDir(2) + "/TundoUPnPExclusions.txt", ListFileBytes({"Podcasts", "", "Audiobooks"}));

    const std::string page = Open("/subtundo-2/config/exclusions");

    EXPECT_TRUE(Has(page, " :: Configuration :: Library Exclusions</title>")) << page;
    EXPECT_TRUE(Has(page, "<form action=\"/subtundo-2/config/exclusions-apply\" method=\"post\" id=\"edittext\">"));
    EXPECT_TRUE(Has(page, "<tr><th>Library Exclusions</th></tr>"));
    // The lines are joined by CR LF, and the line end after the last one is not shown. If it were,
    // every open and save would add an empty line at the end of the file.
    EXPECT_TRUE(Has(page, "id=\"Settings\">Podcasts\r\n\r\nAudiobooks</textarea>")) << page;
    EXPECT_TRUE(Has(page, "<b>Advanced</b>"));
    EXPECT_FALSE(Has(page, "Get Defaults"));
}

TEST_F(TextEditors, HelpTextsLinksAndDefaults)
{
    // Each case opens one editor: every text in parts must be in the page, and none of those in
    // absent. The absent lists matter as much, since a button for defaults must not appear on an
    // editor that has none.
    struct Case {
        const char* path;
        std::vector<std::string> parts;
        std::vector<std::string> absent;
    } const cases[] = {
        {"/subtundo-2/config/rawbrowsetree",
            {"onclick=\"reloadContent('Settings','/browsetree-defaults')\">Get Defaults</button>"}, {}},
        {"/config/databasefields", {"reloadContent('Settings','/databasefields-defaults')"}, {}},
        {"/overrides", {"<td>Customize Tundo interaction with specific apps.</td>", "/override-defaults"}, {}},
        {"/blocked-control-points",
            {"<td>Use this to block specific devices / programs from accessing Tundo.<br/>\nThe list can contain control "
             "point names or IP addresses, one entry per line.</td>"},
            {"Get Defaults"}},
        {"/config/renames",
            {std::string("<th>User Rename List (Display / Tag Mapping) [<a href=\"") + TUNDO_TEST_HELP_URL + "\">help</a>]</th>"},
            {"Get Defaults"}},
        {"/config/radio-streams",
            {"<td>One station per line, format: &lt;url&gt;|&lt;station name&gt;.<br/>\nExample:<br/>\n"
             "https://stream.example.com/live.mp3|My Radio Station</td>"},
            {}},
        {"/config/folders-media-raw", {"<b>Folders</b>", "action=\"/config/folders-media-raw-apply\""}, {"<b>Advanced</b>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string page = Open(c.path);
        for (const std::string& part : c.parts)
            EXPECT_TRUE(Has(page, part)) << part;
        for (const std::string& part : c.absent)
            EXPECT_FALSE(Has(page, part)) << part;
    }
}

TEST_F(TextEditors, AnInstanceWithoutOverridesShowsTheBuiltInList)
{
    XStrList defaults;
    DefaultControlPointOverrides(defaults);
    // An ASSERT, because the test reads element 0 below and has nothing to compare if the built-in
    // list is empty.
    ASSERT_GT(defaults.GetCount(), 0);

    const std::string page = Open("/subtundo-2/overrides");

    // Twenty bytes of the first built-in line are enough to tell the list from an empty box;
    // substr takes a shorter line whole.
    const std::string first = XStr(defaults.At(0)).ToUtf8();
    EXPECT_TRUE(Has(page, first.substr(0, 20))) << first;
    // Opening the editor only displays the defaults. The file is not created by looking at the
    // page.
    EXPECT_FALSE(fs::exists(InstanceDir(2) + "/OverrideSettings.txt"));
}

TEST_F(TextEditors, ApplyWritesChecksAndPosts)
{
    // These folders exist on disk because the save checks each one: the last case names a missing
    // folder below lists and is refused.
    const std::string music = tree.Folder("music");
    const std::string rock = tree.Folder("music/rock");
    const std::string lists = tree.Folder("lists");
    // The cases run in order and share their files. A refused save must leave what an earlier case
    // wrote: the empty database fields still expect Title and Artist, and the refused media
    // folders still expect the list that the nested case stored. Moving or removing a case can
    // therefore break a later one.
    struct Case {
        const char* name;
        std::string path;
        // The text as the browser would send it. An empty text is no lines at all and is refused
        // for the browse tree, while a single CR LF splits into two empty lines and is accepted.
        // Of music, music/rock and music with a trailing slash, only music is stored, since it
        // covers the other two.
        std::string text;
        std::string file;
        std::string expectedFile; // the bytes afterwards ("" : the file is absent)
        std::string message;
        // What the supervisor was asked during this case alone: "r2 " goes with the restart
        // message and "S2 " with the rescan message, both for instance 2. The order counts, so "S2
        // r2 " is a rescan followed by a restart. It is empty when the save was refused, when the
        // list needs neither, or when the instance is not running.
        std::string posted;
    } const cases[] = {
        {"an empty browse tree is refused", "/subtundo-2/config/rawbrowsetree", "", "TundoUPnPDefinedBrowseTreev7.txt",
            "", "Browse tree cannot be empty.<br/>\n", ""},
        {"one line break is two empty lines", "/subtundo-2/config/rawbrowsetree", "\r\n",
            "TundoUPnPDefinedBrowseTreev7.txt", ListFileBytes({"", ""}), "Raw Browse Tree Edited<br/>\nRestarting Tundo...",
            "r2 "},
        {"nested media folders", "/subtundo-2/config/folders-media-raw", music + "\r\n" + rock + "\r\n" + music + "/",
            "MediaFoldersWatch.txt", ListFileBytes({music}), "Media Folders Edited<br/>\nRescanning library...", "S2 "},
        {"playlist folders post nothing", "/subtundo-2/config/folders-playlist-raw", lists, "PlaylistFoldersWatch.txt",
            ListFileBytes({lists}), "Playlist Folders Edited<br/>\n</div>", ""},
        {"database fields rescan, then restart", "/subtundo-2/config/databasefields", "Title\r\nArtist",
            "MediaDatabaseFieldsv7a.txt", ListFileBytes({"Title", "Artist"}),
            "Database Fields Edited<br/>\nRestarting Tundo...<br/>\nRescanning library...", "S2 r2 "},
        {"empty database fields are refused", "/subtundo-2/config/databasefields", "", "MediaDatabaseFieldsv7a.txt",
            ListFileBytes({"Title", "Artist"}), "Database fields cannot be empty.", ""},
        {"radio streams", "/subtundo-2/config/radio-streams", "http://radio.example/a|A", "UserRadioLinks.txt",
            ListFileBytes({"http://radio.example/a|A"}), "Manual Internet Radio Streams Edited<br/>\n</div>", ""},
        {"a disabled instance is written and not asked", "/subtundo-3/config/exclusions", "Podcasts",
            "TundoUPnPExclusions.txt", ListFileBytes({"Podcasts"}),
            "Library Exclusions Edited<br/>\n[Tundo instance not running]", ""},
        {"a media folder under /proc", "/subtundo-2/config/folders-media-raw", music + "\r\n/proc/self",
            "MediaFoldersWatch.txt", ListFileBytes({music}), "Not an allowed folder: /proc/self", ""},
        {"a relative media folder", "/subtundo-2/config/folders-media-raw", "music", "MediaFoldersWatch.txt",
            ListFileBytes({music}), "Not an allowed folder: music", ""},
        {"a missing playlist folder", "/subtundo-2/config/folders-playlist-raw", lists + "/gone",
            "PlaylistFoldersWatch.txt", ListFileBytes({lists}), "Not an allowed folder: " + lists + "/gone", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const std::string page = Save(c.path + "-apply", c.text);

        // rfind with position 0 can match only at the start, so this asks whether the path begins
        // with that prefix. Every other case is for instance 2.
        const int instance = c.path.rfind("/subtundo-3", 0) == 0 ? 3 : 2;
        const std::string where = InstanceDir(instance) + "/" + c.file;
        // An empty expectation means that no file may exist. A file without lines would still hold
        // its two-byte mark, so the two outcomes cannot be confused.
        if (c.expectedFile.empty())
            EXPECT_FALSE(fs::exists(where));
        else
            EXPECT_EQ(filestest::ReadBytes(where), c.expectedFile);
        EXPECT_TRUE(Has(page, "<div class=\"tundohome\">" + c.message) || Has(page, c.message)) << page;
        // Checked in every case, also the refused ones, so a request left over from one case would
        // show up here and not pass unseen into the next.
        EXPECT_EQ(Posted(), c.posted);
    }
}

TEST_F(TextEditors, AFolderThatDoesNotAnswerInTimeRefusesTheSaveAndKeepsTheList)
{
    // The new folder's check hangs until the test ends; the save waits for it
    // only until its deadline.
    const std::string music = tree.Folder("music");
    const std::string held = tree.Folder("held");
    filestest::WriteBytes(InstanceDir(2) + "/MediaFoldersWatch.txt", ListFileBytes({music}));
    // Only the check of this one folder is held. The check of music, which is in the same save,
    // goes through as usual.
    webtest::HeldFolder hold(held, {SiteFolderCall::Check});
    site.readLimitMs = 30000; // far short of the hang, which lasts until the test ends
    std::chrono::milliseconds limit(300);
    std::string page;

    // The save runs inside this call with the 300 ms limit in force and leaves its page in the
    // captured variable. The result tells whether the check really was held; without it, the test
    // could pass on a refusal that had another cause.
    const bool checkHeld = hold.HoldOneMoreCall(
        limit, [&] { page = Save("/subtundo-2/config/folders-media-raw-apply", music + "\r\n" + held); });

    EXPECT_TRUE(Has(page, "<div class=\"tundohome\">Folder did not answer in time: " + held + "<br/>")) << page;
    EXPECT_FALSE(Has(page, "Edited"));
    EXPECT_TRUE(checkHeld) << "the check of the new folder was not made";
    // One held call also shows that the save did not ask again after its deadline.
    EXPECT_EQ(hold.Held(SiteFolderCall::Check), 1) << "the check of the new folder was made and held";
    // The save is all or nothing: the folder that did answer is not written on its own, and the
    // file keeps the bytes it had before.
    EXPECT_EQ(filestest::ReadBytes(InstanceDir(2) + "/MediaFoldersWatch.txt"), ListFileBytes({music}));
    EXPECT_EQ(Posted(), "");
}

TEST_F(TextEditors, ApplyPagesReturnToTheirIndexAfterFiveSeconds)
{
    // Three saves with different ends: one list in instance 2, an empty playlist list in instance
    // 0, which is accepted, and a form that has no Settings field.
    const std::string advanced = Save("/subtundo-2/config/exclusions-apply", "x");
    const std::string folders = Save("/config/folders-playlist-raw-apply", "");
    const std::string missing = Page(site.PostForm("/config/exclusions-apply", "Other=1"), "no Settings field");

    // The return address keeps the instance prefix of the request, so the user lands on the index
    // of the same instance. The playlist page, saved without a prefix, returns to /folders.
    EXPECT_TRUE(Has(advanced, "<meta http-equiv=\"refresh\" content=\"5; url=/subtundo-2/advanced\"/>")) << advanced;
    EXPECT_TRUE(Has(folders, "content=\"5; url=/folders\"")) << folders;
    EXPECT_TRUE(Has(missing, "Library Exclusions Edited"));
    // The form without a Settings field is answered as an edit, yet it leaves no list file behind
    // in instance 0.
    EXPECT_FALSE(fs::exists(InstanceDir(0) + "/TundoUPnPExclusions.txt"));
    // The single request comes from the first save; the two saves in instance 0 add nothing.
    EXPECT_EQ(Posted(), "S2 ");
}

TEST_F(TextEditors, AFailedWriteIsSaidAndPostsNothing)
{
    // The file's place is taken by a folder.
    fs::create_directories(InstanceDir(2) + "/TundoUPnPUserRenameList.txt/inside");

    const std::string page = Save("/subtundo-2/config/renames-apply", "a=b");

    // The page names the file that could not be saved and puts the cause after the colon. The
    // cause's wording comes from elsewhere and is not checked.
    EXPECT_TRUE(Has(page, "Could not save TundoUPnPUserRenameList.txt: ")) << page;
    EXPECT_FALSE(Has(page, "Edited"));
    EXPECT_FALSE(Has(page, "Restarting"));
    // The write comes before the request to the supervisor, and a failed write ends the work
    // there. A restart would only load the old state again.
    EXPECT_EQ(Posted(), "");
}

TEST_F(TextEditors, KnownControlPointsAreListedAndCleared)
{
    // Three kinds of line: a name and an address split by a tab, where the name needs escaping; an
    // empty line, which gives no row; and a line without a tab, which becomes a name with an empty
    // address cell.
    filestest::WriteBytes(InstanceDir(2) + "/KnownControlPoints.txt",
                          ListFileBytes({"Living <Room>\t192.168.1.20", "", "NoTab"}));

    const std::string page = Open("/subtundo-2/blocked-control-points");

    EXPECT_TRUE(Has(page, "<table class=\"tundostatus\" id=\"controlpoints\"><tr><th colspan=\"2\">Known control points "
                          "<button type=\"button\" onclick=\"clearControlPoints('/subtundo-2/clear-control-points')\">"
                          "clear list</button></th></tr><tr><td>Living &lt;Room&gt;</td><td>192.168.1.20</td></tr>"
                          "<tr><td>NoTab</td><td></td></tr></table>"))
        << page;
    // The file still exists at this point, so the table is missing because of the page and not for
    // lack of entries.
    EXPECT_FALSE(Has(Open("/subtundo-2/config/exclusions"), "controlpoints"));
    EXPECT_FALSE(Has(Open("/allowed-control-points"), "controlpoints")) << "instance 0 knows none";

    // A GET is refused before the handler runs, which the next line proves by the file still being
    // there. Only the POST deletes it.
    EXPECT_EQ(site.Get("/subtundo-2/clear-control-points").status, 405);
    EXPECT_TRUE(fs::exists(InstanceDir(2) + "/KnownControlPoints.txt"));
    EXPECT_EQ(site.PostForm("/subtundo-2/clear-control-points", "").status, 200);
    EXPECT_FALSE(fs::exists(InstanceDir(2) + "/KnownControlPoints.txt"));
    EXPECT_FALSE(Has(Open("/subtundo-2/overrides"), "controlpoints"));
}

TEST_F(TextEditors, ListCountLabels)
{
    // Four lines, one of them empty, give "Blocked (3)": only lines with text are counted.
    filestest::WriteBytes(InstanceDir(2) + "/BlockedControlPoints.txt", ListFileBytes({"a", "", "b", "c"}));
    // Only empty lines count as zero, and the label then carries no number, just as for a file
    // that does not exist.
    filestest::WriteBytes(InstanceDir(2) + "/AllowedControlPoints.txt", ListFileBytes({"", ""}));

    // The label is made for the current instance. No request sets it here, so the test does it by
    // hand.
    CurrentCollection = 2;
    EXPECT_EQ(MakeListCountLabel(XStr(u"Blocked"), XStr(u"BlockedControlPoints.txt")), XStr(u"Blocked (3)"));
    EXPECT_EQ(MakeListCountLabel(XStr(u"Allowed"), XStr(u"AllowedControlPoints.txt")), XStr(u"Allowed"));
    EXPECT_EQ(MakeListCountLabel(XStr(u"Missing"), XStr(u"NoSuchList.txt")), XStr(u"Missing"));
    // Instance 0 has no such file, so the same call now gives the bare label. Going back to 0 also
    // keeps the shared value from leaking into later tests.
    CurrentCollection = 0;
    EXPECT_EQ(MakeListCountLabel(XStr(u"Blocked"), XStr(u"BlockedControlPoints.txt")), XStr(u"Blocked"));
}

TEST_F(TextEditors, TheDatabaseFieldDefaultsAreTheBuiltInListJoinedByCrLf)
{
    const XStr text = DatabaseFieldDefaultsText();

    XStrList lines;
    lines.Split(text.GetText(), u"\r\n");
    EXPECT_GT(lines.GetCount(), 3);
    // A line end after the last field would split into one more, empty, line when the text is
    // saved.
    EXPECT_FALSE(text.EndsWith(u"\r\n"));
    // An empty string is the validators' answer for a valid list; any other text is the message
    // shown to the user.
    EXPECT_EQ(ValidateDatabaseFields(lines), XStr());
    EXPECT_EQ(ValidateDatabaseFields(XStrList()), XStr(u"Database fields cannot be empty."));
    EXPECT_EQ(ValidateBrowseTree(XStrList()), XStr(u"Browse tree cannot be empty."));
}

} // namespace
