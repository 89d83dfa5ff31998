// The troubleshooting page and the advanced index, over the site on
// 127.0.0.1 with the instance folders in a fresh data folder.
#include "foundation/core/XStrList.h"
#include "platform/Event.h"
#include "server/common/DataFolder.h"
#include "server/common/SettingsStore.h"
#include "server/webconfig/AdvancedPage.h"
#include "server/webconfig/DebugPage.h"
#include "tests/server/webconfig/WebConfigTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using webtest::Contains;
using filestest::Exists;
using filestest::WriteBytes;

// The two current logs come first, then their archived predecessors. Clearing the logs removes all
// four, and any one of them is enough for the clearing button to be offered.
constexpr const char* kLogs[] = {"tundo-debug-tundo.txt", "tundo-debug-lib.txt", "tundo-debug-tundo-previous.txt",
                                 "tundo-debug-lib-previous.txt"};

// Runs both pages over a real site with instances 0 and 2. The gap in the numbers makes sure that
// an instance is found by its number and not by its place in the list.
class DebugPageTest : public webtest::ToolPageFixture {
protected:
    void SetUp() override
    {
        ToolPageFixture::SetUp();
        WriteInstances({{0, 0, 0}, {2, 0, 0}});
        std::filesystem::create_directories(InstanceDir(2));
        // The debug page is registered for form posts, since its buttons change things. The
        // advanced index only shows links and keeps the default methods.
        site.Server().AddRequestHandler(new CPageDebug(), "/debug", SiteMethods::Form);
        site.Server().AddRequestHandler(new CPageAdvanced(), "/advanced");
        site.Start();
    }

    // Reads the settings file itself, so a test sees what was stored and not what the page claims.
    std::string StoredDebug(int instance)
    {
        return LoadSettingsFile(GetSettingsFilePathOf(instance)).Get(u"TundoDebug").ToUtf8();
    }

    webtest::TestSite site;
};

// A value switches logging on if it is a number other than zero or the word "true" in any case.
// Leading blanks and a sign are accepted, so " -1" counts, but "truex" and "yes" do not.
TEST(DebugLogging, StoredValuesThatSwitchLoggingOn)
{
    struct Case {
        const char16_t* value;
        bool active;
    } const cases[] = {
        {u"1", true},    {u"0", false},    {u"TRUE", true}, {u"tRue", true}, {u"true", true},
        {u"yes", false}, {u"", false},     {u"2", true},    {u" -1", true},  {u"truex", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.value).ToUtf8());
        EXPECT_EQ(IsDebugLoggingValue(c.value), c.active);
    }
}

TEST_F(DebugPageTest, AGetShowsTheStateAndChangesNothing)
{
    WriteSetting(0, u"TundoDebug", u"0");
    WriteBytes(InstanceDir(0) + "/tundo-debug-tundo.txt", "log");
    WriteBytes(InstanceDir(0) + "/MediaIndexingErrors.txt", "a.flac\n");

    // Even with a query that names the actions: pages read POST bodies only.
    const auto page = site.Get("/debug?ClearLogs=1&TundoDebug=1&ClearIndexingErrors=1");

    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(Contains(page.body, "Debug logging is inactive<br/>"));
    EXPECT_TRUE(Contains(page.body, ">Start logging</button>"));
    // While logging is off, the button speaks of archived logs even if the file left over is a
    // current one, as here.
    EXPECT_TRUE(Contains(page.body, ">Clear archived logs</button>"));
    EXPECT_TRUE(Contains(page.body, "Some files could not be indexed.<br/>"));
    // The links to the logs are offered only while logging is active, although a log file exists
    // here.
    EXPECT_FALSE(Contains(page.body, "/logs-upnp"));
    EXPECT_TRUE(Exists(InstanceDir(0) + "/tundo-debug-tundo.txt"));
    EXPECT_TRUE(Exists(InstanceDir(0) + "/MediaIndexingErrors.txt"));
    EXPECT_EQ(StoredDebug(0), "0");
}

// The post is handled before the page is drawn, so the same answer already shows the new state and
// the opposite button.
TEST_F(DebugPageTest, PostingLoggingOnStoresItAndOffersTheLogs)
{
    WriteBytes(InstanceDir(0) + "/tundo-debug-lib.txt", "log");

    const auto page = site.PostForm("/debug", "TundoDebug=1");

    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(StoredDebug(0), "1");
    EXPECT_TRUE(Contains(page.body, "Debug logging is ACTIVE<br/>"));
    EXPECT_TRUE(Contains(page.body, ">Stop logging</button>"));
    EXPECT_TRUE(Contains(page.body, ">Clear logs</button>"));
    EXPECT_TRUE(Contains(page.body, "<a href=\"/logs-upnp\">Show UPnP Logs</a><br/>\n<a href=\"/logs-lib\">Show Library Logs</a>"));
    // The toggle now switches logging off.
    EXPECT_TRUE(Contains(page.body, "<form action=\"/debug\" method=\"post\" id=\"toggleLogging\"><div><input type=\"hidden\" name=\"TundoDebug\" value=\"0\"/>"))
        << page.body;
}

