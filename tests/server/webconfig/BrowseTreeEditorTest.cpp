// The browse-tree editor: its row commands on their own, and the page over
// the site with the tree file of a fresh data folder.
#include "foundation/core/XStrList.h"
#include "server/browse/BrowseTreeFile.h"
#include "server/common/LineListFile.h"
#include "server/webconfig/BrowseTreeEditor.h"
#include "server/webconfig/FormFieldList.h"
#include "server/webconfig/RequestParameters.h"
#include "tests/server/webconfig/WebConfigTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using webtest::Contains;
using filestest::X;

// Inserting at -1 appends, so the rows keep the order of the texts.
BrowseTreeEditList MakeList(const std::vector<std::string>& texts)
{
    BrowseTreeEditList list;
    for (const std::string& text : texts) {
        BrowseTreeEditLine row;
        row.Text = X(text);
        list.InsertCopy(-1, row);
    }
    return list;
}

std::vector<std::string> Texts(const BrowseTreeEditList& list)
{
    std::vector<std::string> texts;
    for (const auto& row : list.Lines)
        texts.push_back(row->Text.ToUtf8());
    return texts;
}

// Row numbers in the fields start at 1. A row inserted before or after another takes that row's
// depth, and one inserted into a row goes one level deeper, directly below it. Inserting after row
// 1 of A, B, C, D skips the deeper rows B and C, so the new row becomes the fourth. Deleting takes
// out the one row and leaves its children at their depth.
TEST(BrowseTreeRows, RowCommandsEditTheRowsAsTheButtonsSay)
{
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        const char* fields;
        std::vector<std::string> expected;
    } const cases[] = {
        {"before the only row", {"Artist"}, "LineInsertBefore=1", {"[not set]", "Artist"}},
        {"before a child row", {"A", "+\\B"}, "LineInsertBefore=2", {"A", "+\\[not set]", "+\\B"}},
        {"after a row: behind its subtree",
         {"A", "+\\B", "+\\+\\C", "D"},
         "LineInsertAfter=1",
         {"A", "+\\B", "+\\+\\C", "[not set]", "D"}},
        {"after the last subtree: at the end", {"A", "+\\B"}, "LineInsertAfter=2", {"A", "+\\B", "+\\[not set]"}},
        {"into a row: its first child",
         {"A", "+\\B", "+\\+\\C", "D"},
         "LineInsertInto=1",
         {"A", "+\\[not set]", "+\\B", "+\\+\\C", "D"}},
        {"delete a middle row alone", {"A", "+\\B", "+\\+\\C"}, "LineRemove=2", {"A", "+\\+\\C"}},
        {"delete a parent row alone", {"A", "+\\B", "+\\C", "D"}, "LineRemove=1", {"+\\B", "+\\C", "D"}},
        {"row numbers out of range, empty or not numbers",
         {"A", "B"},
         "LineInsertBefore=0&LineInsertAfter=3&LineInsertInto=&LineRemove=two",
         {"A", "B"}},
        {"commands in their order", {"A"}, "LineRemove=1&LineInsertBefore=1", {"A"}},
    };
    // The last case fixes the order of the commands, whatever their order in the form: the
    // insertion first makes "[not set]", "A", then the removal takes row 1 away and leaves "A".
    // The other way round, the list would be empty before the insertion and row 1 out of range.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BrowseTreeEditList list = MakeList(c.rows);
        FormFieldList fields;
        ParseFormFields(fields, X(c.fields));

        ApplyBrowseTreeRowCommand(fields, list);

        EXPECT_EQ(Texts(list), c.expected);
    }
}

// The fields are read as Line1, Line2 and so on until a number is missing. Line3 is absent here,
// so Line4 is dropped. The escapes %2B%5C decode to the "+\" that marks one level of depth.
TEST(BrowseTreeRows, RowsComeFromTheFormUpToTheFirstMissingNumber)
{
    FormFieldList fields;
    ParseFormFields(fields, X("Line1=Artist&Line1_AtoZ=True&Line2=%2B%5CAlbum&Line2_noTrackList=True"
                              "&Line2_AtoZ=true&Line4=Lost"));
    BrowseTreeEditList list;

    ReadBrowseTreeRowsFromForm(fields, list);

    ASSERT_EQ(Texts(list), (std::vector<std::string> {"Artist", "+\\Album"}));
    EXPECT_EQ(list.Lines[0]->AToZ, 1);
    EXPECT_EQ(list.Lines[0]->NoTrackList, 0);
    EXPECT_EQ(list.Lines[1]->AToZ, 0) << "only \"True\" sets a flag";
    EXPECT_EQ(list.Lines[1]->NoTrackList, 1);
    EXPECT_EQ(MakeDepthPrefix(0).ToUtf8(), "");
    EXPECT_EQ(MakeDepthPrefix(2).ToUtf8(), "+\\+\\");
}

