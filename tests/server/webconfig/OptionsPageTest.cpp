// The options page and its callback: the controls the page draws from the
// settings file and the decoders' extensions, and what a posted control
// stores, writes to the exclusion list and asks of the stand-in supervisor.
#include "foundation/core/XStrList.h"
#include "foundation/formats/KTXml.h"
#include "server/common/DataFolder.h"
#include "server/common/LineListFile.h"
#include "server/common/SettingsStore.h"
#include "server/webconfig/ConfigCallback.h"
#include "server/webconfig/OptionsPage.h"
#include "server/webconfig/RequestParameters.h"
#include "tests/server/webconfig/WebConfigTestSupport.h"
#include "tests/support/XmlCheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The start tag of the element whose name attribute is name ("" when none).
std::string TagNamed(const std::string& page, const std::string& element, const std::string& name)
{
    // The closing quote belongs to the needle, so a name that merely begins with the wanted one
    // does not match.
    const std::string needle = "name=\"" + name + "\"";
    for (size_t at = page.find("<" + element + " "); at != std::string::npos;
         at = page.find("<" + element + " ", at + 1)) {
        // The tag is taken to end at the first '>', which holds as long as the page escapes that
        // character inside attribute values.
        const size_t end = page.find('>', at);
        const std::string tag = page.substr(at, end - at + 1);
        if (Has(tag, needle))
            return tag;
    }
    return {};
}

// A missing checkbox is reported as a failure and then reads as not ticked. Without that report, a
// test expecting an unticked box would pass on a page that lacks the box.
bool IsTicked(const std::string& page, const std::string& name)
{
    const std::string tag = TagNamed(page, "input", name);
    EXPECT_FALSE(tag.empty()) << "no checkbox " << name;
    return Has(tag, "checked=\"checked\"");
}

// The values of a select's options, and the one selected ("" when none).
struct SelectState {
    std::vector<std::string> values;
    std::string selected;
};

// Reads only the text between the select's start tag and its end tag, so options of other selects
// stay out. If several options were marked as selected, the last would be returned.
SelectState ReadSelect(const std::string& page, const std::string& name)
{
    SelectState state;
    const std::string tag = TagNamed(page, "select", name);
    EXPECT_FALSE(tag.empty()) << "no select " << name;
    // An empty tag would be found at position 0, and the options of some other select would be
    // read.
    if (tag.empty())
        return state;
    const size_t begin = page.find(tag);
    const size_t end = page.find("</select>", begin);
    const std::string options = page.substr(begin, end - begin);
    for (size_t at = options.find("<option value=\""); at != std::string::npos;
         at = options.find("<option value=\"", at + 1)) {
        // 15 is the length of <option value=" so this is the first character of the value.
        const size_t valueStart = at + 15;
        const std::string value = options.substr(valueStart, options.find('"', valueStart) - valueStart);
        state.values.push_back(value);
        const size_t close = options.find('>', at);
        if (Has(options.substr(at, close - at), "selected=\"selected\""))
            state.selected = value;
    }
    return state;
}

// The markup of the table row whose label cell starts with label.
std::string RowOf(const std::string& page, const std::string& label)
{
    const size_t at = page.find("<tr><td>" + label);
    if (at == std::string::npos)
        return {};
    return page.substr(at, page.find("</tr>", at) - at);
}

// Builds a list in the order given. It serves both as the decoders' extensions and as the lines of
// an exclusion file.
XStrList Extensions(std::initializer_list<const char16_t*> list)
{
    XStrList out;
    for (const char16_t* e : list)
        out.Add(e);
    return out;
}

class OptionsPage : public webtest::SupervisedSiteFixture {
protected:
    // Draws the page without a server, for one instance and either a local or a remote caller. The
    // instance is passed through the global CurrentCollection, which goes back to 0 afterwards
    // because the other helpers and tests count on it. Loaded settings are forgotten first, so
    // that the page reads what the test has just written to the file.
    std::string Render(const XStrList& extensions, int instance = 0, bool remote = false)
    {
        CurrentCollection = instance;
        ForgetLoadedSettings();
        clsRequestHandlerConfig page([extensions] { return extensions; });
        const webtest::PageAnswer answer = webtest::RunPage(page, "GET", "/config", {}, remote);
        CurrentCollection = 0;
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(testsupport::CheckWellFormedXml({answer.body}), std::vector<std::string> {""});
        return answer.body;
    }
    // The folder is created first, since a test may write the list of an instance that has none
    // yet.
    void WriteExclusions(int instance, std::initializer_list<const char16_t*> lines)
    {
        XStrList list = Extensions(lines);
        fs::create_directories(InstanceDir(instance));
        ASSERT_TRUE(WriteLineListFile(filestest::X(InstanceDir(instance) + "/MediaExcludeExts.txt"), list, true));
    }
};

TEST_F(OptionsPage, AFreshInstanceShowsTheDefaults)
{
    const std::string page = Render(Extensions({u".flac"}));

    // These settings are stored the other way round, so with nothing stored their boxes are
    // ticked. TundoNoUpStreamArt behaves the same without the INV ending, so the ending alone does
    // not tell which settings are inverted.
    for (const char* inverted : {"TundoScanNewINV", "TundoCombineArtistINV", "ArtistFromAlbumArtistINV",
                                 "TundoPrependTrackNumINV", "TundoTrackWantFrontArtistINV", "TundoTrackWantEndArtistINV",
                                 "TundoAllTracksINV", "TundoAlbumArtistINV", "TundoNoUpStreamArt"}) {
        SCOPED_TRACE(inverted);
        EXPECT_TRUE(IsTicked(page, inverted));
    }
    EXPECT_TRUE(IsTicked(page, "TundoContributeArtWithMain"));
    for (const char* plain : {"TundoAutoAlbumArtist", "TPE2OptionOverride", "TundoMultiDiscTrackTitle",
                              "TundoPreloadUserImages", "TundoUPnPRPGEnable", "TundoUPnPRPG24Bit"}) {
        SCOPED_TRACE(plain);
        EXPECT_FALSE(IsTicked(page, plain));
    }
    EXPECT_EQ(ReadSelect(page, "MainArtworkSize").selected, "-1");
    EXPECT_EQ(ReadSelect(page, "BrowseArtworkSize").selected, "250");
    EXPECT_EQ(ReadSelect(page, "TundoUPnPMp3BitRate").selected, "256");
    // An empty result means that no option is marked, or that the marked one has an empty value.
    EXPECT_EQ(ReadSelect(page, "TheHandling").selected, "");
    EXPECT_TRUE(Has(page, "<option value=\"256\" selected=\"selected\">256 kbps</option>"));
    EXPECT_TRUE(Has(page, "<option value=\"-1\" selected=\"selected\">original size</option>"));
    EXPECT_TRUE(Has(page, "<option value=\"250\" selected=\"selected\">250 x 250</option>"));
    EXPECT_TRUE(Has(page, "<title>" + GetServerTitle().ToUtf8() + " :: Configuration</title>")) << page;
    // Every section, in order, inside one form.
    size_t at = page.find("<div class=\"tundoconfig\"><form>");
    ASSERT_NE(at, std::string::npos);
    for (const char* section : {"General Settings", "Indexing Settings", "Display Settings", "Audio Streaming Options"}) {
        SCOPED_TRACE(section);
        const size_t next = page.find(std::string("<th colspan=\"2\">") + section + "</th>", at);
        ASSERT_NE(next, std::string::npos);
        // The next search starts at this heading, so a section that came too early in the page
        // would not be found.
        at = next;
    }
}

