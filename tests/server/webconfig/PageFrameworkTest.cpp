/*
 * Checks the HTML and text that the web configuration pages produce, largely by comparing exact
 * strings. A small page class with replaceable title, head extras and body goes through
 * SetupResponse, and the loaded entity is compared as bytes. Other tests call the shared builders
 * directly and turn their UTF-16 output into UTF-8 first. The tests that depend on an instance
 * first write its settings, files or instance list and set CurrentCollection, because the code
 * under test reads that global.
 */
#include "foundation/audio/CodecWrappers.h"
#include "foundation/core/XStrList.h"
#include "platform/FileStamp.h"
#include "server/browse/DefaultBrowseTree.h"
#include "server/common/DataFolder.h"
#include "server/common/DefaultFiles.h"
#include "server/common/LineListFile.h"
#include "server/common/SettingsStore.h"
#include "server/webconfig/FormToken.h"
#include "server/webconfig/PageFramework.h"
#include "server/webconfig/PageHelpers.h"
#include "tests/server/webconfig/WebConfigTestSupport.h"
#include "tests/support/ListOf.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using testsupport::ListOf;

class PageFrameworkTest : public webtest::SiteFixture {};

// Builder results are passed in as views, often of a temporary. That temporary lives until the end
// of the full expression, and the returned string is a copy, so nothing dangles.
std::string Utf8(std::u16string_view text)
{
    return XStr(text).ToUtf8();
}

// A page with its own title, head extras and body.
class SamplePage : public clsRequestHandler {
public:
    // Holds markup and a line break on purpose: the expected document shows the markup escaped and
    // the break turned into a br element followed by the newline.
    XStr title = u"A <b>\nB";
    htmlBuilder extras;
    htmlBuilder body;

    XStr GetTitle() override { return title; }
    htmlBuilder GetHeadExtras() override { return extras; }
    htmlBuilder GetBodyForRequest(NPT_HttpRequest&, const NPT_HttpRequestContext&, NPT_HttpResponse& response,
                                  htmlBuilder& headAddition) override
    {
        // Lets the document test check placement: this style element must come after the one from
        // GetHeadExtras, just before the head closes.
        headAddition.Append(u"<style></style>");
        response.GetHeaders().SetHeader("X-Page", "1");
        return body;
    }
};

// Runs a page through SetupResponse as a plain GET and returns the loaded body. The checks are
// EXPECT rather than ASSERT because ASSERT macros need a function returning void. Pass contentType
// only when the type matters; null skips it.
std::string Render(clsRequestHandler& page, std::string* contentType = nullptr)
{
    NPT_HttpRequest request(NPT_HttpUrl("/"), "GET");
    NPT_HttpResponse response(200, "OK");
    // The response takes ownership of the entity and deletes it, so there is no delete here.
    // SetupResponse needs the entity in place to receive the body.
    response.SetEntity(new NPT_HttpEntity());
    EXPECT_EQ(page.SetupResponse(request, NPT_HttpRequestContext(), response), NPT_SUCCESS);
    NPT_DataBuffer buffer;
    EXPECT_EQ(response.GetEntity()->Load(buffer), NPT_SUCCESS);
    if (contentType)
        *contentType = response.GetEntity()->GetContentType();
    // The size is passed explicitly because the buffer is raw bytes without a promised terminator.
    return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetDataSize());
}

TEST_F(PageFrameworkTest, FramesEveryPageInOneXhtmlDocument)
{
    SamplePage page;
    page.extras = MakeRefreshMeta(10, nullptr);
    // Body text outside ASCII comes out as a numeric reference, here 233 for the accented e,
    // unlike the plain text handler tested further down, which sends UTF-8 bytes.
    page.body.AppendText(u"caf\u00E9");
    std::string type;
    const std::string document = Render(page, &type);
    EXPECT_EQ(type, "text/html");
    EXPECT_EQ(document,
              "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
              "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">"
              "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\"><head>"
              "<title>A &lt;b&gt;<br/>\nB</title>"
              "<link rel=\"stylesheet\" type=\"text/css\" href=\"/tundo.css\"/>"
              "<link rel=\"shortcut icon\" href=\"/tundo.png\"/>"
              "<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\"/>"
              "<meta name=\"tundo-csrf\" content=\""
                  + SiteFormToken()
                  + "\"/>"
                    "<script src=\"/tundo.js\"></script>"
                    "<meta http-equiv=\"refresh\" content=\"10\"/><style></style></head>"
                    "<body>caf&#233;</body></html>");

    // An empty title and body must still yield their elements. The extras from the first render
    // are still set, so these checks search for fragments instead of comparing the whole document.
    page.title = XStr();
    page.body = htmlBuilder();
    const std::string empty = Render(page);
    EXPECT_NE(empty.find("<title></title>"), std::string::npos);
    EXPECT_NE(empty.find("<body></body>"), std::string::npos);
}

