// The instances page through the site on 127.0.0.1, with a stand-in
// supervisor on the control socket and the test in the supervisor's place for
// the instances' run locks.
#include "platform/FileLock.h"
#include "server/common/InstancesFile.h"
#include "server/webconfig/InstancesPage.h"
#include "tests/server/webconfig/WebConfigTestSupport.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/XmlCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Counts occurrences that do not overlap, since the search resumes behind the last match. part
// must not be empty, or the search would stay at one place for ever.
size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Builds the list file the tests expect: no header, and for each record the id, the disabled flag
// and the reserved word as 32-bit numbers, lowest byte first. Record {2, 1, 0} becomes 02 00 00
// 00, 01 00 00 00, 00 00 00 00. Comparing whole files this way also checks the order of the
// records.
std::string RecordBytes(const std::vector<CollectionRecord>& records)
{
    std::string bytes;
    for (const CollectionRecord& r : records) {
        for (int32_t word : {r.id, r.disabled, r.reserved}) {
            for (int shift = 0; shift < 32; shift += 8)
                bytes.push_back(static_cast<char>((static_cast<uint32_t>(word) >> shift) & 0xFF));
        }
    }
    return bytes;
}

class InstancesPage : public webtest::SupervisedSiteFixture {
protected:
    void SetUp() override
    {
        SupervisedSiteFixture::SetUp();
        site.Server().AddRequestHandler(new clsRequestHandlerInstances(), "/instances", SiteMethods::Form);
        site.Start();
    }

    // Every answer is held to status 200 and well-formed markup here, so the tests only look at
    // the parts they are about. The checks do not abort, so the caller still gets the body to
    // compare.
    std::string Post(const std::string& fields)
    {
        const kittest::RawResponse page = site.PostForm("/instances", fields);
        EXPECT_EQ(page.status, 200) << fields;
        EXPECT_EQ(testsupport::CheckWellFormedXml({page.body}), std::vector<std::string> {""}) << fields;
        return page.body;
    }
    std::string InstancesFile() { return filestest::ReadBytes(DataDir() + "/TundoUPnPCollections.bin"); }

    webtest::TestSite site;
};

TEST_F(InstancesPage, AGetOnlyListsAndInstanceZeroCannotBeDeleted)
{
    const kittest::RawResponse page = site.Get("/instances");

    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(Has(page.body, "<title>Tundo UPnP :: Instances</title>"));
    EXPECT_TRUE(Has(page.body, "<table class=\"tundostatus center\"><tr><th>Tundo UPnP Instances</th></tr>"));
    EXPECT_TRUE(Has(page.body, "<a href=\"/\">" + DefaultServerName(0).ToUtf8() + "</a><br/>\n<button type=\"button\" "
                               "onclick=\"document.getElementById('disable-tundo-0').submit();\">disable</button>"))
        << page.body;
    // With instance 0 alone in the list, neither a delete button nor a remove form may be drawn.
    EXPECT_FALSE(Has(page.body, "remove-tundo-"));
    EXPECT_TRUE(Has(page.body, "<form action=\"/instances\" method=\"post\" id=\"disable-tundo-0\"><div><input "
                               "type=\"hidden\" name=\"disable\" value=\"0\"/></div>"));
    EXPECT_TRUE(Has(page.body, "id=\"add-tundo\"><div><input type=\"hidden\" name=\"add\" value=\"1\"/></div>"));
    EXPECT_EQ(InstancesFile(), RecordBytes({{0, 0, 0}}));
    // Looking at the page sends the supervisor nothing; only actions that save the list do.
    EXPECT_EQ(Posted(), "");
}

TEST_F(InstancesPage, AddedInstancesStartDisabledAndAFreedIdIsUsedAgain)
{
    (void)Post("add=1");
    const std::string page = Post("add=1");

    EXPECT_EQ(InstancesFile(), RecordBytes({{0, 0, 0}, {1, 1, 0}, {2, 1, 0}}));
    for (int id : {1, 2}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(Has(page, "<a href=\"/subtundo-" + std::to_string(id) + "/\">" + DefaultServerName(id).ToUtf8()
                                  + "</a> - disabled<br/>\n<button type=\"button\" onclick=\"document.getElementById("
                                    "'enable-tundo-" + std::to_string(id) + "').submit();\">enable</button>"))
            << page;
        EXPECT_TRUE(fs::exists(InstanceDir(id) + "/TundoConfigV2.bin"));
    }
    // Two adds with two saves each make four. Posted() also empties the record, so a later call
    // sees only what came after this one.
    EXPECT_EQ(Count(Posted(), "I0 "), 4u) << "each add saves the list twice";

    (void)Post("remove=1");
    // Nobody holds the run lock of instance 1 here, so its folder is already gone when the page
    // answers.
    EXPECT_FALSE(fs::exists(InstanceDir(1)));
    (void)Post("add=1");
    // The gap left by 1 is filled before 3 is used, and the new record goes to the end: the file
    // keeps the order of adding, not of the ids.
    EXPECT_EQ(InstancesFile(), RecordBytes({{0, 0, 0}, {2, 1, 0}, {1, 1, 0}}));
}