TEST_F(OptionsPage, StoredValuesDecideTheControls)
{
    // A box counts any number but 0 as on and text that is no number as 0, and an inverted setting
    // then swaps the result. So "2" ticks TPE2OptionOverride, "abc" leaves
    // TundoMultiDiscTrackTitle unticked but ticks TundoAllTracksINV, and "1" unticks
    // TundoPrependTrackNumINV.
    struct Case {
        const char16_t* key;
        const char16_t* value;
        const char* control;
        bool ticked;
    } const boxes[] = {
        {u"TundoPrependTrackNumINV", u"1", "TundoPrependTrackNumINV", false},
        {u"TPE2OptionOverride", u"2", "TPE2OptionOverride", true},
        {u"TundoMultiDiscTrackTitle", u"abc", "TundoMultiDiscTrackTitle", false},
        {u"TundoAllTracksINV", u"abc", "TundoAllTracksINV", true},
        {u"TundoNoUpStreamArt", u"1", "TundoNoUpStreamArt", false},
    };
    for (const Case& c : boxes)
        WriteSetting(0, c.key, c.value);
    WriteSetting(0, u"MainArtworkSize", u"600");
    // Stored with a name ending in INV although its control is a select, to show that the number
    // reaches the page unchanged.
    WriteSetting(0, u"TundoUseAlbumFolderHashINV", u"2");
    WriteSetting(0, u"TundoName", u"Den <Jazz>");

    const std::string page = Render(Extensions({u".flac"}));

    for (const Case& c : boxes) {
        SCOPED_TRACE(c.control);
        EXPECT_EQ(IsTicked(page, c.control), c.ticked);
    }
    const SelectState art = ReadSelect(page, "MainArtworkSize");
    // A stored number that is not offered leaves the select without a marked option. The page
    // neither adds 600 to the choices nor picks the nearest one.
    EXPECT_EQ(art.selected, "") << "600 is no option";
    EXPECT_EQ(art.values, (std::vector<std::string> {"-2", "-1", "250", "300", "400", "500", "750", "1000", "1500",
                                                     "2000", "3000"}));
    // A select is never inverted.
    EXPECT_EQ(ReadSelect(page, "TundoUseAlbumFolderHashINV").selected, "2");
    EXPECT_TRUE(Has(TagNamed(page, "input", "TundoName"), "value=\"Den &lt;Jazz&gt;\""));
}

