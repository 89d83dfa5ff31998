// The status page, the three maintenance actions and the test for library
// data of older versions, through the site on 127.0.0.1 with a stand-in
// supervisor recording what the pages post.
#include "foundation/core/XStrList.h"
#include "server/common/DataFolder.h"
#include "server/common/DefaultFiles.h"
#include "server/common/StatusFile.h"
#include "server/webconfig/OldLibraryData.h"
#include "server/webconfig/StatusPages.h"
#include "tests/server/webconfig/WebConfigTestSupport.h"
#include "tests/support/XmlCheck.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <pwd.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Plain, case-sensitive substring search: entities and tags in the page must be spelled in the
// expected text exactly as they are sent.
bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The part of a document after its head.
std::string BodyOf(const std::string& document)
{
    const size_t body = document.find("<body>");
    // The result starts with the body tag itself and runs to the end of the document. A check that
    // something is absent, such as a script tag, then looks past whatever the head holds. Without
    // a body tag the result is empty.
    return body == std::string::npos ? std::string() : document.substr(body);
}

// Serves the status page and the three actions from one running site. Tests choose the instance by
// the path: "/" is instance 0, "/subtundo-2/" is instance 2.
class StatusPages : public webtest::SupervisedSiteFixture {
protected:
    void SetUp() override
    {
        SupervisedSiteFixture::SetUp();
        site.Server().AddRequestHandler(new clsRequestHandlerRoot(), "/");
        // The letter is the command posted for the action, and its case matters: 's' detects
        // changes, 'S' rescans everything.
        site.Server().AddRequestHandler(new clsRequestHandlerAction(u"Scanning for changed files...", 's'), "/rescan",
                                        SiteMethods::Form);
        site.Server().AddRequestHandler(new clsRequestHandlerAction(u"Rescanning entire library...", 'S'), "/rescanall",
                                        SiteMethods::Form);
        site.Server().AddRequestHandler(new clsRequestHandlerAction(u"Restarting Tundo...", 'r'), "/restart",
                                        SiteMethods::Form);
        site.Start();
    }

    // The checks here don't end the test: after a failure the body is still returned, so the
    // caller's own checks run and can print it. The expected list has one empty string for the one
    // document passed in.
    std::string GetPage(const std::string& path)
    {
        const kittest::RawResponse page = site.Get(path);
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_EQ(testsupport::CheckWellFormedXml({page.body}), std::vector<std::string> {""}) << path;
        return page.body;
    }

    webtest::TestSite site;
};

TEST_F(StatusPages, ARunningInstancePollsItsOwnStatusAndPostsToItsOwnActions)
{
    WriteInstances({{0, 0, 0}, {2, 0, 0}});

    const std::string page = BodyOf(GetPage("/subtundo-2/"));

    EXPECT_TRUE(Has(page, "<div id=\"TundoStatus\">loading status...</div>")) << page;
    EXPECT_TRUE(Has(page, "<script>setupRefreshStatus('TundoStatus', '/subtundo-2/status', 500)</script>")) << page;
    // These names serve as the last part of the form's path and as its id. The page's buttons find
    // the form by that id, so the two have to stay in step.
    for (const char* action : {"restart", "rescan", "rescanall"}) {
        SCOPED_TRACE(action);
        EXPECT_TRUE(Has(page, std::string("action=\"/subtundo-2/") + action + "\" method=\"post\" id=\"" + action + "\""));
    }
    EXPECT_FALSE(Has(page, "Manage Tundo instances"));
    // The script comes right after the header, before the table.
    EXPECT_LT(page.find("setupRefreshStatus"), page.find("<table"));
}