// A row may be at most one level deeper than the row above it, and the first must be at the top.
// Going from A to "+\+\C" jumps from depth 0 to 2 and is refused, while returning from depth 2 to
// 0 is fine. Line breaks are refused because the tree is stored as one line for each row.
TEST(BrowseTreeRows, RowsThatCannotBeWrittenAsATreeAreNamed)
{
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        const char* refusal; // the start of the reason, or empty when accepted
    } const cases[] = {
        {"a tree", {"A", "+\\B", "+\\+\\C", "D", "+\\E"}, ""},
        {"a hand-written path", {"Genre", "Genre\\Jazz"}, ""},
        {"two levels below the row above", {"A", "+\\+\\C"}, "Row 2 is more than one level below"},
        {"a first row below the top", {"+\\B"}, "Row 1 is more than one level below"},
        {"a line feed", {"A", "B\nC"}, "Row 2 holds a line break"},
        {"a carriage return", {"A\r"}, "Row 1 holds a line break"},
        {"a lone plus", {"+"}, "Row 1 has no choice at level 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const std::string reason = CheckBrowseTreeRows(MakeList(c.rows)).ToUtf8();

        if (*c.refusal == '\0') {
            EXPECT_EQ(reason, "");
        } else {
            // Searching backwards from position 0 can match only at the start, so this tests the
            // beginning of the reason and leaves the rest of its wording open.
            EXPECT_EQ(reason.rfind(c.refusal, 0), 0u) << reason;
        }
    }
    // The explicit length of 3 carries the zero character into the row, where a plain literal
    // would end at "A".
    BrowseTreeEditList nul = MakeList({"A"});
    nul.Lines[0]->Text = XStr(std::u16string_view(u"A\0B", 3));
    // If the string had been cut at the zero, the row would be a valid "A" and the next check
    // would test nothing.
    ASSERT_EQ(nul.Lines[0]->Text.GetLength(), 3);
    EXPECT_FALSE(CheckBrowseTreeRows(nul).IsEmpty());
    // One row over the limit is refused, and after the last is taken off, exactly 1000 rows are
    // accepted.
    std::vector<std::string> many(static_cast<size_t>(kMaxBrowseTreeRows) + 1, "A");
    EXPECT_EQ(CheckBrowseTreeRows(MakeList(many)).ToUtf8(), "The browse tree has more than 1000 rows.");
    many.pop_back();
    EXPECT_TRUE(CheckBrowseTreeRows(MakeList(many)).IsEmpty());
}

// Runs the editor page over a real site with two instances. Instance 0 is reached at the plain
// path and instance 1 under /subtundo-1. Instance 1 is the disabled one: applying a tree there
// writes its file but sends the supervisor no restart.
class BrowseTreeEditorTest : public webtest::ToolPageFixture {
protected:
    void SetUp() override
    {
        // The base goes first, since the instance list and folders below are written into the data
        // folder it prepares. The handler is added before the site starts taking requests.
        ToolPageFixture::SetUp();
        WriteInstances({{0, 0, 0}, {1, 1, 0}});
        std::filesystem::create_directories(InstanceDir(1));
        site.Server().AddRequestHandler(new clsRequestHandlerBrowseTree(), "/config/browsetree", SiteMethods::Form);
        site.Start();
    }

    std::string TreePath(int instance) { return InstanceDir(instance) + "/TundoUPnPDefinedBrowseTreev7.txt"; }

    // The assertion returns from this helper only, and the calling test goes on. GoogleTest allows
    // ASSERT_ macros only in functions that return void, so the result cannot be handed back here.
    void WriteTree(int instance, const std::vector<std::string>& lines)
    {
        XStrList list;
        for (const std::string& line : lines)
            list.Add(X(line).GetText());
        ASSERT_TRUE(WriteLineListFile(X(TreePath(instance)), list, true));
    }

    // The outcome of the read is not checked, so an empty result alone does not prove that the
    // file exists.
    std::vector<std::string> ReadTree(int instance)
    {
        XStrList list;
        ReadLineListFile(X(TreePath(instance)), list, true);
        std::vector<std::string> lines;
        for (int64_t i = 0; i < list.GetCount(); ++i)
            lines.push_back(list.At(i).ToUtf8());
        return lines;
    }

    webtest::TestSite site;
};

