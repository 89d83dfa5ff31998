/*
 * Edits a tree held as text rows, where the number of backslashes in a row is its depth.
 * GetBodyForRequest takes the rows from the posted form, the default tree or the instance's file,
 * and DrawEditor turns them into a form that carries the complete table to the next request. No
 * edit state stays on the server between requests, so whatever DrawEditor leaves out of the form
 * is lost. On Apply the rows must pass CheckBrowseTreeRows before they are converted to lines and
 * written.
 */
#include "server/webconfig/BrowseTreeEditor.h"

#include "foundation/core/XStrList.h"
#include "server/browse/BrowseTreeFile.h"
#include "server/browse/DefaultBrowseTree.h"
#include "server/browse/NodeTypes.h"
#include "server/common/ControlCommands.h"
#include "server/common/DataFolder.h"
#include "server/common/LineListFile.h"
#include "server/webconfig/FormFieldList.h"
#include "server/webconfig/PageHelpers.h"
#include "server/webconfig/RequestParameters.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

constexpr const char16_t* kNotSet = u"[not set]";

// A browser sends nothing for an unticked box, so an absent field counts as false.
bool IsTrue(const XStr* value)
{
    return value && value->Equals(u"True");
}

// For example "+\+\Album" has depth 2, and a text without a backslash, the empty one included, has
// depth 0.
int64_t DepthOf(const XStr& text)
{
    int64_t depth = 0;
    for (char16_t c : text.View())
        depth += c == u'\\' ? 1 : 0;
    return depth;
}

BrowseTreeEditLine MakeNewRow(int64_t depth)
{
    BrowseTreeEditLine row;
    row.Text = MakeDepthPrefix(depth);
    row.Text += kNotSet;
    return row;
}

// The 1-based row number of a command field, or 0 when it names no row.
int64_t RowNumber(FormFieldList& fields, const char16_t* name, const BrowseTreeEditList& list)
{
    const XStr* value = fields.Find(name);
    if (!value)
        return 0;
    // A row field posts as empty unless its own button was pressed, and this range check is what
    // lets the callers index Lines with n - 1 without a test of their own.
    const int64_t n = ParseInt64(*value);
    return n >= 1 && n <= static_cast<int64_t>(list.Lines.size()) ? n : 0;
}

// The parts of a row's text between backslashes.
XStrList SplitParts(const XStr& text)
{
    XStrList parts;
    parts.Split(text.GetText(), u"\\");
    return parts;
}