// The clearing row depends on the files alone, and the setting decides only the button's label.
// Active logging without a log file therefore gives no row.
TEST_F(DebugPageTest, RowsFollowTheLogFilesThatExist)
{
    struct Case {
        const char* name;
        const char16_t* debug;
        std::vector<std::string> logs;
        const char* clearing; // the clearing button's label, or null for no row
    } const cases[] = {
        {"inactive, only an archived log", u"0", {"tundo-debug-tundo-previous.txt"}, "Clear archived logs"},
        {"inactive, no log", u"0", {}, nullptr},
        {"active, no log", u"TRUE", {}, nullptr},
        {"active, a current log", u"1", {"tundo-debug-lib.txt"}, "Clear logs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so the logs of the case before must go first. Removing a
        // file that does not exist is no error.
        for (const char* log : kLogs)
            std::filesystem::remove(InstanceDir(0) + "/" + log);
        for (const std::string& log : c.logs)
            WriteBytes(InstanceDir(0) + "/" + log, "x");
        WriteSetting(0, u"TundoDebug", c.debug);

        const auto page = site.Get("/debug");

        ASSERT_EQ(page.status, 200);
        // The form's id is tested in both directions, so a row that should be missing is caught as
        // well as one that should be there.
        EXPECT_EQ(Contains(page.body, "id=\"clearLogs\""), c.clearing != nullptr);
        if (c.clearing) {
            EXPECT_TRUE(Contains(page.body, std::string(">") + c.clearing + "</button>"));
        }
    }
}

TEST_F(DebugPageTest, IndexingErrorsAreOfferedOnlyWhenThereAreAnyAndCleared)
{
    // An empty error file means that nothing failed, so the page must not mention it.
    WriteBytes(InstanceDir(0) + "/MediaIndexingErrors.txt", "");
    EXPECT_FALSE(Contains(site.Get("/debug").body, "could not be indexed"));

    WriteBytes(InstanceDir(0) + "/MediaIndexingErrors.txt", "broken.flac\n");
    const auto offered = site.Get("/debug");
    EXPECT_TRUE(Contains(offered.body, "<a href=\"/indexing-errors\">Show Details</a> | <button type=\"button\""));
    EXPECT_TRUE(Contains(offered.body, ">Clear</button>"));
    EXPECT_TRUE(Contains(offered.body, "id=\"ClearIndexingErrors\""));

    // Clearing deletes the file instead of emptying it, which the check for its existence below
    // confirms.
    const auto cleared = site.PostForm("/debug", "ClearIndexingErrors=1");
    EXPECT_TRUE(Contains(cleared.body, "Media indexing error logs have been cleared."));
    EXPECT_FALSE(Exists(InstanceDir(0) + "/MediaIndexingErrors.txt"));

    // Nothing left to delete still counts as cleared.
    EXPECT_TRUE(Contains(site.PostForm("/debug", "ClearIndexingErrors=1").body,
                         "Media indexing error logs have been cleared."));
}

// Deleting the files is not enough, because other processes may be writing to them. The page
// therefore also sets two named events whose names end in the instance number. The events must
// exist before the post, so that they are there to be set.
TEST_F(DebugPageTest, ClearingLogsOfAnInstanceDeletesThemAndSetsItsEvents)
{
    for (const char* log : kLogs)
        WriteBytes(InstanceDir(2) + "/" + log, "old lines");
    WriteBytes(InstanceDir(0) + "/tundo-debug-tundo.txt", "instance 0 keeps its log");
    // The server child and the scanner of instance 2 hold their events open.
    platform::Event upnp;
    platform::Event library;
    // Guards against a page that signals instance 0 when the address names instance 2.
    platform::Event otherInstance;
    ASSERT_TRUE(platform::Event::Create("TundoEventClearLogsUPnP-2", upnp));
    ASSERT_TRUE(platform::Event::Create("TundoEventClearLogsLibrary-2", library));
    ASSERT_TRUE(platform::Event::Create("TundoEventClearLogsUPnP-0", otherInstance));

    const auto page = site.PostForm("/subtundo-2/debug", "ClearLogs=1");

    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(Contains(page.body, "Debug logs have been cleared."));
    // With all four files gone, the redrawn page has nothing left to clear and drops the button.
    EXPECT_FALSE(Contains(page.body, "id=\"clearLogs\""));
    for (const char* log : kLogs)
        EXPECT_FALSE(Exists(InstanceDir(2) + "/" + log)) << log;
    EXPECT_TRUE(Exists(InstanceDir(0) + "/tundo-debug-tundo.txt"));
    EXPECT_TRUE(upnp.IsSet());
    EXPECT_TRUE(library.IsSet());
    EXPECT_FALSE(otherInstance.IsSet());
}

// One failure does not stop the clearing: the log that can be deleted is gone, and the one that
// cannot is named. The message of success must not appear when anything remains.
TEST_F(DebugPageTest, ALogThatStaysIsReportedInsteadOfCleared)
{
    WriteBytes(InstanceDir(0) + "/tundo-debug-tundo.txt", "log");
    // A folder where a log should be cannot be deleted as a file.
    std::filesystem::create_directories(InstanceDir(0) + "/tundo-debug-lib.txt/inside");

    const auto page = site.PostForm("/debug", "ClearLogs=1");

    ASSERT_EQ(page.status, 200);
    EXPECT_FALSE(Contains(page.body, "Debug logs have been cleared."));
    // The text after the colon is the system's reason and is left open.
    EXPECT_TRUE(Contains(page.body, "Could not delete " + InstanceDir(0) + "/tundo-debug-lib.txt: "));
    EXPECT_FALSE(Exists(InstanceDir(0) + "/tundo-debug-tundo.txt"));
    // The log is still there, so clearing is offered again.
    EXPECT_TRUE(Contains(page.body, "id=\"clearLogs\""));
}

TEST_F(DebugPageTest, FormsAndLinksOfAnInstanceStayUnderItsAddress)
{
    // Active logging, an error file and a log are all needed, or some of the forms and links
    // checked below would not be drawn.
    WriteSetting(2, u"TundoDebug", u"1");
    WriteBytes(InstanceDir(2) + "/MediaIndexingErrors.txt", "x.mp3\n");
    WriteBytes(InstanceDir(2) + "/tundo-debug-tundo.txt", "log");

    const auto page = site.Get("/subtundo-2/debug");

    ASSERT_EQ(page.status, 200);
    for (const char* id : {"ClearIndexingErrors", "toggleLogging", "clearLogs"})
        EXPECT_TRUE(Contains(page.body, std::string("<form action=\"/subtundo-2/debug\" method=\"post\" id=\"") + id))
            << id;
    for (const char* path : {"/subtundo-2/logs-upnp", "/subtundo-2/logs-lib", "/subtundo-2/indexing-errors"})
        EXPECT_TRUE(Contains(page.body, std::string("href=\"") + path + "\"")) << path;
}

// The counts leave out empty lines: "a", "b", an empty line and "c" give 3, and a list of two
// empty lines gives no number at all. Instance 2 also has three blocked entries and no allowed
// list, so one table of links fits both instances.
TEST_F(DebugPageTest, AdvancedIndexLinksEveryEditorWithTheListCounts)
{
    WriteBytes(InstanceDir(0) + "/BlockedControlPoints.txt", "a\nb\n\nc\n");
    WriteBytes(InstanceDir(0) + "/AllowedControlPoints.txt", "\n\n");
    WriteBytes(InstanceDir(2) + "/BlockedControlPoints.txt", "x\ny\nz\n");
    const std::vector<std::pair<std::string, std::string>> links = {
        {"/overrides", "Control Point Overrides"},
        {"/blocked-control-points", "Blocked Control Points (3)"},
        {"/allowed-control-points", "Allowed Control Points"},
        {"/config/exclusions", "Edit ..."},
        {"/config/renames", "Edit ..."},
        {"/config/browsetree", "Edit Browse Tree"},
        {"/config/rawbrowsetree", "Edit Browse Tree as plain text"},
        {"/config/databasefields", "Edit database fields (advanced users only!)"},
        {"/config/images", "Edit Custom Images"},
        {"/config/radio-streams", "Edit ..."},
    };
    struct Case {
        const char* path;
        const char* prefix;
    } const cases[] = {{"/advanced", ""}, {"/subtundo-2/advanced", "/subtundo-2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);

        const auto page = site.Get(c.path);

        ASSERT_EQ(page.status, 200);
        EXPECT_TRUE(Contains(page.body, "<title>Tundo UPnP"));
        EXPECT_TRUE(Contains(page.body, " :: Advanced Options</title>"));
        // Each search starts where the last link was found, so a link that comes too early on the
        // page counts as missing. After a miss the position stays, and the remaining links are
        // still checked.
        size_t at = 0;
        for (const auto& [path, text] : links) {
            const std::string link = "<a href=\"" + std::string(c.prefix) + path + "\">" + text + "</a>";
            const size_t found = page.body.find(link, at);
            EXPECT_NE(found, std::string::npos) << link << " (in order)";
            if (found != std::string::npos)
                at = found;
        }
        // The second link must follow in the same table cell, which the start of its tag after the
        // line break shows.
        EXPECT_TRUE(Contains(page.body, "<td>Browse Tree</td><td><a href=\"" + std::string(c.prefix)
                                            + "/config/browsetree\">Edit Browse Tree</a><br/>\n<a"));
        // The menu shows the page's own entry as bold text, not as a link.
        EXPECT_TRUE(Contains(page.body, "<b>Advanced</b>"));
    }
}

} // namespace