TEST_F(OptionsPage, StreamFormatsPerExtension)
{
    // The key holds the extension in capitals, whatever case the decoder reports, and the stored
    // word is matched without regard to case. "wave" selects 1 and "mp3" selects 3, while "WAV" is
    // no known word and so selects 0.
    WriteSetting(0, u"Stream-.FLAC", u"wave");
    WriteSetting(0, u"Stream-.MP3", u"WAV");
    WriteSetting(0, u"Stream-.DSF", u"DoP");
    WriteSetting(0, u"Stream-.RADIO", u"mp3");

    // The control for .c++ is named with .cPlUsPlUs in place of the extension. Nothing is stored
    // for it, so it shows 0.
    const std::string page = Render(Extensions({u".DSF", u".flac", u".mp3", u".c++"}));

    struct Case {
        const char* name;
        const char* selected;
        bool dop;
    } const cases[] = {
        {"StreamFormat-.flac", "1", false},
        {"StreamFormat-.mp3", "0", false},
        {"StreamFormat-.DSF", "5", true},
        {"StreamFormat-.Radio", "3", false},
        {"StreamFormat-.cPlUsPlUs", "0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SelectState state = ReadSelect(page, c.name);
        EXPECT_EQ(state.selected, c.selected);
        // All formats share the choices 0 to 4. The sixth, DoP, is drawn for .DSF only.
        std::vector<std::string> values {"0", "1", "2", "3", "4"};
        if (c.dop)
            values.push_back("5");
        EXPECT_EQ(state.values, values);
    }
    EXPECT_TRUE(Has(page, "<option value=\"5\" selected=\"selected\">as DoP</option>"));
    EXPECT_TRUE(Has(page, ">C++</span>")) << "the label of .c++";
    // ".Radio" comes last.
    EXPECT_LT(page.find("name=\"StreamFormat-.cPlUsPlUs\""), page.find("name=\"StreamFormat-.Radio\""));
}

TEST_F(OptionsPage, HooksPostToTheCallbackOfTheCurrentInstance)
{
    WriteInstances({{0, 0, 0}, {2, 0, 0}});
    fs::create_directories(InstanceDir(2));
    // Instance 0 has its callback at the root of the site, and the others have theirs under
    // /subtundo- and their id. A page drawn for instance 2 must not post to the callback of
    // instance 0.
    for (const auto& [instance, path] : {std::pair {0, "/config-callback"}, std::pair {2, "/subtundo-2/config-callback"}}) {
        SCOPED_TRACE(instance);
        const std::string page = Render(Extensions({u".flac"}), instance);

        EXPECT_TRUE(Has(TagNamed(page, "input", "TundoScanNewINV"),
                        std::string("onchange=\"handleCheckboxChange('TundoScanNewINV', '") + path +
                            "')\""))
            ;
        EXPECT_TRUE(Has(TagNamed(page, "select", "TheHandling"),
                        std::string("onchange=\"handleChange('TheHandling', '") + path + "')\""));
        EXPECT_TRUE(Has(TagNamed(page, "input", "Include-.flac"),
                        std::string("handleCheckboxChange('Include-.flac', '") + path));
        // Goes through all change hooks of the page, from the attribute to the end of its tag, and
        // returns how many there were.
        const size_t hooks = [&] {
            size_t n = 0;
            for (size_t at = page.find("onchange="); at != std::string::npos; at = page.find("onchange=", at + 1)) {
                ++n;
                EXPECT_TRUE(Has(page.substr(at, page.find('>', at) - at), path)) << page.substr(at, 120);
            }
            return n;
        }();
        // Without a lower bound, a page that draws no hooks at all would pass the loop above.
        EXPECT_GT(hooks, 40u);
    }
}

TEST_F(OptionsPage, RemoteAccessIsOfferedOnlyOnThisComputerWithTheSiteWideValue)
{
    WriteInstances({{0, 0, 0}, {2, 0, 0}});
    // The two instances store opposite values. The page of instance 2 showing a ticked box
    // therefore proves that the value came from instance 0.
    WriteSetting(0, u"WebConfigAllowRemote", u"1");
    WriteSetting(2, u"WebConfigAllowRemote", u"0");

    const std::string local = Render(Extensions({}), 2, false);
    const std::string remote = Render(Extensions({}), 2, true);

    EXPECT_TRUE(Has(RowOf(local, "Remote Configuration Access"), "<div class=\"tablenote\">Allow other computers on the "
                                                                  "local network to configure Tundo</div>"))
        << local;
    EXPECT_TRUE(IsTicked(local, "WebConfigAllowRemote")) << "instance 0's value";
    EXPECT_FALSE(Has(remote, "Remote Configuration Access"));
    EXPECT_FALSE(Has(remote, "WebConfigAllowRemote"));
}

TEST_F(OptionsPage, TheColourIsShownAsRgb)
{
    // The stored number has red in its lowest byte, while the page shows red first. 33023 is
    // 0x0080FF, so red is FF, green 80 and blue 00, which gives #FF8000. The case with nothing
    // stored has to come first, because a value written by one case stays in the file for the
    // next.
    struct Case {
        const char16_t* stored;
        const char* shown;
    } const cases[] = {{nullptr, "#000000"}, {u"255", "#FF0000"}, {u"33023", "#FF8000"}, {u"16711680", "#0000FF"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        if (c.stored)
            WriteSetting(0, u"MenuIconsBackGround", c.stored);

        const std::string page = Render(Extensions({}));

        const std::string tag = TagNamed(page, "input", "MenuIconsBackGround");
        EXPECT_TRUE(Has(tag, std::string("type=\"color\" name=\"MenuIconsBackGround\" value=\"") + c.shown + "\""))
            << tag;
        EXPECT_TRUE(Has(tag, "handleChange('MenuIconsBackGround'"));
    }
}

TEST_F(OptionsPage, FileTypesFollowTheExclusionListWithoutRegardToCase)
{
    // Both lines differ in case from the extensions passed below, one in each direction. A box is
    // ticked when its type is not on the list, and its name keeps the spelling of the decoder.
    WriteExclusions(0, {u".FLAC", u".wv"});

    const std::string page = Render(Extensions({u".flac", u".mp3", u".WV"}));

    EXPECT_FALSE(IsTicked(page, "Include-.flac"));
    EXPECT_TRUE(IsTicked(page, "Include-.mp3"));
    EXPECT_FALSE(IsTicked(page, "Include-.WV"));
    EXPECT_TRUE(Has(page, "<label><input type=\"checkbox\" name=\"Include-.mp3\" value=\"yes\" checked=\"checked\" "
                          "id=\"Include-.mp3\""))
        << page;
}

TEST_F(OptionsPage, LineBreaksAfterEveryFifthTypeAndEveryThirdFormat)
{
    const std::string none = Render(Extensions({}));
    EXPECT_TRUE(Has(none, "<tr><td>Index file types</td><td></td></tr>")) << none;
    const std::string radioOnly = RowOf(none, "Audio formats");
    // The first stream format in the row is the one for .Radio. Since that one comes last, it is
    // the only one, and it is there even when no decoder reports an extension.
    EXPECT_EQ(radioOnly.find("name=\"StreamFormat-"), radioOnly.find("name=\"StreamFormat-.Radio\""));
    EXPECT_NE(radioOnly.find("name=\"StreamFormat-.Radio\""), std::string::npos);
    EXPECT_TRUE(Has(radioOnly, ">RADIO</span>"));

    std::vector<std::string> names;
    XStrList twelve;
    for (int i = 1; i <= 12; ++i) {
        // Gives .e11 to .e22, all of the same length, so no name is the beginning of another.
        names.push_back(".e" + std::to_string(10 + i));
        twelve.Add(filestest::X(names.back()).GetText());
    }
    const std::string page = Render(twelve);

    // The entries (1-based) that a line break follows.
    auto breaksAfter = [&](const std::string& row, const std::string& prefix, std::vector<std::string> entries) {
        std::vector<int> after;
        for (size_t i = 0; i < entries.size(); ++i) {
            const size_t at = row.find("name=\"" + prefix + entries[i] + "\"");
            EXPECT_NE(at, std::string::npos) << entries[i];
            // The start of the following entry, or npos for the last. A break belongs to entry i
            // only when it comes before that start.
            const size_t next = row.find("name=\"" + prefix, at + 1);
            const size_t br = row.find("<br/>", at);
            if (br != std::string::npos && (next == std::string::npos || br < next))
                after.push_back(static_cast<int>(i + 1));
        }
        return after;
    };
    // Twelve entries have breaks after 5 and 10. In the row of formats .Radio makes it thirteen,
    // with breaks after 3, 6, 9 and 12.
    EXPECT_EQ(breaksAfter(RowOf(page, "Index file types"), "Include-", names), (std::vector<int> {5, 10}));
    std::vector<std::string> withRadio = names;
    withRadio.push_back(".Radio");
    EXPECT_EQ(breaksAfter(RowOf(page, "Audio formats"), "StreamFormat-", withRadio), (std::vector<int> {3, 6, 9, 12}));
}

// ---------------------------------------------------------------------------
// The callback

class ConfigCallback : public webtest::SupervisedSiteFixture {
protected:
    // The tests below rely on instances 0 and 2 being enabled and instance 3 being disabled.
    void SetUp() override
    {
        SupervisedSiteFixture::SetUp();
        WriteThreeInstances();
    }
    // Runs the callback directly, without a server, for the given instance and caller. As in
    // Render, CurrentCollection is set only for the length of the call.
    webtest::PageAnswer Post(const std::string& fields, int instance = 0, bool remote = false)
    {
        CurrentCollection = instance;
        clsConfigCallback page;
        webtest::PageAnswer answer = webtest::RunPage(page, "POST", "/config-callback", fields, remote);
        CurrentCollection = 0;
        return answer;
    }
    // Reads the settings file again on each call, so the tests see what was saved and not what is
    // held in memory. A key that is not stored gives an empty string.
    XStr Setting(int instance, const char16_t* key) { return LoadSettingsFile(GetSettingsFilePathOf(instance)).Get(key); }
    // Joins the lines with '|' in file order, so one comparison covers the content, the order and
    // any line entered twice.
    std::string Exclusions(int instance)
    {
        XStrList lines;
        ReadLineListFile(filestest::X(InstanceDir(instance) + "/MediaExcludeExts.txt"), lines, true);
        return lines.Join(u"|").ToUtf8();
    }
};

TEST_F(ConfigCallback, StoresAcceptedKeys)
{
    // The cases run in turn on one settings file: the last expects the name that the first stored,
    // because keys are matched by exact case. Inverted boxes store the opposite of the posted
    // value, and a box stores 1 for any number but 0, as with 7. For colours ff8000 becomes
    // 0x0080FF, which is 33023, with or without the leading #, and text that is no colour becomes
    // 0.
    struct Case {
        const char* fields;
        const char16_t* key;
        const char16_t* stored;
    } const cases[] = {
        {"TundoName=Kitchen+Radio", u"TundoName", u"Kitchen Radio"},
        {"TheHandling=2", u"TheHandling", u"2"},
        {"ArtworkFormat=WebP", u"ArtworkFormat", u"WebP"},
        {"TundoScanNewINV=1", u"TundoScanNewINV", u"0"},
        {"TundoScanNewINV=0", u"TundoScanNewINV", u"1"},
        {"TundoPreloadUserImages=1", u"TundoPreloadUserImages", u"1"},
        {"TundoNoUpStreamArt=1", u"TundoNoUpStreamArt", u"0"},
        {"TundoL24=7", u"TundoL24", u"1"},
        {"TundoSupportAlbumArtResizeINV=0", u"TundoSupportAlbumArtResizeINV", u"1"},
        {"MenuIconsBackGround=%23ff8000", u"MenuIconsBackGround", u"33023"},
        {"MenuIconsBackGround=ff8000", u"MenuIconsBackGround", u"33023"},
        {"MenuIconsBackGround=%230000FF", u"MenuIconsBackGround", u"16711680"},
        {"MenuIconsBackGround=zz", u"MenuIconsBackGround", u"0"},
        {"StreamFormat-.flac=3", u"Stream-.FLAC", u"MP3"},
        {"StreamFormat-.flac=5", u"Stream-.FLAC", u"DoP"},
        {"StreamFormat-.flac=0", u"Stream-.FLAC", u""},
        {"StreamFormat-.cPlUsPlUs=1", u"Stream-.C++", u"Wave"},
        {"Foo=1", u"Foo", u""},
        {"tundoname=x", u"TundoName", u"Kitchen Radio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);

        const webtest::PageAnswer answer = Post(c.fields);

        // Unknown keys are answered with 200 as well. They are passed over, not refused.
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(Setting(0, c.key), XStr(c.stored));
    }
    // The misspelt key was not stored under its own spelling either.
    EXPECT_EQ(Setting(0, u"tundoname"), XStr());
}

TEST_F(ConfigCallback, PostsWhatTheChangeNeedsForAnEnabledInstance)
{
    // The cases build on each other: posting the same value a second time changes nothing and so
    // sends nothing. When one post changes several settings, the supervisor gets "S" before "r",
    // and a change that would send "u" alone adds nothing beside an "S". Instance 3 is disabled,
    // so its settings are saved without a message.
    struct Case {
        const char* fields;
        int instance;
        const char* posted;
    } const cases[] = {
        {"TundoScanNewINV=1", 2, "u2 "},
        {"TundoScanNewINV=1", 2, ""},
        {"TundoName=Kitchen", 2, "r2 "},
        {"TundoName=Kitchen", 2, ""},
        {"MainArtworkSize=500", 2, "S2 "},
        {"TundoName=Den&MainArtworkSize=750", 2, "S2 r2 "},
        {"TundoForcedRescanPeriodMinutes=30&ArtworkFormat=WebP", 2, "S2 "},
        {"TundoForcedRescanPeriodMinutes=60", 0, "u0 "},
        {"SortHandling=1", 2, ""},
        {"Foo=1", 2, ""},
        {"TundoName=Attic&MainArtworkSize=300&TundoScanNewINV=0", 3, ""},
        {"Include-.flac=0", 2, "S2 "},
        {"Include-.flac=0", 2, ""},
        {"Include-.flac=1", 2, "S2 "},
        {"Include-.flac=1", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fields) + " on " + std::to_string(c.instance));

        EXPECT_EQ(Post(c.fields, c.instance).status, 200);

        // Taking the messages after each case keeps them from showing up in the next one.
        EXPECT_EQ(Posted(), c.posted);
    }
    // The disabled instance kept what was posted all the same.
    EXPECT_EQ(Setting(3, u"TundoName"), XStr(u"Attic"));
    EXPECT_EQ(Setting(3, u"MainArtworkSize"), XStr(u"300"));
}

TEST_F(ConfigCallback, IncludeBoxesKeepTheExclusionListWithoutRegardToCase)
{
    // Each case starts from the list the previous one left. Posting .flac=0 again does not enter
    // it twice, and .FLAC=1 removes the line .flac. In the last case .mp3 is already listed, so
    // the first field adds nothing and .MP3=1 then removes the line, which leaves .c++.
    struct Case {
        const char* fields;
        const char* exclusions;
    } const cases[] = {
        {"Include-.flac=0", ".flac"},
        {"Include-.flac=0&Include-.mp3=0", ".flac|.mp3"},
        {"Include-.cPlUsPlUs=0", ".flac|.mp3|.c++"},
        {"Include-.FLAC=1", ".mp3|.c++"},
        {"Include-.mp3=0&Include-.MP3=1", ".c++"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        EXPECT_EQ(Post(c.fields, 2).status, 200);
        EXPECT_EQ(Exclusions(2), c.exclusions);
    }

    // A line the user wrote in capitals is removed by ticking its box.
    XStrList upper;
    upper.Add(u".FLAC");
    upper.Add(u".wv");
    ASSERT_TRUE(WriteLineListFile(filestest::X(InstanceDir(2) + "/MediaExcludeExts.txt"), upper, true));
    (void)Posted();
    EXPECT_EQ(Post("Include-.flac=1", 2).status, 200);
    EXPECT_EQ(Exclusions(2), ".wv");
    EXPECT_EQ(Posted(), "S2 ");
}

TEST_F(ConfigCallback, AFailedSaveAnswers500AndPostsNothing)
{
    // The settings file replaced by a folder: it cannot be rewritten.
    const std::string settings = InstanceDir(2) + "/TundoConfigV2.bin";
    fs::remove(settings);
    // The folder is given something inside, because an empty one could be removed or replaced more
    // easily when the file is written.
    fs::create_directories(settings + "/inside");

    const webtest::PageAnswer answer = Post("TundoName=Kitchen&MainArtworkSize=500", 2);

    EXPECT_EQ(answer.status, 500);
    // rfind with position 0 tests whether the body starts with the text. What follows is left
    // open.
    EXPECT_EQ(answer.body.rfind("Could not save TundoConfigV2.bin: ", 0), 0u) << answer.body;
    EXPECT_TRUE(fs::is_directory(settings + "/inside"));
    // Saved successfully, these two fields would have sent both "S2 " and "r2 ". The supervisor
    // must not act on settings that never reached the file.
    EXPECT_EQ(Posted(), "");

    // The exclusion list likewise.
    const std::string exclusions = InstanceDir(0) + "/MediaExcludeExts.txt";
    fs::create_directories(exclusions + "/inside");
    // Instance 0 still has its settings file, so only the exclusion list can fail here.
    const webtest::PageAnswer list = Post("Include-.flac=0", 0);
    EXPECT_EQ(list.status, 500);
    EXPECT_EQ(list.body.rfind("Could not save MediaExcludeExts.txt: ", 0), 0u) << list.body;
    EXPECT_EQ(Posted(), "");
}

TEST_F(ConfigCallback, RemoteAccessOnlyFromThisComputerAndForTheWholeSite)
{
    const webtest::PageAnswer remote = Post("WebConfigAllowRemote=1", 2, true);
    EXPECT_EQ(remote.status, 403);
    EXPECT_EQ(Setting(0, u"WebConfigAllowRemote"), XStr());

    // Posted on the page of instance 2 but stored with instance 0, where the options page reads it
    // for all instances. Nothing is sent to the supervisor.
    EXPECT_EQ(Post("WebConfigAllowRemote=1", 2, false).status, 200);
    EXPECT_EQ(Setting(0, u"WebConfigAllowRemote"), XStr(u"1"));
    EXPECT_EQ(Setting(2, u"WebConfigAllowRemote"), XStr());
    EXPECT_EQ(Posted(), "");

    // Other keys from another computer are taken as usual.
    EXPECT_EQ(Post("TundoName=Porch", 2, true).status, 200);
    EXPECT_EQ(Setting(2, u"TundoName"), XStr(u"Porch"));
}

TEST_F(ConfigCallback, OnlyAPostIsTaken)
{
    // A real server is needed here, since the method is checked against the registration and not
    // by the callback itself. PostOnly makes the GET end with 405.
    webtest::TestSite site;
    site.Server().AddRequestHandler(new clsConfigCallback(), "/config-callback", SiteMethods::PostOnly);
    site.Start();

    EXPECT_EQ(site.Get("/config-callback").status, 405);
    EXPECT_EQ(site.PostForm("/config-callback", "TundoName=Hall").status, 200);
    EXPECT_EQ(Setting(0, u"TundoName"), XStr(u"Hall"));
    // The address carries no instance, so the change goes to instance 0.
    EXPECT_EQ(Posted(), "r0 ");
}

// ---------------------------------------------------------------------------
// The page and its callback together, over HTTP as a browser uses them

// One control of the rendered page, and what its change hook posts.
struct PageControl {
    std::string element; // "input" or "select"
    std::string type;    // of an input
    std::string name;
    std::string value;   // an input's value, a select's selected option ("" when none)
    // Taken from the checked attribute, so it shows the state as drawn, before any inversion in
    // the settings file.
    bool checked = false;
    // The values of a select's options in page order, which is also the order the test posts them
    // in.
    std::vector<std::string> options;
    std::string hook;      // the script function the change calls
    std::string postedKey; // what the hook posts the value under
    std::string address;   // where it posts
};

// Every input and select of a page, in document order.
class ControlCollector : public KT::xmlParser {
public:
    // out is kept as a reference and filled during the parse, so it has to outlive the collector.
    explicit ControlCollector(std::vector<PageControl>& out) : out_(out) {}

protected:
    // The parser hands over an element with its raw content, and going deeper is left to this
    // method. Inputs and selects are recorded and end the descent, and anything else is parsed
    // further, so controls are found at any depth.
    void onElement(const KT::xmlNamespaces& namespaces, const std::string&, const std::string& localName,
                   const KT::xmlAttributes& attributes, const char* content, size_t contentLength) override
    {
        // A missing attribute reads as empty text, so the fields of a control need no separate
        // mark for absence.
        const auto attribute = [&attributes](const char* name) {
            const auto it = attributes.find(name);
            return it == attributes.end() ? std::string() : it->second;
        };
        if (localName == "input" || localName == "select") {
            PageControl control;
            control.element = localName;
            control.type = attribute("type");
            control.name = attribute("name");
            control.value = attribute("value");
            control.checked = attribute("checked") == "checked";
            // Takes a hook apart into function, key and address: handleChange('TheHandling',
            // '/config-callback') gives handleChange, TheHandling and /config-callback. A hook of
            // any other form leaves the three fields empty, which the test of all controls
            // reports.
            static const std::regex kHook(R"(^(\w+)\('([^']*)', '([^']*)'\)$)");
            std::smatch parts;
            const std::string onchange = attribute("onchange");
            if (std::regex_match(onchange, parts, kHook)) {
                control.hook = parts[1];
                control.postedKey = parts[2];
                control.address = parts[3];
            }
            if (localName == "select") {
                // A select's value comes from its options, so it is emptied first and stays empty
                // when none is marked.
                control.value.clear();
                OptionCollector options(control);
                options.parse(namespaces, content, contentLength);
            }
            out_.push_back(control);
            return;
        }
        // An element without content has nothing to parse and may come with a null pointer.
        if (content)
            parse(namespaces, content, contentLength);
    }
    void onText(const char*, size_t) override {}

private:
    // Reads the options straight below a select into the control it was given. It does not go into
    // other elements, so only direct children count.
    class OptionCollector : public KT::xmlParser {
    public:
        explicit OptionCollector(PageControl& control) : control_(control) {}

    protected:
        void onElement(const KT::xmlNamespaces&, const std::string&, const std::string& localName,
                       const KT::xmlAttributes& attributes, const char*, size_t) override
        {
            if (localName != "option")
                return;
            const auto value = attributes.find("value");
            const std::string text = value == attributes.end() ? std::string() : value->second;
            control_.options.push_back(text);
            // The mere presence of the attribute counts, whatever its value.
            if (attributes.count("selected"))
                control_.value = text;
        }
        void onText(const char*, size_t) override {}

    private:
        PageControl& control_;
    };

    std::vector<PageControl>& out_;
};

// Reads the page with an XML parser and not by text search, so escaped names and values come back
// as a browser would see them. This needs a well-formed page.
std::vector<PageControl> ReadControls(const std::string& page)
{
    std::vector<PageControl> controls;
    const char* text = page.data();
    size_t length = page.size();
    // Moves text and length past what stands before the root element, so the parse below starts at
    // the root.
    KT::xmlParser::skipProlog(text, length);
    ControlCollector collector(controls);
    collector.parse({}, text, length);
    return controls;
}

// Returns the first control of that name, or null. The pointer leads into controls and is good
// only as long as that vector lives unchanged.
const PageControl* FindControl(const std::vector<PageControl>& controls, const std::string& name)
{
    for (const PageControl& control : controls) {
        if (control.name == name)
            return &control;
    }
    return nullptr;
}

// Read in binary mode, so that a changed line ending would show too. A file that cannot be opened
// gives an empty string.
std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The site as the program serves it: the page and its callback at their
// paths of instance 0, with the decoders' extensions fixed.
class OptionsSite : public webtest::SupervisedSiteFixture {
protected:
    // Only instance 0 is listed. The extensions are fixed, one of them .dsf for the extra DoP
    // choice and one .c++ for the replaced name, so the controls do not depend on the decoders
    // present.
    void SetUp() override
    {
        SupervisedSiteFixture::SetUp();
        WriteInstances({{0, 0, 0}});
        site.Server().AddRequestHandler(new clsRequestHandlerConfig([] { return Extensions({u".dsf", u".flac", u".c++"}); }),
                                        "/config");
        site.Server().AddRequestHandler(new clsConfigCallback(), "/config-callback", SiteMethods::PostOnly);
        site.Start();
    }

    // Fetches the page anew each time, so the controls show what the last post has stored.
    std::vector<PageControl> RenderedControls()
    {
        const kittest::RawResponse page = site.Get("/config");
        EXPECT_EQ(page.status, 200);
        return ReadControls(page.body);
    }
    // Key and value are both encoded. Otherwise an '&' in a value would start a new field, and a
    // '+' would arrive as a space.
    kittest::RawResponse Post(const std::string& address, const std::string& key, const std::string& value)
    {
        return site.PostForm(address, webtest::UrlEncode(key) + "=" + webtest::UrlEncode(value));
    }
    std::string Stored(const std::string& key)
    {
        return LoadSettingsFile(GetSettingsFilePathOf(0)).Get(filestest::X(key).GetText()).ToUtf8();
    }
    std::string Exclusions()
    {
        XStrList lines;
        ReadLineListFile(filestest::X(InstanceDir(0) + "/MediaExcludeExts.txt"), lines, true);
        return lines.Join(u"|").ToUtf8();
    }

    webtest::TestSite site;
};

// A value of a number setting's range other than its bounds, so that a
// bound the table gets wrong still shows.
std::string NumberInside(const SettingInfo& info)
{
    // Taken from the lower bound upwards, so the two bounds are not added together. From 32 to 320
    // this gives 176, and from -144 to 144 it gives 0, posted as "0.5" for a decimal setting.
    const int64_t middle = info.minimum + (info.maximum - info.minimum) / 2;
    // In a range of a single value the middle is the upper bound, and adding .5 would leave the
    // range.
    if (info.type == SettingType::Decimal && middle < info.maximum)
        return std::to_string(middle) + ".5";
    return std::to_string(middle);
}

TEST_F(OptionsSite, EveryControlStoresWhatItPostsAndShowsItAgain)
{
    // The controls as they stand before any post. The loop takes the names, hooks and starting
    // values from here, and what it posts to one control stays stored while the next is tried.
    const std::vector<PageControl> controls = RenderedControls();
    ASSERT_GT(controls.size(), 40u);

    for (const PageControl& first : controls) {
        SCOPED_TRACE(first.element + " " + first.name);
        ASSERT_FALSE(first.name.empty());
        ASSERT_FALSE(first.hook.empty()) << "a control that posts nothing";
        EXPECT_EQ(first.address, "/config-callback");
        // The values to post, in turn, as the hook reads them from the control.
        std::vector<std::string> values;
        if (first.element == "select") {
            ASSERT_EQ(first.hook, "handleChange");
            // Every choice once, ending away from where it started.
            values = first.options;
            // If the last choice is the one that was selected at the start, the first is posted
            // again at the end. With the choices 0, 1, 2 and 2 selected, the posts are 0, 1, 2, 0.
            if (values.size() > 1 && values.back() == first.value)
                values.push_back(values.front());
        } else if (first.type == "checkbox") {
            ASSERT_EQ(first.hook, "handleCheckboxChange");
            // Switches the box, switches it back and switches it again, so both directions are
            // tried and it ends different from how it began.
            values = {first.checked ? "0" : "1", first.checked ? "1" : "0", first.checked ? "0" : "1"};
        } else if (first.type == "color") {
            // Posted in small letters, while the page is expected to show capitals.
            values = {"#12ab34"};
        } else if (first.type == "text") {
            // Null for controls that are not one setting of their own, such as the boxes of file
            // types and the stream formats.
            const SettingInfo* info = FindSetting(filestest::X(first.postedKey).View());
            const bool number = info && (info->type == SettingType::Integer || info->type == SettingType::Decimal);
            // A number setting gets a value inside its range. Free text gets markup characters, an
            // '&' and a letter outside ASCII, which must survive the form encoding, the settings
            // file and the page.
            values = {number ? NumberInside(*info) : std::string("Den <Jazz> & \u00fc")};
        } else {
            FAIL() << "a control of a kind this test does not post: " << first.type;
        }
        ASSERT_FALSE(values.empty());

        for (const std::string& value : values) {
            SCOPED_TRACE("posted " + value);

            const kittest::RawResponse answer = Post(first.address, first.postedKey, value);

            ASSERT_EQ(answer.status, 200) << answer.body;
            // Kept in a variable of its own because shown points into it.
            const std::vector<PageControl> again = RenderedControls();
            const PageControl* shown = FindControl(again, first.name);
            ASSERT_NE(shown, nullptr);
            if (first.type == "checkbox") {
                // The box must show what was posted, even where the stored value is the opposite.
                EXPECT_EQ(shown->checked, value == "1");
            } else if (first.type == "color") {
                EXPECT_EQ(shown->value, "#12AB34");
            } else {
                EXPECT_EQ(shown->value, value);
            }
            // The stored text, where the control is one setting: as earlier
            // versions stored it, so settings files keep their meaning.
            if (FindSetting(filestest::X(first.postedKey).View())) {
                // Text and selects are stored as posted, and the other two kinds are converted.
                // Posting 1 to a box stores "1" for a plain setting and "0" for an inverted one,
                // because the comparison of the two flags gives false there.
                std::string stored = value;
                if (first.type == "checkbox")
                    stored = (value == "1") != IsInvertedSettingName(filestest::X(first.postedKey)) ? "1" : "0";
                else if (first.type == "color")
                    stored = "3451666"; // 0x34AB12: red and blue swapped
                EXPECT_EQ(Stored(first.postedKey), stored);
            }
        }
    }
    // The boxes of file types and the stream formats, in their own places.
    EXPECT_EQ(Exclusions(), ".dsf|.flac|.c++");
    // .dsf started at 0 and ended on its last choice, 5. .Radio has no 5, so it ended on 4, which
    // is stored as "single".
    EXPECT_EQ(Stored("Stream-.DSF"), "DoP");
    EXPECT_EQ(Stored("Stream-.RADIO"), "single");
}

TEST_F(OptionsSite, ARefusedNumberStoresNothingOfItsPostAndSaysWhy)
{
    // Two valid values are stored before the copy of the file is taken, so the test can also tell
    // that refused posts did not empty or replace them.
    WriteSetting(0, u"TundoForcedRescanPeriodMinutes", u"30");
    WriteSetting(0, u"TundoHideAlbums", u"2");
    // Each refused field gives one line with the setting's title, the posted text in quotes and
    // the accepted range, in the order of the fields. The text is cut after 40 characters and
    // marked with three dots. A case with valid fields beside a refused one must still leave
    // everything as it was.
    struct Case {
        const char* fields;
        const char* message; // the lines of the answer, before the closing one
    } const cases[] = {
        {"TundoForcedRescanPeriodMinutes=abc",
         "Forcibly Check for New Tracks Interval (minutes): \"abc\" is not accepted. Enter a whole number from 0 to "
         "153722867280912."},
        {"TundoForcedRescanPeriodMinutes=-1",
         "Forcibly Check for New Tracks Interval (minutes): \"-1\" is not accepted. Enter a whole number from 0 to "
         "153722867280912."},
        {"TundoForcedRescanPeriodMinutes=153722867280913",
         "Forcibly Check for New Tracks Interval (minutes): \"153722867280913\" is not accepted. Enter a whole number "
         "from 0 to 153722867280912."},
        {"TundoForcedRescanPeriodMinutes=12abc",
         "Forcibly Check for New Tracks Interval (minutes): \"12abc\" is not accepted. Enter a whole number from 0 to "
         "153722867280912."},
        {"TundoForcedRescanPeriodMinutes=1.5",
         "Forcibly Check for New Tracks Interval (minutes): \"1.5\" is not accepted. Enter a whole number from 0 to "
         "153722867280912."},
        {"TundoUPnPRPGactivedb=loud",
         "Additional gain with ReplayGain: \"loud\" is not accepted. Enter a number from -144 to 144."},
        {"TundoUPnPRPGactivedb=-144.5",
         "Additional gain with ReplayGain: \"-144.5\" is not accepted. Enter a number from -144 to 144."},
        {"TundoUPnPRPGnonactivedb=1e3",
         "Additional gain without ReplayGain: \"1e3\" is not accepted. Enter a number from -144 to 144."},
        {"TundoUPnPMp3BitRate=31", "MP3 transcoding: \"31\" is not accepted. Enter a whole number from 32 to 320."},
        {"TundoUPnPMp3BitRate=321", "MP3 transcoding: \"321\" is not accepted. Enter a whole number from 32 to 320."},
        {"TundoUPnPMax48KHz=4", "Maximum frequency: \"4\" is not accepted. Enter a whole number from 0 to 3."},
        {"TundoDynamicPlaylistCnt=49",
         "Dynamic Playlist Item Count: \"49\" is not accepted. Enter a whole number from 50 to 1600."},
        {"MainArtworkSize=-3", "Album Art Size: \"-3\" is not accepted. Enter a whole number from -2 to 3000."},
        {"StreamFormat-.flac=6",
         "Audio formats, FLAC: \"6\" is not accepted. Enter a whole number from 0 to 5."},
        {"StreamFormat-.cPlUsPlUs=-1",
         "Audio formats, C++: \"-1\" is not accepted. Enter a whole number from 0 to 5."},
        // One refused field keeps the rest of its post from being stored.
        {"TundoName=Changed&Include-.flac=0&WebConfigAllowRemote=1&StreamFormat-.flac=3&TundoHideAlbums=9",
         "Hide Main-View Albums: \"9\" is not accepted. Enter a whole number from 0 to 5."},
        {"TundoHideAlbums=x&TundoUPnPMp3BitRate=1000",
         "Hide Main-View Albums: \"x\" is not accepted. Enter a whole number from 0 to 5.\n"
         "MP3 transcoding: \"1000\" is not accepted. Enter a whole number from 32 to 320."},
        // A long value is shown cut.
        {"TundoHideAlbums=12345678901234567890123456789012345678901234567890",
         "Hide Main-View Albums: \"1234567890123456789012345678901234567890...\" is not accepted. Enter a whole "
         "number from 0 to 5."},
    };
    const std::string settingsPath = InstanceDir(0) + "/TundoConfigV2.bin";
    // The whole file is compared after each case, so a change to any setting would be noticed, not
    // just to the one posted.
    const std::string settings = ReadBytes(settingsPath);
    (void)supervisor->Drain();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);

        const kittest::RawResponse answer = site.PostForm("/config-callback", c.fields);

        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, std::string(c.message) + "\nNothing of this change was saved.");
        // Compared inside EXPECT_TRUE, so a failure prints the message and not two binary files.
        EXPECT_TRUE(ReadBytes(settingsPath) == settings) << "the settings file changed";
        // No case may create the exclusion list, not even the one that posts a valid
        // Include-.flac=0 beside a refused number.
        EXPECT_FALSE(fs::exists(InstanceDir(0) + "/MediaExcludeExts.txt"));
        EXPECT_EQ(Posted(), "");
    }
    EXPECT_EQ(Stored("TundoForcedRescanPeriodMinutes"), "30");
    EXPECT_EQ(Stored("TundoHideAlbums"), "2");
}