TEST_F(PageFrameworkTest, TitlesTheServerByItsName)
{
    struct Case {
        const char16_t* name;
        const char* title;
    };
    // The prefix is added unless the name already contains the product word in any letter case.
    // "My tUNdo box" therefore stays as it is, while the spelling with u-umlaut does not match and
    // gets the prefix.
    const Case cases[] = {
        {u"Living Room", "Tundo UPnP: Living Room"},
        {u"My tUNdo box", "My tUNdo box"},
        {u"T\u00FCndo", "Tundo UPnP: T\xC3\xBCndo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        WriteSetting(0, u"TundoName", c.name);
        // As the web server does before every page.
        RefreshSettings();
        EXPECT_EQ(GetServerTitle().ToUtf8(), c.title);
    }
}

TEST_F(PageFrameworkTest, HeaderShowsErrorsBeforeWarningsAndTheMenuOfTheInstance)
{
    WriteSetting(3, u"TundoName", u"Den");
    CurrentCollection = 3;
    const std::string folder = InstanceDir(3);
    filestest::WriteBytes(folder + "/userwarning.txt", "Disk <almost> full\n");
    const std::string warnings = BuildPageHeader(u"Folders").ToUtf8();
    EXPECT_NE(warnings.find("<div class=\"catastrophic\"><div class=\"warning_head\">Warning</div>Disk &lt;almost&gt; "
                            "full</div>"),
              std::string::npos)
        << warnings;

    // The warning file from the step above is still there, yet the exact match below has no
    // warning box: an error file replaces the warning instead of joining it. The blank line
    // between First and Second is dropped, and the last line gets no break.
    filestest::WriteBytes(folder + "/catastrophic.txt", "First\n\nSecond\n");
    const std::string header = BuildPageHeader(u"Folders").ToUtf8();
    EXPECT_EQ(header,
              "<div class=\"tundohome\"><img src=\"/tundo.png\" alt=\"Tundo UPnP\" width=\"120\" height=\"120\"/><br/>\n"
              "Tundo UPnP: Den<br/>\n</div>"
              "<div class=\"catastrophic\"><div class=\"catastrophic_head\">Internal error, details below:</div>"
              "First<br/>\nSecond</div>"
              "<div class=\"tundohome\"><a href=\"" TUNDO_TEST_WEBSITE_URL "\" target=\"_blank\">Web Site</a> | "
              "<a href=\"" TUNDO_TEST_HELP_URL "\" target=\"_blank\">Help</a><br/>\n"
              "<a href=\"/subtundo-3/\">Status</a> | <b>Folders</b> | <a href=\"/subtundo-3/config\">Options</a> | "
              "<a href=\"/subtundo-3/advanced\">Advanced</a> | <a href=\"/subtundo-3/debug\">Troubleshooting</a> | "
              "<a href=\"/PIN\">PIN</a> | <a href=\"/instances\">Instances</a></div>");

    // Instance 0 uses links without the subtundo prefix. "Custom Images" is not a menu entry, so
    // nothing is shown in bold in place of a link.
    CurrentCollection = 0;
    const std::string images = BuildPageHeader(u"Custom Images").ToUtf8();
    EXPECT_EQ(images.find("<b>"), std::string::npos) << "every entry is a link";
    EXPECT_NE(images.find("<a href=\"/folders\">Folders</a>"), std::string::npos);
    // Covers warnings as well as errors, since both boxes use this class on their outer div.
    EXPECT_EQ(images.find("catastrophic"), std::string::npos) << "instance 0 has no problem files";
}

TEST_F(PageFrameworkTest, WritesThePiecesPagesShare)
{
    // The address is passed by pointer so that null can mean "reload the same page", which leaves
    // the url part out. The ampersand must come out escaped inside the attribute.
    const XStr slash(u"/a?b&c");
    EXPECT_EQ(Utf8(MakeRefreshMeta(10, &slash).View()), "<meta http-equiv=\"refresh\" content=\"10; url=/a?b&amp;c\"/>");
    EXPECT_EQ(Utf8(MakeRefreshMeta(0, nullptr).View()), "<meta http-equiv=\"refresh\" content=\"0\"/>");
    htmlBuilder box;
    WriteMessageBox(box, ListOf({u"a", u"b<"}), false);
    EXPECT_EQ(Utf8(box.View()),
              "<div class=\"catastrophic\"><div class=\"warning_head\">Warning</div>a<br/>\nb&lt;</div>");
    htmlBuilder home;
    WrapHomeDiv(home, MakeText(u"x"));
    EXPECT_EQ(Utf8(home.View()), "<div class=\"tundohome\">x</div>");
    EXPECT_EQ(Utf8(MakeLogoImage().View()), "<img src=\"/tundo.png\" alt=\"Tundo UPnP\" width=\"120\" height=\"120\"/>");
    htmlBuilder bold;
    WriteTextElement(bold, u"b", u"a&\nb");
    EXPECT_EQ(Utf8(bold.View()), "<b>a&amp;<br/>\nb</b>");
}

TEST_F(PageFrameworkTest, DefaultsTextsAreTheBuiltInListsWithoutAFinalLineEnd)
{
    XStrList overrides;
    DefaultControlPointOverrides(overrides);
    XStrList tree;
    GetDefaultBrowseTree(tree);
    // With fewer than two entries the joined text would contain no separator, and the comparison
    // below would prove nothing about line ends.
    ASSERT_GT(overrides.GetCount(), 1);
    EXPECT_EQ(OverrideDefaultsText().ToUtf8(), overrides.Join(u"\r\n").ToUtf8());
    EXPECT_EQ(BrowseTreeDefaultsText().ToUtf8(), tree.Join(u"\r\n").ToUtf8());
    EXPECT_FALSE(OverrideDefaultsText().EndsWith(u"\n"));

    clsServeTextDynamic text([] { return XStr(u"caf\u00E9"); });
    NPT_HttpRequest request(NPT_HttpUrl("/"), "GET", "HTTP/1.0");
    NPT_HttpResponse response(200, "OK");
    response.SetEntity(new NPT_HttpEntity());
    ASSERT_EQ(text.SetupResponse(request, NPT_HttpRequestContext(), response), NPT_SUCCESS);
    NPT_DataBuffer buffer;
    ASSERT_EQ(response.GetEntity()->Load(buffer), NPT_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetDataSize()), "caf\xC3\xA9");
    EXPECT_EQ(response.GetEntity()->GetContentType(), "text/plain; charset=utf-8");
}