// The rows as the editor's table inside the form "TheForm".
void DrawEditor(htmlBuilder& body, const BrowseTreeEditList& list)
{
    // Each button fills in the fields of its own action and submits, while the others keep the
    // neutral values set here. That is how the next request can tell which button was pressed.
    htmlBuilder hidden;
    hidden.WriteHiddenInputWithId(u"Apply", u"Form_Apply", u"False");
    hidden.WriteHiddenInputWithId(u"Editing", u"Form_Editing", u"False");
    hidden.WriteHiddenInputWithId(u"LineInsertBefore", u"Form_LineInsertBefore", XStr());
    hidden.WriteHiddenInputWithId(u"LineInsertAfter", u"Form_LineInsertAfter", XStr());
    hidden.WriteHiddenInputWithId(u"LineInsertInto", u"Form_LineInsertInto", XStr());
    hidden.WriteHiddenInputWithId(u"LineRemove", u"Form_LineRemove", XStr());
    hidden.WriteHiddenInputWithId(u"GetDefaults", u"Form_GetDefaults", u"False");
    hidden.Append(u"<br/>\n");

    htmlBuilder rows;
    {
        htmlBuilder head;
        head.WriteElement(u"th", HtmlAttributes::Make1(u"style", u"width: 300px;"), MakeText(u"Field"));
        head.WriteElement(u"th", HtmlAttributes::Make1(u"style", u"width: 300px;"), MakeText(u"Options"));
        head.WriteElement(u"th", HtmlAttributes::Make1(u"style", u"width: 500px;"), MakeText(u"Add/Remove"));
        rows.WritePlainElement(u"tr", head);
    }
    XStrList nodeTypes;
    ListBrowseTreeNodeTypes(nodeTypes);
    const HtmlPair buttonType = TypeButtonPair();
    for (size_t index = 0; index < list.Lines.size(); ++index) {
        const BrowseTreeEditLine& line = *list.Lines[index];
        const XStr number = XStr::FromInt64(static_cast<int64_t>(index) + 1);
        const XStr name = XStr::Formatted(u"Line%s", number);
        htmlBuilder cells;

        const XStrList parts = SplitParts(line.Text);
        htmlBuilder field;
        if (line.Text.IsEmpty()) {
            // Nothing to choose from; the row still travels with the form, so
            // that the rows after it are not lost.
            field.WriteHiddenInput(name, XStr());
        } else {
            // The levels above are drawn as "+" whatever the row holds: "+\+\Album" splits into
            // three parts, giving the prefix "+\+\" and the last part "Album", and each node type
            // is offered behind that prefix.
            const XStr prefix = MakeDepthPrefix(parts.GetCount() - 1);
            const XStr& last = parts.At(parts.GetCount() - 1);
            HtmlPairList options;
            bool known = false;
            for (int64_t t = 0; t < nodeTypes.GetCount(); ++t) {
                XStr value = prefix;
                value += nodeTypes.At(t);
                options.push_back({value, MakeText(value).GetText()});
                known = known || nodeTypes.At(t) == last;
            }
            XStr selected = prefix;
            selected += last;
            // A last part outside the node types gets an option of its own. Without it the select
            // could not show the row's value, and the next post would send another choice in its
            // place.
            if (!known)
                options.push_back({selected, MakeText(selected).GetText()});
            field.WriteSelect(name, options, &selected, HtmlAttributes::Make1(u"style", u"width: 100%"));
        }
        cells.WritePlainElement(u"td", field);

        htmlBuilder flags;
        flags.WriteCheckbox(XStr::Formatted(u"Line%s_AtoZ", number), u"True", line.AToZ != 0, u"A to Z",
                            HtmlAttributes());
        flags.WriteCheckbox(XStr::Formatted(u"Line%s_noTrackList", number), u"True", line.NoTrackList != 0,
                            u"no track list", HtmlAttributes());
        cells.WritePlainElement(u"td", flags);

        htmlBuilder commands;
        HtmlAttributes button;
        button.Add(buttonType);
        // Form_Editing goes with every row command: without it the next request would load the
        // rows from the file and drop the edits made so far.
        commands.WriteSetAndSubmitButton(u"TheForm", u"delete",
                                         {{u"Form_Editing", u"True"}, {u"Form_LineRemove", number}}, button);
        commands.AppendText(u" insert: ");
        commands.WriteSetAndSubmitButton(u"TheForm", u"before",
                                         {{u"Form_Editing", u"True"}, {u"Form_LineInsertBefore", number}}, button);
        commands.WriteSetAndSubmitButton(u"TheForm", u"into",
                                         {{u"Form_Editing", u"True"}, {u"Form_LineInsertInto", number}}, button);
        commands.WriteSetAndSubmitButton(u"TheForm", u"after",
                                         {{u"Form_Editing", u"True"}, {u"Form_LineInsertAfter", number}}, button);
        cells.WriteElement(u"td", HtmlAttributes::Make1(u"style", u"text-align: center"), commands);
        rows.WritePlainElement(u"tr", cells);
    }
    htmlBuilder content;
    content.WritePlainElement(u"div", hidden);
    content.WriteElement(u"table", HtmlAttributes::Make1(u"border", u"1"), rows);

    htmlBuilder apply;
    apply.AppendText(u"Settings in this page take effect once you press the Apply button. If you navigate away "
                     u"before doing so, any changes will be discarded!\n");
    HtmlAttributes applyButton = HtmlAttributes::Make1(u"class", u"configmainapply");
    applyButton.Add(buttonType);
    apply.WriteSetAndSubmitButton(u"TheForm", u"Apply", {{u"Form_Apply", u"True"}}, applyButton);
    apply.WriteSetAndSubmitButton(u"TheForm", u"Get Defaults", {{u"Form_GetDefaults", u"True"}}, applyButton);

    htmlBuilder config;
    // The same buttons stand above and below the table; they lie outside the form and reach it by
    // its name.
    config.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"configmainapply"), apply);
    config.WriteForm(u"TheForm", MakeInstancePath(u"/config/browsetree"), u"POST", content);
    config.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"configmainapply"), apply);
    body.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"tundoconfig"), config);
}