TEST_F(OptionsSite, EveryNumberSettingRefusesWhatLiesOutsideItsRange)
{
    const std::string settingsPath = InstanceDir(0) + "/TundoConfigV2.bin";
    WriteSetting(0, u"TundoName", u"Kept");
    int numbers = 0;
    for (const SettingInfo& info : AllSettings()) {
        // Takes only the numbers that this callback writes, since the ranges of other settings are
        // not checked on this way.
        if (info.writer != SettingWriter::OptionsCallback ||
            (info.type != SettingType::Integer && info.type != SettingType::Decimal))
            continue;
        ++numbers;
        const std::string key = XStr(info.key).ToUtf8();
        // Copied anew for each setting, because the accepted bounds of the previous one have
        // changed the file.
        const std::string settings = ReadBytes(settingsPath);
        // Text, the numbers just outside either bound and a sign without digits. Post encodes the
        // "+", so it arrives as a plus and not as a space. A bound at the very end of the 64-bit
        // range would overflow here.
        for (const std::string& value : {std::string("abc"), std::to_string(info.minimum - 1),
                                         std::to_string(info.maximum + 1), std::string("+")}) {
            SCOPED_TRACE(key + "=" + value);

            const kittest::RawResponse answer = Post("/config-callback", key, value);

            EXPECT_EQ(answer.status, 400);
            EXPECT_TRUE(webtest::Contains(answer.body, SettingTitle(info).ToUtf8() + ": \"" + value + "\""))
                << answer.body;
            EXPECT_TRUE(ReadBytes(settingsPath) == settings) << "the settings file changed";
        }
        // Both bounds are taken.
        for (const int64_t bound : {info.minimum, info.maximum}) {
            SCOPED_TRACE(key + "=" + std::to_string(bound));
            EXPECT_EQ(Post("/config-callback", key, std::to_string(bound)).status, 200);
            // A bound is stored digit for digit, for decimal settings as well: no ".0" is added.
            EXPECT_EQ(Stored(key), std::to_string(bound));
        }
    }
    // Without this the test would pass if the table held no number setting for the callback.
    EXPECT_GE(numbers, 1);
    // None of the posts above may have harmed a setting that was not part of them.
    EXPECT_EQ(Stored("TundoName"), "Kept");
}