// A stored line shows as one row: the last part of its path is the name and the parts before it
// become the depth prefix. "Artist\Album" is therefore row 1 as "+\Album", and "My Own Node" is
// row 2. The markers in braces leave the name and turn into checked boxes.
TEST_F(BrowseTreeEditorTest, TheFileShowsAsRowsWithTheirChoicesAndFlags)
{
    WriteTree(0, {"Artist\\Album{_no_track_list_}", "My Own Node{_a_to_z_}"});

    const auto page = site.Get("/config/browsetree");

    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(Contains(page.body, " :: Edit Browse Tree</title>"));
    EXPECT_TRUE(Contains(page.body, "<select style=\"width: 100%\" name=\"Line1\">"));
    EXPECT_TRUE(Contains(page.body, "<option value=\"+\\Album\" selected=\"selected\">+\\Album</option>"));
    EXPECT_TRUE(Contains(page.body, "name=\"Line1_noTrackList\" value=\"True\" checked=\"checked\""));
    // The tag closes right after the value, which proves that this box is not checked.
    EXPECT_TRUE(Contains(page.body, "name=\"Line1_AtoZ\" value=\"True\"/>"));
    // A name that is no node type is kept as the last option, selected.
    EXPECT_TRUE(Contains(page.body, "<option value=\"My Own Node\" selected=\"selected\">My Own Node</option></select>"));
    EXPECT_TRUE(Contains(page.body, "name=\"Line2_AtoZ\" value=\"True\" checked=\"checked\""));
    EXPECT_TRUE(Contains(page.body, "<form action=\"/config/browsetree\" method=\"post\" id=\"TheForm\">"));
    // The row buttons in their order, each setting the editing flag and its row.
    const size_t del = page.body.find(">delete</button>");
    const size_t before = page.body.find(">before</button>");
    const size_t into = page.body.find(">into</button>");
    const size_t after = page.body.find(">after</button>");
    // Only the last position needs this check. The value for "not found" is the largest size_t, so
    // a missing earlier button fails one of the comparisons below, but a missing last one would
    // pass them.
    ASSERT_NE(after, std::string::npos);
    EXPECT_LT(del, before);
    EXPECT_LT(before, into);
    EXPECT_LT(into, after);
    // Row 2's delete button puts its own number into the hidden field that the server reads as
    // LineRemove.
    EXPECT_TRUE(Contains(page.body, "document.getElementById('Form_LineRemove').value = '2';"));
}

// Rows are written as full paths, so "+\Album" below "Artist" becomes "Artist\Album". The flag of
// row 1 is appended as a marker, while the lower-case "true" of row 2 sets none.
TEST_F(BrowseTreeEditorTest, ApplyWritesTheFileAndRestartsTheInstance)
{
    WriteTree(0, {"Genre"});

    const auto page = site.PostForm("/config/browsetree", "Apply=True&Line1=Artist&Line1_AtoZ=True"
                                                          "&Line2=%2B%5CAlbum&Line2_noTrackList=true");

    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(ReadTree(0), (std::vector<std::string> {"Artist{_a_to_z_}", "Artist\\Album"}));
    EXPECT_TRUE(Contains(page.body, "Browse Tree Edited<br/>\nRestarting Tundo...<br/>"));
    EXPECT_TRUE(Contains(page.body, "<meta http-equiv=\"refresh\" content=\"5; url=/advanced\"/>")) << page.body;
    // After a save the page shows only the outcome and moves on to the advanced page, so the form
    // is not drawn again.
    EXPECT_FALSE(Contains(page.body, "id=\"TheForm\""));
    // Exactly one message reached the supervisor, the restart of instance 0.
    EXPECT_EQ(supervisor->MessagesBefore(), "r0 ");
}

// The post carries no rows at all, which is accepted as an empty tree.
TEST_F(BrowseTreeEditorTest, ApplyOnADisabledInstanceWritesWithoutRestarting)
{
    const auto page = site.PostForm("/subtundo-1/config/browsetree", "Apply=True");

    ASSERT_EQ(page.status, 200);
    // Checked on its own, because ReadTree would give an empty list for an empty file and could do
    // so for a missing one.
    EXPECT_TRUE(std::filesystem::exists(TreePath(1)));
    EXPECT_EQ(ReadTree(1), std::vector<std::string> {});
    EXPECT_TRUE(Contains(page.body, "[Tundo instance not running]"));
    EXPECT_TRUE(Contains(page.body, "url=/subtundo-1/advanced"));
    EXPECT_EQ(supervisor->MessagesBefore(), "");
}