TEST_F(PageFrameworkTest, FollowUpLinesDependOnTheInstanceRunning)
{
    struct Case {
        ChangeFollowUp followUp;
        const char* text;
    };
    // Restart is reported before rescan, and rescan and fullRescan give the same line. When
    // enabled is false, the notice replaces the other lines even though both actions are
    // requested.
    const Case cases[] = {
        {{.restart = true, .fullRescan = true, .enabled = true}, "Restarting Tundo...\nRescanning library...\n"},
        {{.rescan = true, .enabled = true}, "Rescanning library...\n"},
        {{.enabled = true}, ""},
        {{.restart = true, .fullRescan = true, .enabled = false}, "[Tundo instance not running]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ChangeFollowUpText(c.followUp).ToUtf8(), c.text);
    }

    // Instance 2 is listed but differs from 0 in its second field and must count as disabled.
    // Instance 7 is not listed at all and must also give false.
    WriteInstances({{0, 0, 0}, {2, 1, 0}});
    const std::pair<int32_t, bool> enabled[] = {{0, true}, {2, false}, {7, false}};
    for (const auto& [instance, expected] : enabled) {
        SCOPED_TRACE(instance);
        CurrentCollection = instance;
        EXPECT_EQ(IsCurrentInstanceEnabled(), expected);
    }
}

TEST_F(PageFrameworkTest, WritesALineListOnlyWhenItChanged)
{
    const XStr name(u"TundoUPnPExclusions.txt");
    // Written directly, without the comparison, to set a known starting file. The empty entry is
    // there to show that it does not count as a difference: a, empty, B is later found equal to a,
    // B.
    ASSERT_TRUE(WriteLineListFile(name, ListOf({u"a", u"", u"B"}), false));
    const std::string path = DataDir() + "/TundoUPnPExclusions.txt";
    const platform::FileStamp before = platform::GetFileStamp(path);

    EXPECT_EQ(WriteLineListIfChanged(ListOf({u"a", u"B"}), name), LineListWrite::Unchanged);
    EXPECT_EQ(platform::GetFileStamp(path), before) << "the file was not rewritten";

    // Only the case of the last entry differs from the file, so the comparison must be
    // case-sensitive.
    EXPECT_EQ(WriteLineListIfChanged(ListOf({u"a", u"b"}), name), LineListWrite::Written);
    XStrList now;
    ReadLineListFile(name, now, false);
    EXPECT_EQ(testsupport::ItemsUtf8(now), (std::vector<std::string> {"a", "b"}));

    // A missing instance folder has to be reported as Failed rather than Written or Unchanged.
    CurrentCollection = 5; // no folder
    EXPECT_EQ(WriteLineListIfChanged(ListOf({u"x"}), name), LineListWrite::Failed);
}

TEST_F(PageFrameworkTest, ListsTheDecodersExtensionsSortedOnce)
{
    const XStrList& first = GetDecoderExtensionList();
    XStrList expected;
    LoadDecoderDLLs(&expected);
    expected.Sort(true);
    EXPECT_EQ(testsupport::ItemsUtf8(first), testsupport::ItemsUtf8(expected));
    // Compares neighbours, starting at 1 so that i - 1 is valid. Equal neighbours pass, and a list
    // of zero or one entries passes without a comparison.
    for (int64_t i = 1; i < first.GetCount(); ++i)
        EXPECT_LE(CompareText(first.At(i - 1).GetText(), first.At(i).GetText(), 0, true), 0) << i;
    // Compares addresses, not contents: a later call must return the same list object instead of
    // building another.
    EXPECT_EQ(&GetDecoderExtensionList(), &first);
}

} // namespace