TEST_F(OptionsSite, NumbersAreStoredInTheirPlainForm)
{
    // Spaces around a number are dropped in all cases. Whole numbers are then written afresh, so
    // "0045" becomes 45, "+7" becomes 7 and "-0" becomes 0, while decimals keep their digits as
    // typed, such as -3.50 and .5. An empty value is accepted and not treated as a bad number.
    struct Case {
        const char* key;
        const char* posted;
        const char* stored;
    } const cases[] = {
        {"TundoForcedRescanPeriodMinutes", " 0045 ", "45"},
        {"TundoForcedRescanPeriodMinutes", "+7", "7"},
        {"TundoForcedRescanPeriodMinutes", "-0", "0"},
        {"TundoForcedRescanPeriodMinutes", "", ""},
        {"TundoUPnPRPGactivedb", " -3.50 ", "-3.50"},
        {"TundoUPnPRPGactivedb", ".5", ".5"},
        {"TundoUPnPRPGactivedb", "-144.0", "-144.0"},
        {"TundoUPnPRPGnonactivedb", "144", "144"},
        // An emptied box reads as on a fresh instance again.
        {"TundoUPnPRPGnonactivedb", "", "0"},
        {"StreamFormat-.flac", " 2", "LPCM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.posted);

        EXPECT_EQ(Post("/config-callback", c.key, c.posted).status, 200);

        // A stream format is posted under one key and stored under another, so the key to read
        // back is changed for that case. Making one side a std::string compares the text and not
        // two pointers.
        const std::string key = c.key == std::string("StreamFormat-.flac") ? "Stream-.FLAC" : c.key;
        EXPECT_EQ(Stored(key), c.stored);
    }
}

} // namespace