TEST_F(InstancesPage, ActionsOnTheList)
{
    // Each case gives the list before, the posted fields, the list after and what the supervisor
    // hears, one "I0 " for each save. The body "disable=3&enable=3" on a disabled 3 shows that the
    // page enables first whatever the order of the fields: enabling saves once and disabling saves
    // again. Taken in body order, the disable would change nothing and instance 3 would end
    // enabled.
    struct Case {
        const char* name;
        std::vector<CollectionRecord> before;
        const char* fields;
        std::vector<CollectionRecord> after;
        const char* posted;
    } const cases[] = {
        {.name = "remove 0 is ignored", .before = {{0, 0, 0}, {3, 0, 0}}, .fields = "remove=0",
            .after = {{0, 0, 0}, {3, 0, 0}}, .posted = ""},
        {.name = "remove an id not listed", .before = {{0, 0, 0}}, .fields = "remove=7", .after = {{0, 0, 0}},
            .posted = ""},
        {.name = "enable then disable in one body", .before = {{0, 0, 0}, {3, 1, 0}},
            .fields = "disable=3&enable=3", .after = {{0, 0, 0}, {3, 1, 0}}, .posted = "I0 I0 "},
        {.name = "enable an enabled one", .before = {{0, 0, 0}, {3, 0, 0}}, .fields = "enable=3",
            .after = {{0, 0, 0}, {3, 0, 0}}, .posted = ""},
        {.name = "disable instance 0", .before = {{0, 0, 0}}, .fields = "disable=0", .after = {{0, 1, 0}},
            .posted = "I0 "},
        {.name = "enable an id not listed", .before = {{0, 0, 0}}, .fields = "enable=9", .after = {{0, 0, 0}},
            .posted = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is written anew for each case, so no case depends on the one before it.
        WriteInstances(c.before);

        (void)Post(c.fields);

        EXPECT_EQ(InstancesFile(), RecordBytes(c.after));
        EXPECT_EQ(Posted(), c.posted);
    }
}

TEST_F(InstancesPage, EachInstanceLinksToItsOwnPagesAndNamesAreEscaped)
{
    WriteInstances({{0, 0, 0}, {3, 0, 0}});
    WriteSetting(3, u"TundoName", u"Den <Jazz> & 'Blues'");

    // An empty body asks for no action, so this only draws the page, with the well-formedness
    // check that Post adds. That check matters here because the name holds markup characters.
    const std::string page = Post("");

    EXPECT_TRUE(Has(page, "<a href=\"/subtundo-3/\">Den &lt;Jazz&gt; &amp; &apos;Blues&apos;</a><br/>\n")) << page;
    EXPECT_TRUE(Has(page, "id=\"disable-tundo-3\"><div><input type=\"hidden\" name=\"disable\" value=\"3\"/>"));
    EXPECT_TRUE(Has(page, "id=\"remove-tundo-3\"><div><input type=\"hidden\" name=\"remove\" value=\"3\"/>"));
    EXPECT_TRUE(Has(page, "<button type=\"button\" onclick=\"if (confirm('Tundo instance:\\nDen \\u003CJazz\\u003E "
                          "\\u0026 \\'Blues\\'\\n ... and all its settings will be deleted. Are you sure?')) "
                          "document.getElementById('remove-tundo-3').submit();\">- delete instance</button>"))
        << page;
    // The forms follow the table in list order, the add form last.
    EXPECT_LT(page.find("</table>"), page.find("id=\"disable-tundo-0\""));
    EXPECT_LT(page.find("id=\"disable-tundo-3\""), page.find("id=\"remove-tundo-3\""));
    EXPECT_LT(page.find("id=\"remove-tundo-3\""), page.find("id=\"add-tundo\""));
}

TEST_F(InstancesPage, AFolderGoesOnlyOnceTheSupervisorLetsGoOfTheInstance)
{
    WriteInstances({{0, 0, 0}, {2, 0, 0}});
    fs::create_directories(InstanceDir(2));
    filestest::WriteBytes(InstanceDir(2) + "/FerndexMainDBv8.bin", "db");
    // A link inside the folder to something that must survive.
    const std::string outside = tree.Folder("outside");
    filestest::WriteBytes(outside + "/keep.txt", "keep");
    // The deletion must take away the link itself and not follow it. The check on keep.txt at the
    // end of the test would fail otherwise.
    fs::create_directory_symlink(outside, InstanceDir(2) + "/link");
    // Holding this lock makes instance 2 look as if it were running. It is taken before the
    // request is posted, so the page cannot find the instance free at first.
    platform::RuntimeFileLock running;
    ASSERT_EQ(platform::RuntimeFileLock::Acquire(InstanceRunLockName(2), platform::RuntimeFileLock::Mode::Shared, 0,
                                                 running),
              platform::RuntimeFileLock::WaitResult::acquired);
    // The supervisor's part: once the page has saved the list without the
    // instance (the deletion has begun), it gives the page time to delete too
    // early, then sees the folder still there and lets go of the instance.
    std::atomic<bool> letGo {false};
    std::thread supervisor([&] {
        const bool begun =
            concurrencytest::Eventually([&] { return InstancesFile() == RecordBytes({{0, 0, 0}}); }, 60s);
        EXPECT_TRUE(begun) << "the page never saved the list without the instance";
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(fs::exists(InstanceDir(2) + "/FerndexMainDBv8.bin")) << "deleted while the instance ran";
        // The flag is set before the lock is released. The page can only go on after the release,
        // so a page that really waited is bound to find the flag set when it answers.
        letGo = true;
        running.Release();
    });

    const std::string page = Post("remove=2");
    // Read before the join, because once the thread has ended the flag is set whether or not the
    // page waited.
    const bool answeredAfterTheLetGo = letGo;
    supervisor.join();

    EXPECT_TRUE(answeredAfterTheLetGo) << "the page did not wait for the supervisor";
    EXPECT_FALSE(fs::exists(InstanceDir(2)));
    EXPECT_EQ(filestest::ReadBytes(outside + "/keep.txt"), "keep");
    EXPECT_EQ(InstancesFile(), RecordBytes({{0, 0, 0}}));
    EXPECT_FALSE(Has(page, "could not be deleted"));
    EXPECT_FALSE(Has(page, "subtundo-2"));
    // A deletion that succeeds saves the list once. The test below shows a second save when the
    // instance has to be put back.
    EXPECT_EQ(Posted(), "I0 ");
}

TEST_F(InstancesPage, AnInstanceThatKeepsRunningReturnsDisabled)
{
    // Instance 4 stands behind 2 so that the test can tell whether 2 comes back at its old place
    // or at the end of the list.
    WriteInstances({{0, 0, 0}, {2, 0, 0}, {4, 0, 0}});
    fs::create_directories(InstanceDir(2));
    filestest::WriteBytes(InstanceDir(2) + "/FerndexMainDBv8.bin", "db");
    platform::RuntimeFileLock running;
    ASSERT_EQ(platform::RuntimeFileLock::Acquire(InstanceRunLockName(2), platform::RuntimeFileLock::Mode::Shared, 0,
                                                 running),
              platform::RuntimeFileLock::WaitResult::acquired);
    // The supervisor's part: it keeps the instance until the page has
    // answered (bounded against hanging), so the page's wait runs out.
    std::atomic<bool> answered {false};
    std::thread supervisor([&] {
        (void)concurrencytest::Eventually([&] { return answered.load(); }, 120s);
        running.Release();
    });

    const auto begin = Clock::now();
    const std::string page = Post("remove=2");
    // Measured around the request alone, without the join. The check below leaves 100 ms for
    // differences between the clocks and timers involved.
    const auto spent = Clock::now() - begin;
    // Must come before the join: the thread lets go of the lock only when it sees this flag or
    // when its 120 s are over.
    answered = true;
    supervisor.join();

    // The page waits its 10 s, however loaded the machine; that it gives up
    // rather than waiting on shows in the page and the files below.
    EXPECT_GE(spent, 9900ms);
    EXPECT_EQ(filestest::ReadBytes(InstanceDir(2) + "/FerndexMainDBv8.bin"), "db");
    // Instance 2 is back between 0 and 4, now with its disabled flag set, although it was enabled
    // before the request.
    EXPECT_EQ(InstancesFile(), RecordBytes({{0, 0, 0}, {2, 1, 0}, {4, 0, 0}}));
    EXPECT_TRUE(Has(page, "<div class=\"catastrophic\"><div class=\"catastrophic_head\">Internal error, details below:"
                          "</div>Instance 2 could not be deleted: its programs did not stop within 10 seconds</div>"))
        << page;
    EXPECT_TRUE(Has(page, "</a> - disabled<br/>\n<button type=\"button\" onclick=\"document.getElementById("
                          "'enable-tundo-2')"));
    EXPECT_EQ(Posted(), "I0 I0 ") << "the list without the instance, then with it disabled";
}

} // namespace