// The editor as the page first shows it: the rows of the instance's file.
void LoadRowsFromFile(BrowseTreeEditList& list)
{
    XStrList lines;
    ReadLineListFile(kBrowseTreeFileName, lines, false);
    list.LoadLines(lines);
}

XStr ReasonOf(int error)
{
    return error != 0 ? XStr(std::strerror(error), true) : XStr(u"the file could not be written");
}

} // namespace

XStr MakeDepthPrefix(int64_t depth)
{
    XStr prefix;
    for (int64_t i = 0; i < depth; ++i)
        prefix.AppendWithSlack(u"+\\");
    return prefix;
}

void ReadBrowseTreeRowsFromForm(FormFieldList& fields, BrowseTreeEditList& list)
{
    list.Clear();
    for (int64_t b = 1; b <= kMaxBrowseTreeRows + 1; ++b) {
        const XStr number = XStr::FromInt64(b);
        const XStr* text = fields.Find(XStr::Formatted(u"Line%s", number));
        // The first gap in the numbering ends the table, which is why DrawEditor sends a field
        // even for an empty row.
        if (!text)
            break;
        BrowseTreeEditLine row;
        row.Text = *text;
        row.AToZ = IsTrue(fields.Find(XStr::Formatted(u"Line%s_AtoZ", number))) ? 1 : 0;
        row.NoTrackList = IsTrue(fields.Find(XStr::Formatted(u"Line%s_noTrackList", number))) ? 1 : 0;
        list.InsertCopy(-1, row);
    }
}

void ApplyBrowseTreeRowCommand(FormFieldList& fields, BrowseTreeEditList& list)
{
    // Row n sits at index n - 1, so inserting there pushes row n down by one.
    if (const int64_t n = RowNumber(fields, u"LineInsertBefore", list))
        list.InsertCopy(n - 1, MakeNewRow(DepthOf(list.Lines[static_cast<size_t>(n - 1)]->Text)));
    if (const int64_t n = RowNumber(fields, u"LineInsertAfter", list)) {
        const int64_t depth = DepthOf(list.Lines[static_cast<size_t>(n - 1)]->Text);
        // Starts at the row below row n and passes its deeper rows. With depths 0, 1, 2, 0 and n =
        // 1, at moves from 1 to 3 and the new row lands in front of the last one.
        size_t at = static_cast<size_t>(n);
        while (at < list.Lines.size() && DepthOf(list.Lines[at]->Text) > depth)
            ++at;
        list.InsertCopy(static_cast<int64_t>(at), MakeNewRow(depth));
    }
    if (const int64_t n = RowNumber(fields, u"LineInsertInto", list))
        list.InsertCopy(n, MakeNewRow(DepthOf(list.Lines[static_cast<size_t>(n - 1)]->Text) + 1));
    // Rows below keep their depth: removing the middle one of depths 0, 1, 2 leaves 0, 2, which
    // CheckBrowseTreeRows refuses on Apply until it is mended.
    if (const int64_t n = RowNumber(fields, u"LineRemove", list)) {
        list.Lines.erase(list.Lines.begin() + (n - 1));
        // Current may point at the row just erased, so it moves to the last row, or to null when
        // none is left.
        list.Current = list.Lines.empty() ? nullptr : list.Lines.back().get();
    }
}