TEST_F(StatusPages, AnInstanceThatDoesNotRunShowsTheLinkToTheInstancesInstead)
{
    struct Case {
        const char* name;
        // The first number of a record is the instance, and a 1 in the second disables it: {3, 1,
        // 0} is instance 3, disabled.
        std::vector<CollectionRecord> records;
        const char* path;
    } const cases[] = {
        {.name = "disabled", .records = {{0, 0, 0}, {3, 1, 0}}, .path = "/subtundo-3/"},
        {.name = "instance 0 not listed", .records = {{1, 0, 0}}, .path = "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The site has been running since SetUp, so the page has to go by the list as it stands at
        // the request. The second case also relies on this list replacing the first one, which
        // contained instance 0.
        WriteInstances(c.records);

        const std::string page = BodyOf(GetPage(c.path));

        EXPECT_TRUE(Has(page, "Instance not running - <a href=\"/instances\">Manage Tundo instances</a><br/>")) << page;
        EXPECT_FALSE(Has(page, "<script")) << page;
        EXPECT_FALSE(Has(page, "TundoStatus"));
    }
}

TEST_F(StatusPages, ShowsTheVersionTheAccountAndTheConfigurationFolder)
{
    const passwd* account = ::getpwuid(::getuid());
    // getpwuid gives null for a user id without an account entry; stopping here keeps pw_name
    // below from being read through it.
    ASSERT_NE(account, nullptr);

    const std::string page = BodyOf(GetPage("/"));

    EXPECT_TRUE(Has(page, "Version: " + GetVersionTextCached().ToUtf8() + "<br/>")) << page;
    EXPECT_TRUE(Has(page, std::string("Running as user: ") + account->pw_name + "<br/>\nConfiguration data: " +
                              AppDataDir() + "<br/>"))
        << page;
}

TEST_F(StatusPages, OnlyTheFullRescanAsksForConfirmation)
{
    const std::string page = BodyOf(GetPage("/"));

    EXPECT_TRUE(Has(page, "<button class=\"statusops\" type=\"button\" onclick=\"document.getElementById('restart')"
                          ".submit();\">Restart Tundo UPnP</button>"))
        << page;
    EXPECT_TRUE(Has(page, "<button class=\"statusops\" type=\"button\" onclick=\"document.getElementById('rescan')"
                          ".submit();\">Rescan folders detecting changes</button>"));
    // The doubled backslashes put a backslash and an n into the page, which the browser's script
    // turns into line breaks in the question. The form is submitted only if confirm returns true.
    EXPECT_TRUE(Has(page, "onclick=\"if (confirm('Entire Tundo UPnP media database will be rebuilt.\\n\\nDepending on "
                          "your library size, this may take a long time to finish before Tundo is usable again."
                          "\\n\\nAre you sure?')) document.getElementById('rescanall').submit();\">Clear database, "
                          "rescan all folders</button>"))
        << page;
}

TEST_F(StatusPages, OffersToDeleteOnlyTheDataFoldersOfOlderVersions)
{
    const fs::path appData = AppDataDir();
    // The link below points to a folder that exists, and its name has an older revision, so being
    // a link is all that rules it out.
    fs::create_directories(tree.Path("elsewhere"));
    // The order matters, since what a case plants stays for the later ones. The folder that brings
    // the offer comes after the cases that expect none, and it is still there for the last case,
    // where only the instance differs.
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* path;
        bool offered;
    } const cases[] = {
        {.name = "only the current data folder", .plant = [] {}, .path = "/", .offered = false},
        {.name = "a log file", .plant = [&] { filestest::WriteBytes(appData / "Ferndex.log", "x"); }, .path = "/",
            .offered = false},
        {.name = "a newer version", .plant = [&] { fs::create_directory(appData / "Ferndex-r9"); }, .path = "/",
            .offered = false},
        {.name = "another letter case", .plant = [&] { fs::create_directory(appData / "ferndex-r7"); }, .path = "/",
            .offered = false},
        {.name = "a link to a folder",
            .plant = [&] { fs::create_directory_symlink(tree.Path("elsewhere"), appData / "Ferndex-r6"); }, .path = "/",
            .offered = false},
        {.name = "an older data folder", .plant = [&] { fs::create_directory(appData / "Ferndex-r7"); }, .path = "/",
            .offered = true},
        {.name = "never for another instance", .plant = [] {}, .path = "/subtundo-1/", .offered = false},
    };
    WriteInstances({{0, 0, 0}, {1, 0, 0}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant(); // each case adds to the ones before

        const std::string page = BodyOf(GetPage(c.path));

        // The notice, the form and its button are compared with the same flag: they appear
        // together or not at all.
        EXPECT_EQ(Has(page, "Library data from previous Tundo UPnP version found.<br/>\nIf you do not plan to use older "
                            "versions, you can delete it to free disk space.<br/>\n"),
                  c.offered)
            << page;
        EXPECT_EQ(Has(page, "<form action=\"/prune-old-library\" method=\"post\" id=\"prune-old-library\">"), c.offered);
        EXPECT_EQ(Has(page, ">Delete old library data</button>"), c.offered);
    }
}

TEST(OldLibraryData, OnlyRealFoldersOfOlderRevisionsCount)
{
    filestest::TempTree tree;
    const fs::path root = tree.Root();
    // Only r0 and r7 qualify. r8 is the current revision, and r10 shows that revisions compare as
    // numbers: as text, "10" would sort before "8" and count as older. The rest lack a number,
    // have a letter after it, or differ in the name.
    for (const char* folder : {"Ferndex-r7", "Ferndex-r0", "Ferndex-r8", "Ferndex-r9", "Ferndex-r10", "ferndex-r7",
                               "Ferndex-r", "Ferndex-r7a", "Ferndex-old", "Ferndex", "elsewhere"})
        fs::create_directory(root / folder);
    // Both r5 and r6 would be old enough by name; one is a file and the other a link, so neither
    // may be found.
    filestest::WriteBytes((root / "Ferndex-r5").string(), "a file");
    fs::create_directory_symlink(root / "elsewhere", root / "Ferndex-r6");

    XStrList found = FindOldLibraryEntries(filestest::X(tree.Root()));
    // A folder is listed in no particular order, so the entries are sorted before they are
    // compared as one string.
    found.Sort(false);

    EXPECT_EQ(found.Join(u" ").ToUtf8(), tree.Path("Ferndex-r0") + " " + tree.Path("Ferndex-r7"));
}

TEST_F(StatusPages, ActionsPostTheirCommandOnlyForAPost)
{
    WriteInstances({{0, 0, 0}, {2, 0, 0}});

    const kittest::RawResponse get = site.Get("/rescanall");
    EXPECT_EQ(get.status, 200);
    // The comparison is of the whole body, so a GET shows this sentence and nothing else, not even
    // the link back.
    EXPECT_EQ(BodyOf(get.body), "<body>Expected a POST request</body></html>");
    EXPECT_EQ(Posted(), "");

    const kittest::RawResponse restart = site.PostForm("/restart", "");
    // A message reads as the command letter, the instance number and a space. Each call gives only
    // what came since the one before: the next check expects "S2 " without this "r0 ".
    EXPECT_EQ(Posted(), "r0 ");
    EXPECT_TRUE(Has(restart.body, "<title>" + DefaultServerName(0).ToUtf8() + " :: Maintenance</title>"));
    EXPECT_TRUE(Has(BodyOf(restart.body), "<div class=\"tundohome\"><img src=\"/tundo.png\" alt=\"Tundo UPnP\" "
                                          "width=\"120\" height=\"120\"/><br/>\n"))
        << restart.body;
    EXPECT_TRUE(Has(restart.body, "Restarting Tundo...<br/>\n<a href=\"/\">Back to main page</a></div>"));

    const kittest::RawResponse rescan = site.PostForm("/subtundo-2/rescanall", "");
    EXPECT_EQ(Posted(), "S2 ");
    // The prefix of the request decides both the instance in the message and the target of the
    // link back.
    EXPECT_TRUE(Has(rescan.body, "Rescanning entire library...<br/>\n<a href=\"/subtundo-2/\">Back to main page</a>"));
    (void)site.PostForm("/subtundo-2/rescan", "");
    EXPECT_EQ(Posted(), "s2 ");
}

} // namespace