TEST_F(BrowseTreeEditorTest, RowsThatWouldWriteABrokenTreeAreRefusedAndKept)
{
    struct Case {
        const char* name;
        std::string fields;
        const char* reason;
    } const cases[] = {
        // What deleting a lone parent row leaves behind.
        {"two levels deeper", "Line1=A&Line2=%2B%5C%2B%5CC", "Row 2 is more than one level below the row above it."},
        {"a line feed", "Line1=A&Line2=B%0AC", "Row 2 holds a line break."},
    };
    WriteTree(0, {"Genre"});
    // The bytes are compared, not the lines, so even a rewrite with the same rows in another form
    // would be noticed.
    const std::string untouched = filestest::ReadBytes(TreePath(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const auto page = site.PostForm("/config/browsetree", "Apply=True&" + c.fields);

        // A refusal is an ordinary page with a message, so the status stays 200 and the tests have
        // to look at the text.
        ASSERT_EQ(page.status, 200);
        EXPECT_TRUE(Contains(page.body, std::string("Browse Tree not saved: ") + c.reason));
        EXPECT_EQ(filestest::ReadBytes(TreePath(0)), untouched);
        // The rows come back as posted, to be mended.
        EXPECT_TRUE(Contains(page.body, "name=\"Line2\""));
        EXPECT_EQ(supervisor->MessagesBefore(), "");
    }
}

// The fresh data folder holds no tree file yet, so its absence afterwards shows that the refusal
// came before any write.
TEST_F(BrowseTreeEditorTest, MoreThanAThousandRowsAreRefused)
{
    std::string fields = "Apply=True";
    for (int i = 1; i <= 1001; ++i)
        fields += "&Line" + std::to_string(i) + "=Artist";

    const auto page = site.PostForm("/config/browsetree", fields);

    EXPECT_TRUE(Contains(page.body, "Browse Tree not saved: The browse tree has more than 1000 rows."));
    EXPECT_FALSE(std::filesystem::exists(TreePath(0)));
}

TEST_F(BrowseTreeEditorTest, AFailedWriteIsReportedAndRestartsNothing)
{
    // A folder in the file's place cannot be replaced by the new file.
    std::filesystem::create_directories(TreePath(0) + "/inside");

    const auto page = site.PostForm("/config/browsetree", "Apply=True&Line1=Artist");

    ASSERT_EQ(page.status, 200);
    // The check stops after the colon because the reason that follows comes from the failed write
    // and may differ between systems.
    EXPECT_TRUE(Contains(page.body, "Could not save " + TreePath(0) + ": "));
    EXPECT_FALSE(Contains(page.body, "Browse Tree Edited"));
    EXPECT_EQ(supervisor->MessagesBefore(), "");
}

// Inserting into row 1 puts "+\[not set]" between Artist and Year. Year moves from row 2 to row 3
// and takes its A to Z flag along, and there is no row 4. Both buttons work on the posted rows or
// the defaults in the page alone; only Apply touches the file or the supervisor.
TEST_F(BrowseTreeEditorTest, EditingAndDefaultsRedrawWithoutWriting)
{
    WriteTree(0, {"Genre"});
    const std::string untouched = filestest::ReadBytes(TreePath(0));

    const auto edited = site.PostForm("/config/browsetree",
                                      "Editing=True&LineInsertInto=1&Line1=Artist&Line2=Year&Line2_AtoZ=True");
    const auto defaults = site.PostForm("/config/browsetree", "GetDefaults=True&Line1=Artist");

    EXPECT_TRUE(Contains(edited.body, "<option value=\"+\\[not set]\" selected=\"selected\">"));
    EXPECT_TRUE(Contains(edited.body, "name=\"Line3_AtoZ\" value=\"True\" checked=\"checked\""));
    EXPECT_FALSE(Contains(edited.body, "name=\"Line4\""));
    EXPECT_TRUE(Contains(defaults.body, "name=\"Line1\""));
    // Markers in the default tree must be turned into flags like those of a stored file, and must
    // not show up in the names.
    EXPECT_FALSE(Contains(defaults.body, "{_"));
    EXPECT_EQ(filestest::ReadBytes(TreePath(0)), untouched);
    EXPECT_EQ(supervisor->MessagesBefore(), "");
}

// Without its marker the first line has no name left, so its row has an empty text. It still has
// to keep its number in the form, because reading the rows stops at the first missing one.
TEST_F(BrowseTreeEditorTest, ARowOfModifiersAloneTravelsWithTheForm)
{
    WriteTree(0, {"{_a_to_z_}", "Genre"});

    const auto page = site.Get("/config/browsetree");

    // Without a field for row 1 a post would lose row 2 as well.
    EXPECT_TRUE(Contains(page.body, "<input type=\"hidden\" name=\"Line1\" value=\"\"/>"));
    EXPECT_TRUE(Contains(page.body, "name=\"Line2\""));
}

} // namespace