XStr CheckBrowseTreeRows(const BrowseTreeEditList& list)
{
    if (static_cast<int64_t>(list.Lines.size()) > kMaxBrowseTreeRows)
        return XStr::Formatted(u"The browse tree has more than %i rows.", static_cast<int32_t>(kMaxBrowseTreeRows));
    // Starting at -1 lets the first row have depth 0 and nothing deeper.
    int64_t above = -1;
    for (size_t i = 0; i < list.Lines.size(); ++i) {
        const XStr& text = list.Lines[i]->Text;
        const int32_t row = static_cast<int32_t>(i + 1);
        // The length 3 is given because a view made from the bare literal would end before the
        // NUL. A line break inside a row would turn it into two lines of the file.
        if (text.View().find_first_of(std::u16string_view(u"\r\n\0", 3)) != std::u16string_view::npos)
            return XStr::Formatted(u"Row %i holds a line break.", row);
        const int64_t depth = DepthOf(text);
        // Going back up by several levels at once is allowed; depths 0, 2 fail at row 2 because 2
        // > 0 + 1.
        if (depth > above + 1)
            return XStr::Formatted(u"Row %i is more than one level below the row above it.", row);
        above = depth;
    }
    XStrList lines;
    // Checks the lines as they would be written, since a "+" that is still there after the
    // conversion found no part above to replace it.
    list.ToLines(lines);
    for (int64_t i = 0; i < lines.GetCount(); ++i) {
        const XStrList parts = SplitParts(lines.At(i));
        for (int64_t p = 0; p < parts.GetCount(); ++p) {
            if (parts.At(p).Equals(u"+"))
                return XStr::Formatted(u"Row %i has no choice at level %i.", static_cast<int32_t>(i + 1),
                                       static_cast<int32_t>(p + 1));
        }
    }
    return XStr();
}

XStr clsRequestHandlerBrowseTree::GetTitle()
{
    XStr title = GetServerTitle();
    title += u" :: Edit Browse Tree";
    return title;
}

htmlBuilder clsRequestHandlerBrowseTree::GetBodyForRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext&,
                                                           NPT_HttpResponse&, htmlBuilder& headAddition)
{
    htmlBuilder body = BuildPageHeader(u"Advanced");
    FormFieldList fields;
    ParseFormFields(fields, GetFormBodyText(request));
    BrowseTreeEditList list;

    // Apply is tested first, then GetDefaults, then Editing; a request with none of them, such as
    // a first visit, shows the file.
    if (IsTrue(fields.Find(u"Apply"))) {
        ReadBrowseTreeRowsFromForm(fields, list);
        const XStr refusal = CheckBrowseTreeRows(list);
        if (!refusal.IsEmpty()) {
            // Drawn again as posted, so that the user can mend it.
            XStr message = u"Browse Tree not saved: ";
            message += refusal;
            body.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"tundostatus center"), MakeText(message));
            DrawEditor(body, list);
            return body;
        }
        XStrList lines;
        list.ToLines(lines);
        // Cleared so that an older error is not reported if the write fails without setting errno,
        // and copied below before other calls can change it.
        errno = 0;
        if (!WriteLineListFile(kBrowseTreeFileName, lines, false)) {
            const int error = errno;
            const XStr message = XStr::Formatted(u"Could not save %s: %s", GetCollectionFilePath(kBrowseTreeFileName),
                                                 ReasonOf(error));
            body.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"tundostatus center"), MakeText(message));
            DrawEditor(body, list);
            return body;
        }
        ChangeFollowUp followUp;
        followUp.restart = true;
        followUp.enabled = IsCurrentInstanceEnabled();
        XStr message = u"Browse Tree Edited\n";
        message += ChangeFollowUpText(followUp);
        htmlBuilder notice;
        notice.AppendText(message);
        WrapHomeDiv(body, notice);
        // Sent after the file is written, so that the restarted child reads the new tree. An
        // instance that is not enabled gets no message.
        if (followUp.enabled)
            PostControlMessage('r', CurrentCollection.load());
        const XStr advanced = MakeInstancePath(u"/advanced");
        headAddition.Append(MakeRefreshMeta(5, &advanced));
        return body;
    }
    if (IsTrue(fields.Find(u"GetDefaults"))) {
        // The defaults replace the rows on the page and leave the file as it is until Apply.
        XStrList lines;
        GetDefaultBrowseTree(lines);
        list.LoadLines(lines);
    } else if (IsTrue(fields.Find(u"Editing"))) {
        ReadBrowseTreeRowsFromForm(fields, list);
        // Must follow the rebuild, as the row numbers refer to the table as it was posted.
        ApplyBrowseTreeRowCommand(fields, list);
    } else {
        LoadRowsFromFile(list);
    }
    DrawEditor(body, list);
    return body;
}
