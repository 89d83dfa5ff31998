/*
 * Shows a scrolling list of labelled values, in which the selected row gets a live edit field,
 * combo box or button laid over it. AddRow turns a spec into a stored record with its own display
 * list, and DrawRow later renders that list according to the row's current state. A change of
 * selection goes through PlaceEditor, which closes the old inline editor, saving its value into
 * its row, and opens one for the new row. OnParentMessage takes the messages sent to the list
 * box's parent, OnMessage those of the list box, and the nested control's OnMessage those of the
 * editor. Rows and list box items share one index and must stay in step.
 */
#include "foundation/gui/XValueList.h"

#include "platform/DesktopOpen.h"

#include <algorithm>
#include <cstdlib>

using namespace gui;

namespace {

// Guards the parent-message handler against re-entry: while one list handles
// a parent message, every list handles only drawing and measuring.
bool gParentMessageBusy = false;

constexpr COLORREF kDisabledText = 0xC0C0C0;
// A COLORREF keeps blue in its high byte and red in its low one, so this is pure blue and the
// button caption below is dark red.
constexpr COLORREF kLinkColour = 0xFF0000;
constexpr COLORREF kButtonCaption = 0x000080;
// Selected rows beyond this number are not reported by GetSelectedRows, which allocates a buffer
// of this size for a multiple selection.
constexpr int kMaxSelectedRows = 16384;

// Check and radio rows keep their state as a number in the row text. For a check row nonzero is
// checked. For a radio row the absolute value is the group and a minus sign marks the chosen one:
// "-3" is chosen in group 3, "3" is not.
int RowNumber(const XStr& text) { return static_cast<int>(text.ToInt64()); }

// Shared by AddRow, which shows the caption, and DrawRow, which measures it, so the reserved width
// fits what is drawn: "Open" becomes "[ Open ]".
XStr ButtonCaption(const XStr& buttonText)
{
    XStr caption(u"[ ");
    caption += buttonText;
    caption.Append(u" ]");
    return caption;
}

} // namespace

XValueList::XValueList() = default;

XValueList::~XValueList()
{
    // The windows go first, while the callbacks and the rows that closing an editor may touch
    // still exist.
    Destroy();
    selectionChanged = nullptr;
    textChanged = nullptr;
    contextMenu = nullptr;
    rowActivated = nullptr;
    editor.Attach(nullptr);
    Attach(nullptr);
}

// Returns null for an index out of range, so the -1 that GetCurSel gives for no selection can be
// passed in directly.
XValueListRow* XValueList::GetRow(int index) const
{
    if (index < 0 || index >= static_cast<int>(rows.size()))
        return nullptr;
    return rows[static_cast<size_t>(index)].get();
}

// Scales the low 16 bits and carries the high 16 over unchanged, because display coordinates keep
// flags there. If the global function doubles, 0x00010008 becomes 0x00010010. Once sizesScaled is
// set, lengths pass through untouched.
int XValueList::ScaleForDpi(int length) const
{
    if (sizesScaled)
        return length;
    uint32_t bits = static_cast<uint32_t>(length);
    int low = static_cast<int>(bits & 0xffff);
    return static_cast<int>((bits & 0xffff0000u) | (static_cast<uint32_t>(::ScaleForDpi(low)) & 0xffffu));
}

void XValueList::Create(HWND parentWindow, int x, int y, int width, int height)
{
    parent = parentWindow;
    // Matches the id given to CreateWindowEx, so a WM_MEASUREITEM that arrives during creation
    // passes the id test in OnParentMessage.
    controlId = 0;
    listBox = CreateWindowEx(WS_EX_CLIENTEDGE, u"LISTBOX", u"", 0x52210551, x, y, width, height, parentWindow, 0,
                             nullptr);
    if (!listBox)
        return;
    // WM_MEASUREITEM names its control by id alone, so every list under one parent needs its own;
    // tick count plus handle makes a clash unlikely.
    controlId = static_cast<int32_t>(GetTickCount() + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(listBox)));
    SetWindowLongPtr(listBox, GWL_ID, controlId);
    listFont.Create(nullptr, nullptr, ScaleForDpi(textFontHeight), 0, false, false, false);
    SendMessage(listBox, WM_SETFONT, reinterpret_cast<WPARAM>(listFont.GetHandle()), 1);
    Attach(listBox);
    SetWindowLongPtr(listBox, GWL_EXSTYLE, GetWindowLongPtr(listBox, GWL_EXSTYLE) & ~intptr_t(WS_EX_CLIENTEDGE));
}

// Copies the spec into a record, builds the record's display list from the background up to the
// focus frame, and appends a list box item at the same index.
void XValueList::AddRow(const XValueListRowSpec& spec)
{
    editor.End(false);
    // The vector holds pointers, so a row keeps its address when the vector grows, and the
    // pointers to its label and text items stay good.
    auto record = std::make_unique<XValueListRow>();
    XValueListRow& row = *record;
    row.kind = spec.kind;
    row.label = spec.label;
    // Zero in the spec means the default, so a spec cannot ask for a position of exactly 0; the
    // same holds for checkLeft and textLeft.
    row.labelLeft = ScaleForDpi(spec.labelLeft ? spec.labelLeft : defaultLabelLeft);
    row.text = spec.text;
    row.disabled = spec.disabled;
    row.choices.Clear();
    row.choices.AddAll(spec.choices);
    row.lineCount = spec.lineCount;
    row.buttonText = spec.buttonText;
    row.buttonAction = spec.buttonAction;
    row.changeAction = spec.changeAction;
    row.userValue = spec.userValue;
    row.checkLeft = ScaleForDpi(spec.checkLeft ? spec.checkLeft : defaultLabelLeft);
    // There is no default here: a width of 0 lets the field take what is left of the row.
    row.editorWidth = ScaleForDpi(spec.editorWidth);
    row.textLeft = ScaleForDpi(spec.textLeft ? spec.textLeft : defaultTextLeft);
    bool checkOrRadio = spec.kind == kRowCheck || spec.kind == kRowRadio;

    XDisplayList& display = row.display;
    // Header rows use fixed gradient colours and so do not follow backgroundColour.
    if (spec.kind == kRowHeader) {
        XDisplayGradient background;
        background.right = background.bottom = kDisplayFullExtent;
        background.topLeft = 0xFFFFFF;
        background.topRight = 0xF5EEDD;
        background.bottomLeft = 0xFFFFFF;
        background.bottomRight = 0xFFFAEE;
        display.AddGradient(background);
    } else {
        XDisplayFill background;
        background.right = background.bottom = kDisplayFullExtent;
        background.colour = backgroundColour;
        display.AddFill(background);
    }
    XDisplayRectangle selection;
    selection.left = 1;
    selection.right = selection.bottom = kDisplayFullExtent;
    selection.fillColour = selection.penColour = selectionColour;
    // The mask names the states in which an item shows; DrawRow gathers the row's current states
    // and hands them to the display list.
    selection.stateMask = kRowSelected;
    display.AddRectangle(selection);
    if (spec.icon.icon)
        display.AddIcon(spec.icon.icon, ScaleForDpi(spec.iconLeft), kDisplayCentre, 0, nullptr);

    XDisplayText label;
    label.x = row.labelLeft;
    label.y = kDisplayCentre;
    // Check and radio rows start with no label here; DrawRow fills it in from row->label at each
    // paint.
    label.text = checkOrRadio ? XStr() : spec.label;
    label.fontHeight = ScaleForDpi(spec.labelFontHeight ? spec.labelFontHeight : defaultLabelFontHeight);
    label.colour = spec.labelColour ? spec.labelColour : defaultTextColour;
    label.bold = spec.labelBold;
    label.italic = spec.labelItalic;
    label.underline = spec.labelUnderline;
    // Keeps a long label from running into the value: with the label at 10 and the text at 150 it
    // gets 140. Without a value the label is not limited.
    if (!spec.text.IsEmpty() && !checkOrRadio)
        label.maxWidth = row.textLeft - row.labelLeft;
    label.stateMask = kRowLabelShown;
    row.labelItem = display.AddText(label);

    if (spec.kind == kRowSection) {
        // The label's width is needed to know where the section's line begins, so it is measured
        // on a screen context borrowed for the purpose.
        HDC screen = GetDC(nullptr);
        XFont font;
        font.Create(screen, nullptr, ScaleForDpi(defaultLabelFontHeight), 0, spec.labelBold, false, false);
        int width = font.MeasureText(nullptr, spec.label, false);
        font.Create(nullptr, nullptr, 1, 0, false, false, false); // deselects before the context goes
        ReleaseDC(nullptr, screen);
        XDisplayGradient line;
        // A label at 8 that is 60 wide puts the start of the line at 72, leaving a gap of 4.
        line.left = row.labelLeft + width + 4;
        line.right = kDisplayFullExtent | kDisplayNegative | 4;
        line.top = kDisplayHalfExtent;
        line.bottom = kDisplayHalfExtent | 1;
        line.topLeft = line.bottomLeft = 0x808080;
        line.topRight = line.bottomRight = 0xFFFFFF;
        display.AddGradient(line);
    }

    XDisplayText text;
    text.x = row.textLeft;
    text.y = kDisplayCentre;
    // The text of a check or radio row is its state number and is kept out of sight.
    text.text = checkOrRadio ? XStr() : spec.text;
    text.fontHeight = ScaleForDpi(textFontHeight);
    if (spec.kind == kRowLink) {
        text.underline = 1;
        text.colour = kLinkColour;
    } else {
        text.colour = spec.textColour ? spec.textColour : defaultTextColour;
    }
    text.stateMask = kRowTextShown;
    row.textItem = display.AddText(text);

    if (!spec.buttonText.IsEmpty()) {
        XDisplayText caption;
        // With a fixed field width the caption ends where the field does: text at 150 and width
        // 200 give 350, less the caption's own size. Otherwise it ends a scaled 4 before the row's
        // right edge.
        caption.x = row.editorWidth ? (row.textLeft + row.editorWidth) | kDisplayLessSize
                                    : kDisplayFullExtent | kDisplayLessSize | kDisplayNegative | ::ScaleForDpi(4);
        caption.y = kDisplayCentre;
        caption.text = ButtonCaption(spec.buttonText);
        caption.fontHeight = ScaleForDpi(textFontHeight);
        caption.colour = kButtonCaption;
        // The caption is added twice, once per state. The first shows on enabled rows that are not
        // selected, since a selected row has the real button in that place; the second is the grey
        // one for disabled rows.
        caption.stateMask = kRowEnabled | kRowNotSelected;
        display.AddText(caption);
        caption.colour = kDisabledText;
        caption.stateMask = kRowDisabled;
        display.AddText(caption);
    }

    if (checkOrRadio) {
        // Check icons occupy slots 0 to 3 and radio icons slots 4 to 7. Empty slots add nothing,
        // and the masks of the first two depend on whether the third and fourth are present.
        HICON* icons = stateIcons + (spec.kind == kRowRadio ? 4 : 0);
        if (icons[0])
            display.AddIcon(nullptr, row.checkLeft, kDisplayCentre, icons[2] ? 33 : 32, icons[0]);
        if (icons[1])
            display.AddIcon(nullptr, row.checkLeft, kDisplayCentre, icons[3] ? 17 : 16, icons[1]);
        if (icons[2])
            display.AddIcon(nullptr, row.checkLeft, kDisplayCentre, 34, icons[2]);
        if (icons[3])
            display.AddIcon(nullptr, row.checkLeft, kDisplayCentre, 18, icons[3]);
    }

    XDisplayFrame focus;
    focus.left = 3;
    focus.top = 2;
    focus.right = focus.bottom = kDisplayFullExtent | kDisplayNegative | 2;
    focus.focus = 1;
    focus.stateMask = kRowFocused;
    display.AddFrame(focus);

    rows.push_back(std::move(record));
    XStr item = spec.label;
    // The separator appears only between two non-empty parts: "Name" and "Anna" give "Name: Anna".
    if (!spec.label.IsEmpty() && !spec.text.IsEmpty())
        item.Append(u": ");
    item += spec.text;
    // Index -1 appends at the end, which gives the item the same index as the row just pushed.
    if (listBox)
        SendMessage(listBox, LB_INSERTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(item.GetText()));
}

int XValueList::GetCurSel() const
{
    if (!listBox)
        return -1;
    auto selection = static_cast<int>(SendMessage(listBox, LB_GETCURSEL, 0, 0));
    // The list box index is also checked against the rows, so a result other than -1 can be looked
    // up without a further test.
    if (selection == -1 || selection >= GetRowCount())
        return -1;
    return selection;
}

// Takes -1 to clear the selection. Any other index out of range returns before the open edit is
// touched, so a key handler may ask for the row after the last one and nothing happens.
void XValueList::SetCurSel(int index)
{
    if (index < -1 || index >= GetRowCount())
        return;
    editor.End(false);
    SendMessage(listBox, LB_SETCURSEL, static_cast<WPARAM>(static_cast<intptr_t>(index)), 0);
    PlaceEditor();
    // LB_SETCURSEL sends no LBN_SELCHANGE, so the callback is called by hand, after the old edit
    // has been saved and the new one opened.
    OnSelectionChanged();
}

// Makes the inline editor follow the list box's selection. Open closes the former edit itself, so
// End is needed only when nothing is selected.
void XValueList::PlaceEditor()
{
    int selection = GetCurSel();
    if (selection == -1)
        editor.End(false);
    else
        editor.Open(selection, listBox, ScaleForDpi(defaultTextLeft), this);
    InvalidateRect(listBox, nullptr, false);
    InvalidateRect(editor.editor, nullptr, false);
    InvalidateRect(editor.button, nullptr, false);
}

void XValueList::Invalidate(bool erase)
{
    InvalidateRect(listBox, nullptr, erase);
    InvalidateRect(editor.editor, nullptr, false);
    InvalidateRect(editor.button, nullptr, false);
}

// Rows of other kinds, and an index out of range, count as unchecked.
bool XValueList::IsRowChecked(int index) const
{
    const XValueListRow* row = GetRow(index);
    if (!row)
        return false;
    if (row->kind == kRowCheck)
        return RowNumber(row->text) != 0;
    if (row->kind == kRowRadio)
        return RowNumber(row->text) < 0;
    return false;
}

// Changes the stored state and repaints but does not run changeAction; ClickRow and the Space key
// do that themselves afterwards.
void XValueList::SetRowChecked(bool checked, int index)
{
    XValueListRow* row = GetRow(index);
    if (!row)
        return;
    if (row->kind == kRowCheck) {
        row->text = checked ? XStr(u"1") : XStr();
    } else if (row->kind == kRowRadio) {
        int number = RowNumber(row->text);
        if (checked) {
            int group = std::abs(number);
            // Releases the chosen row of the same group first. With rows "2" and "-2", checking
            // the first turns the second into "2" and then the first into "-2".
            for (auto& other : rows)
                if (other->kind == kRowRadio && RowNumber(other->text) == -group)
                    other->text = XStr(static_cast<int32_t>(group));
            // The text is read again because the loop may just have changed this very row. If it
            // was already chosen as "-2", the loop made it "2" and this line restores "-2";
            // negating the earlier number would uncheck it.
            row->text = XStr(static_cast<int32_t>(-RowNumber(row->text)));
        } else if (number < 0) {
            row->text = XStr(static_cast<int32_t>(-number));
        }
    }
    InvalidateRect(listBox, nullptr, false);
    InvalidateRect(editor.editor, nullptr, false);
    InvalidateRect(editor.button, nullptr, false);
}

// Replaces the contents of out with the selected indices, which come straight from the list box
// and are not compared with the rows.
void XValueList::GetSelectedRows(std::vector<int>& out) const
{
    out.clear();
    if (!listBox)
        return;
    if (GetWindowLongPtr(listBox, GWL_STYLE) & LBS_MULTIPLESEL) {
        std::vector<int> buffer(kMaxSelectedRows);
        auto n = static_cast<int>(SendMessage(listBox, LB_GETSELITEMS, kMaxSelectedRows, reinterpret_cast<LPARAM>(buffer.data())));
        // The list box answers -1 on failure, which the clamp turns into an empty result.
        for (int i = 0; i < std::clamp(n, 0, kMaxSelectedRows); ++i)
            out.push_back(buffer[static_cast<size_t>(i)]);
        return;
    }
    auto selection = static_cast<int>(SendMessage(listBox, LB_GETCURSEL, 0, 0));
    if (selection != -1)
        out.push_back(selection);
}

void XValueList::DrawRow(const DRAWITEMSTRUCT& item)
{
    HDC dc = item.hDC;
    const RECT& rect = item.rcItem;
    auto index = static_cast<int>(item.itemID);
    XValueListRow* row = GetRow(index);
    if (!row) {
        // An item without a row, such as index -1 in an empty list, gets only the background.
        // Deleting the stock NULL_BRUSH has no effect, so both kinds of brush can share the
        // cleanup.
        HBRUSH brush = backgroundColour == kDisplayNoColour ? static_cast<HBRUSH>(GetStockObject(NULL_BRUSH))
                                                            : CreateSolidBrush(backgroundColour);
        FillRect(dc, rect, brush);
        DeleteObject(brush);
        return;
    }
    // While the live editor lies over the row, its own text is left out of the state so that it
    // does not show around the control.
    bool editing = editor.editingRow == index && editor.editor;
    // One flag of each pair is added, and since every flag is its own bit the sum works as a
    // bitwise or.
    uint32_t state = ((item.itemState & ODS_FOCUS) ? kRowFocused : kRowNotFocused) +
                     ((item.itemState & ODS_SELECTED) ? kRowSelected : kRowNotSelected) +
                     (row->disabled ? kRowDisabled : kRowEnabled) + kRowLabelShown + (editing ? 0u : uint32_t(kRowTextShown));

    auto& texts = row->display.Texts();
    std::vector<COLORREF> colours;
    // The display list outlives this paint, so the grey is temporary: the colours are saved here
    // in item order and put back after rendering.
    if (row->disabled) {
        for (auto& text : texts) {
            colours.push_back(text->colour);
            text->colour = kDisabledText;
        }
    }
    // Fixed rows keep the strings AddRow gave them. The others are refreshed at each paint, so an
    // edited value appears without rebuilding the display list.
    if (row->kind != kRowFixed) {
        row->labelItem->text = row->label;
        if (row->kind == kRowCheck || row->kind == kRowRadio) {
            state += IsRowChecked(index) ? kRowChecked : kRowUnchecked;
        } else {
            XStr shown = row->text;
            // Only the first line of a longer text is shown. Positions count from 1: in "ab"
            // followed by a return and "cd", cr is 3, two characters are taken and "ab..."
            // appears. A leading return leaves just the dots.
            int cr = shown.FindChar(u'\r');
            if (cr > 0) {
                shown = cr > 1 ? shown.Mid(1, cr - 1) : XStr();
                shown.Append(u"...");
            }
            row->textItem->text = shown;
        }
        int width = rect.right - row->textItem->x;
        // Leaves room for the drawn caption plus a gap of 7. A row 400 wide with text at 150 has
        // 250, and a caption of 60 cuts that to 183. A selected row does not show the caption and
        // keeps the full width.
        if (!row->buttonText.IsEmpty() && !(item.itemState & ODS_SELECTED)) {
            XFont font;
            font.Create(nullptr, nullptr, ScaleForDpi(textFontHeight), 0, false, false, false);
            int w = font.MeasureText(dc, ButtonCaption(row->buttonText), false);
            width = (row->editorWidth ? row->editorWidth : width) - (w + 7);
        }
        row->textItem->maxWidth = width;
    }
    XDisplayList& display = row->display;
    // The state, margins and minimum size must be set before Measure, whose result becomes the
    // size used for rendering.
    display.stateMask = state;
    display.marginWidth = display.marginHeight = 0;
    display.minWidth = rect.right - rect.left;
    display.minHeight = rect.bottom - rect.top;
    SIZE size = display.Measure();
    display.width = size.cx;
    display.height = size.cy;
    display.dirty = 0;
    // Layers are painted from the lowest up, so the background comes before what lies on it.
    for (int32_t z = 0; z < display.nextZ; ++z)
        display.Render(dc, rect.left, rect.top, z);
    if (row->disabled)
        for (size_t i = 0; i < texts.size() && i < colours.size(); ++i)
            texts[i]->colour = colours[i];
}

// Applies a mouse press to a check or radio row: a check row toggles, a radio row can only become
// chosen. x counts from the left of the list box's client area.
void XValueList::ClickRow(int index, int x)
{
    XValueListRow* row = GetRow(index);
    if (!row || row->disabled || (row->kind != kRowCheck && row->kind != kRowRadio))
        return;
    RECT rect{};
    SendMessage(listBox, LB_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&rect));
    if (x >= rect.right - rect.left)
        return;
    bool counted = true;
    // On the current row, if it has no button, the whole width counts. Elsewhere the press must
    // hit the icon: with checkLeft 10 and an icon 16 wide, x from 10 to 26. A first click beside
    // the icon thus selects the row without changing it.
    if (!(index == GetCurSel() && row->buttonText.IsEmpty())) {
        HICON icon = stateIcons[row->kind == kRowRadio ? 4 : 0];
        counted = x >= row->checkLeft && x <= row->checkLeft + GetIconSize(icon).cx;
    }
    if (!counted)
        return;
    if (row->kind == kRowCheck)
        SetRowChecked(!IsRowChecked(index), index);
    else
        SetRowChecked(true, index);
    if (row->changeAction)
        row->changeAction(*this);
}

// Handles what the list box's parent receives. handled stays 0 for messages that are not claimed,
// so the parent can go on processing them.
LRESULT XValueList::OnParentMessage(HWND, uint32_t message, WPARAM wParam, LPARAM lParam, int32_t& handled)
{
    handled = 0;
    if (gParentMessageBusy && message != WM_DRAWITEM && message != WM_MEASUREITEM)
        return 0;
    // Measuring is let through without a list box, because it may be asked for while
    // CreateWindowEx has not yet returned the handle.
    if (!listBox && message != WM_MEASUREITEM)
        return 0;
    // A draw nested in another message finds the flag already true, so the old value is put back.
    // Resetting to false would lift the guard while the outer message is still running. The
    // destructor covers every return below.
    bool wasBusy = gParentMessageBusy;
    gParentMessageBusy = true;
    struct Restore {
        bool value;
        ~Restore() { gParentMessageBusy = value; }
    } restore{wasBusy};

    switch (message) {
    case WM_DRAWITEM: {
        auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
        if (!item || item->hwndItem != listBox)
            return 0;
        handled = 1;
        int width = item->rcItem.right - item->rcItem.left;
        int height = item->rcItem.bottom - item->rcItem.top;
        // The buffer is kept between rows and replaced only when it is too narrow or too low for
        // the current one.
        if (backBuffer.GetWidth() < width || backBuffer.GetHeight() < height)
            backBuffer.Recreate(item->hDC, width, height);
        if (!backBuffer.GetMemDC())
            return 1;
        DRAWITEMSTRUCT copy = *item;
        copy.hDC = backBuffer.GetMemDC();
        // The row is drawn at the buffer's origin and then copied in one step to its real place,
        // which avoids flicker.
        copy.rcItem = {0, 0, width, height};
        DrawRow(copy);
        backBuffer.Draw(item->hDC, item->rcItem.left, item->rcItem.top, width, height, SRCCOPY);
        return 1;
    }
    case WM_MEASUREITEM: {
        auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
        // Several lists may share a parent, and this message carries no window handle, so the id
        // decides whose item it is.
        if (!measure || measure->CtlType != ODT_LISTBOX || static_cast<int32_t>(measure->CtlID) != controlId)
            return 0;
        measure->itemHeight = static_cast<uint32_t>(defaultRowHeight);
        handled = 1;
        return 1;
    }
    case WM_COMMAND: {
        if (reinterpret_cast<HWND>(lParam) != listBox)
            return 0;
        // A double click on a link opens its target, and the activation callback then runs for any
        // kind of row. GetCurSel has already checked the index, so the row is not null.
        if (HIWORD(wParam) == LBN_DBLCLK) {
            int selection = GetCurSel();
            if (selection != -1) {
                XValueListRow* row = GetRow(selection);
                if (row->kind == kRowLink) {
                    (void)platform::OpenWithDesktop(row->text.ToUtf8());
                    MessageBeep(0);
                }
                OnRowActivated(selection);
            }
        } else if (HIWORD(wParam) == LBN_SELCHANGE) {
            // Placing the editor saves the previous row's edit, so it comes before the callback,
            // which may read the rows.
            PlaceEditor();
            OnSelectionChanged();
        }
        return 0;
    }
    // Tells the parent that a child was pressed. The row and column of the press are worked out
    // from the cursor position, since a selection notice would not say where in the row it fell.
    case WM_PARENTNOTIFY: {
        if (LOWORD(wParam) != WM_LBUTTONDOWN)
            return 0;
        POINT cursor{};
        GetCursorPos(cursor);
        HWND under = WindowFromPoint(cursor);
        if (under != listBox && !IsChild(listBox, under))
            return 0;
        POINT client = cursor;
        ScreenToClient(listBox, client);
        auto itemHeight = static_cast<int>(SendMessage(listBox, LB_GETITEMHEIGHT, 0, 0));
        if (itemHeight == 0)
            itemHeight = defaultRowHeight;
        // A height of 0 would divide by zero below, and the clamp needs at least one row for its
        // limits to be in order.
        if (itemHeight <= 0 || rows.empty())
            return 0;
        // With rows 20 high, a press at y 45 while row 3 is at the top gives 2 + 3, so row 5.
        int row = client.y / itemHeight + static_cast<int>(SendMessage(listBox, LB_GETTOPINDEX, 0, 0));
        ClickRow(std::clamp(row, 0, GetRowCount() - 1), client.x);
        return 0;
    }
    default:
        return 0;
    }
}

LRESULT XValueList::OnMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam, int32_t& handled)
{
    handled = 0;
    // Only the keys and commands look at the selection: asking the list box
    // for it sends a message through this very hook.
    int selection = -1;
    XValueListRow* row = nullptr;
    if (message == WM_KEYDOWN || message == WM_KEYUP || message == WM_COMMAND) {
        selection = GetCurSel();
        row = GetRow(selection);
    }
    switch (message) {
    case WM_SETFOCUS: {
        auto losing = reinterpret_cast<HWND>(wParam);
        // Focus coming back from the list's own editor or button must not open the editor again,
        // or closing an edit with Enter would reopen it at once. A window already destroyed fails
        // IsWindow and is ignored too.
        if (IsWindow(losing) && !IsChild(listBox, losing))
            PlaceEditor();
        return 0;
    }
    case WM_ERASEBKGND: {
        RECT client{};
        GetClientRect(window, client);
        HBRUSH brush = backgroundColour == kDisplayNoColour ? static_cast<HBRUSH>(GetStockObject(NULL_BRUSH))
                                                            : CreateSolidBrush(backgroundColour);
        FillRect(reinterpret_cast<HDC>(wParam), client, brush);
        DeleteObject(brush);
        handled = 1;
        return 1;
    }
    case WM_KEYDOWN:
        switch (wParam) {
        case VK_TAB:
            PostMessage(parent, WM_KEYDOWN, wParam, lParam);
            return 0;
        case VK_SPACE:
            handled = 1;
            if (row && !row->disabled) {
                if (row->kind == kRowCheck) {
                    // The current row's new state goes to the whole selection, so a mixed
                    // selection ends up uniform. Only the current row's changeAction runs.
                    bool checked = !IsRowChecked(selection);
                    std::vector<int> selected;
                    GetSelectedRows(selected);
                    for (int index : selected)
                        SetRowChecked(checked, index);
                    if (row->changeAction)
                        row->changeAction(*this);
                } else if (row->kind == kRowRadio) {
                    SetRowChecked(true, selection);
                    if (row->changeAction)
                        row->changeAction(*this);
                }
            }
            return 0;
        case VK_DOWN:
        case VK_UP:
            SetCurSel(selection + (wParam == VK_DOWN ? 1 : -1));
            handled = 1;
            return 0;
        // The list box must not move the selection itself; Page Up, Page Down, Home and End act on
        // key release, below.
        case VK_SHIFT:
        case VK_CONTROL:
        case VK_PRIOR:
        case VK_NEXT:
        case VK_END:
        case VK_HOME:
        case VK_LEFT:
        case VK_RIGHT:
            handled = 1;
            return 0;
        default:
            return 0;
        }
    case WM_KEYUP: {
        if (wParam == VK_TAB) {
            PostMessage(parent, WM_KEYUP, wParam, lParam);
            return 0;
        }
        RECT client{};
        GetClientRect(window, client);
        // A view 200 high with rows of 18 makes a page of 11. The page is at least 1, also when
        // the row height is 0.
        int page = defaultRowHeight ? std::max(1, (client.bottom - client.top) / defaultRowHeight) : 1;
        int count = GetRowCount();
        switch (wParam) {
        case VK_PRIOR:
            // From row 3 with a page of 11 this gives 0 rather than -8, since -1 and below do not
            // mean a row.
            SetCurSel(std::max(0, selection - page));
            break;
        case VK_NEXT:
            SetCurSel(std::min(count - 1, selection + page));
            break;
        case VK_END:
            SetCurSel(count - 1);
            break;
        case VK_HOME:
            if (count > 0)
                SetCurSel(0);
            break;
        default:
            return 0;
        }
        handled = 1;
        return 0;
    }
    case WM_COMMAND: {
        auto from = reinterpret_cast<HWND>(lParam);
        if (!row || !from)
            return 0;
        if (from == editor.button && row->buttonAction) {
            // The action should see what the user has typed so far, so the field is saved to the
            // row first.
            editor.ReadBack();
            // A copy is called because the action may clear the rows, which would destroy the
            // stored function while it runs.
            XValueListAction action = row->buttonAction;
            action(*this);
        } else if (from == editor.editor && (HIWORD(wParam) == EN_CHANGE || HIWORD(wParam) == CBN_SELCHANGE) &&
                   row->changeAction) {
            editor.ReadBack();
            XValueListAction action = row->changeAction;
            action(*this);
        }
        return 0;
    }
    case WM_VSCROLL:
    case WM_MOUSEWHEEL:
        // Only repaints; handled stays 0, so the list box still does the scrolling.
        Invalidate(false);
        return 0;
    case WM_RBUTTONDOWN:
        // Passed on as a left press, so the row under the pointer is selected by the time the
        // context menu opens on release.
        PostMessage(listBox, WM_LBUTTONDOWN, wParam, lParam);
        return 0;
    case WM_RBUTTONUP: {
        // The menu position is in screen coordinates, as GetCursorPos gives them.
        POINT cursor{};
        GetCursorPos(cursor);
        OnContextMenu(cursor.x, cursor.y);
        return 0;
    }
    default:
        return 0;
    }
}

void XValueList::OnSelectionChanged()
{
    if (selectionChanged)
        selectionChanged();
}

void XValueList::OnTextChanged(int row)
{
    if (textChanged)
        textChanged(row);
}

void XValueList::OnContextMenu(int x, int y)
{
    if (contextMenu)
        contextMenu(x, y);
}

void XValueList::OnRowActivated(int row)
{
    if (rowActivated)
        rowActivated(row);
}

void XValueList::Destroy()
{
    // Saves the open edit while its row and the list box still exist.
    editor.End(false);
    if (listBox) {
        HWND box = listBox;
        // The hook and the member are cleared before the window goes, so messages sent during its
        // destruction find no list box and are ignored.
        Attach(nullptr);
        listBox = nullptr;
        DestroyWindow(box);
    }
    rows.clear();
    backBuffer.Recreate(nullptr, 0, 0);
    // The list owns its state icons. Clearing each slot lets Destroy run a second time, as it does
    // when the destructor follows an explicit call.
    for (HICON& icon : stateIcons) {
        if (icon)
            DestroyIcon(icon);
        icon = nullptr;
    }
}

// ---------------------------------------------------------------------------

XValueList::clValueControl::~clValueControl() { Attach(nullptr); }

// Needs list to be set, which Open does before calling it, and gives 0 without a row. The scaled
// 20 is the padding around the text.
int XValueList::clValueControl::MeasureButtonText(int index)
{
    XValueListRow* row = list ? list->GetRow(index) : nullptr;
    if (!row)
        return 0;
    HDC screen = GetDC(nullptr);
    int width = list->listFont.MeasureText(screen, row->buttonText, false);
    ReleaseDC(nullptr, screen);
    return width + ::ScaleForDpi(20);
}

// Builds the live controls over a row: a field for text and choice rows, plus a button if the row
// has button text. A disabled row gets neither. Without a field the focus goes to the list box, so
// its keys keep working.
void XValueList::clValueControl::Open(int index, HWND box, int defaultTextLeft, XValueList* owner)
{
    // End clears list and listBox, so it has to run before they are set for the new row.
    End(false);
    XValueListRow* row = owner ? owner->GetRow(index) : nullptr;
    if (!row)
        return;
    list = owner;
    listBox = box;
    RECT rect{};
    SendMessage(box, LB_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&rect));
    HDC screen = GetDC(nullptr);
    // "Aj" has both a tall letter and a descender, so the field is high enough for ordinary text.
    int h = list->listFont.MeasureHeight(screen, XStr(u"Aj"), false) + ::ScaleForDpi(8);
    ReleaseDC(nullptr, screen);
    // Centres the field on the row: from 40 to 60 with a height of 24 it starts at 40 + 10 - 12 =
    // 38.
    int y = rect.top + (rect.bottom - rect.top) / 2 - h / 2;
    int rectWidth = rect.right - rect.left;
    HWND attachTo = nullptr;

    if (!row->disabled) {
        int x0 = row->textLeft ? row->textLeft : defaultTextLeft;
        // Without a fixed width the field runs almost to the row's end: 400 wide with text at 150
        // gives 254, and starting at 145 it stops at 399.
        int w = row->editorWidth ? row->editorWidth : rectWidth - x0 + 4;
        bool editable = row->kind == kRowTextEntry || row->kind == kRowEditableChoice || row->kind == kRowFixedChoice;
        // Takes the button's width and a small gap off the field so that the two do not overlap.
        if (editable && !row->buttonText.IsEmpty())
            w -= MeasureButtonText(index) + ::ScaleForDpi(3);
        if (row->kind == kRowTextEntry) {
            uint32_t style = 0x50010080;
            int height = h;
            // Two or more lines make a taller field: 3 lines at a height of 24 give 72.
            if (row->lineCount >= 2) {
                style |= 0x201044;
                height = row->lineCount * h;
            }
            editor = CreateWindowEx(WS_EX_CLIENTEDGE, u"EDIT", u"", style, x0 - 5, y, w, height, box, 0, nullptr);
            if (editor) {
                SetWindowText(editor, row->text.View());
                SendMessage(editor, EM_SETSEL, 0, -1);
            }
            attachTo = editor;
        } else if (row->kind == kRowEditableChoice) {
            editor = CreateWindowEx(0, u"COMBOBOX", u"", 0x50210042, x0 - 5, y, w, ::ScaleForDpi(200), box, 0, nullptr);
            if (editor) {
                for (int64_t i = 0; i < row->choices.GetCount(); ++i)
                    SendMessage(editor, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row->choices.At(i).GetText()));
                SetWindowText(editor, row->text.View());
                // The typing goes to the edit control inside the combo box, so the hook must sit
                // on that child to see the keys.
                attachTo = GetWindow(editor, GW_CHILD);
            }
        } else if (row->kind == kRowFixedChoice) {
            editor = CreateWindowEx(0, u"COMBOBOX", u"", 0x50210003, x0 - 5, y, w, ::ScaleForDpi(200), box, 0, nullptr);
            if (editor) {
                // If the stored text matches no choice, the first one is preselected, and ReadBack
                // will then store it. Among equal choices the last one wins.
                int chosen = 0;
                for (int64_t i = 0; i < row->choices.GetCount(); ++i) {
                    SendMessage(editor, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row->choices.At(i).GetText()));
                    if (row->choices.At(i).View() == row->text.View())
                        chosen = static_cast<int>(i);
                }
                SendMessage(editor, CB_SETCURSEL, static_cast<WPARAM>(chosen), 0);
            }
            attachTo = editor;
        }
    }
    if (editor) {
        RECT placed{};
        // A combo box sets its own closed height, so the real size is read back and the control is
        // centred again.
        GetWindowRect(editor, placed);
        int height = placed.bottom - placed.top;
        POINT topLeft{placed.left, placed.top};
        ScreenToClient(box, topLeft);
        SetWindowPos(editor, nullptr, topLeft.x, rect.top + (rect.bottom - rect.top) / 2 - height / 2, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        editingRow = index;
        SendMessage(editor, EM_SETSEL, 0, -1);
        // The hook is in place before the field gets the focus, so it sees the first key.
        Attach(attachTo);
        SetFocus(editor);
    }
    if (!row->disabled && !row->buttonText.IsEmpty()) {
        int bw = MeasureButtonText(index);
        // The button ends where the full field width would: text at 150, width 200 and a button of
        // 60 put it at 290. Otherwise it sits a scaled 3 from the row's right edge.
        int left = row->editorWidth ? row->textLeft + row->editorWidth + rect.left - bw
                                    : rectWidth - bw - ::ScaleForDpi(3);
        button = CreateWindowEx(0, u"BUTTON", row->buttonText.View(), WS_CHILD | WS_VISIBLE, left, y, bw, h, box, 0,
                                nullptr);
        if (button)
            SendMessage(button, WM_SETFONT, reinterpret_cast<WPARAM>(list->listFont.GetHandle()), 1);
    }
    if (!editor)
        SetFocus(box);
}

// Saves and closes the field and, unless keepButton is set, the button. Calling it with nothing
// open is harmless, and several callers do so.
void XValueList::clValueControl::End(bool keepButton)
{
    if (editingRow >= 0 && editor) {
        // Has to come first: ReadBack needs list, editingRow and editor, which are cleared next.
        ReadBack();
        HWND old = editor;
        // The members are cleared before DestroyWindow, so a call back into End during the
        // destruction finds nothing left to close.
        editor = nullptr;
        editingRow = -1;
        Attach(nullptr);
        DestroyWindow(old);
    }
    if (button && !keepButton) {
        HWND old = button;
        button = nullptr;
        DestroyWindow(old);
    }
    Attach(nullptr);
    list = nullptr;
    listBox = nullptr;
}

// Copies the field's value into its row. It does nothing once End has cleared list, as when a
// button kept after Enter is pressed.
void XValueList::clValueControl::ReadBack()
{
    XValueListRow* row = list ? list->GetRow(editingRow) : nullptr;
    if (!row || !editor)
        return;
    if (row->kind == kRowTextEntry || row->kind == kRowEditableChoice) {
        int length = GetWindowTextLength(editor);
        // The spare characters hold the terminator, and the zero fill ends the string even if
        // nothing is written.
        std::u16string buffer(static_cast<size_t>(length) + 10, u'\0');
        SendMessage(editor, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()));
        row->text = XStr(buffer.c_str());
    } else if (row->kind == kRowFixedChoice) {
        auto chosen = static_cast<int>(SendMessage(editor, CB_GETCURSEL, 0, 0));
        // With no choice selected the row keeps its old text.
        if (chosen != -1)
            row->text = GetComboItemText(editor, chosen);
    }
}

LRESULT XValueList::clValueControl::OnMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam,
                                              int32_t& handled)
{
    handled = 0;
    if (!list)
        return 0;
    // Copied first because SetCurSel and End clear the members, while the code below still needs
    // the list box afterwards.
    XValueList* owner = list;
    HWND box = listBox;
    int selection = owner->GetCurSel();
    XValueListRow* row = owner->GetRow(selection);
    switch (message) {
    case WM_GETDLGCODE:
        // Asks for every key, so that dialog handling does not take Tab, Enter or the arrows
        // before this hook sees them.
        handled = 1;
        return DLGC_WANTALLKEYS;
    case WM_KILLFOCUS:
        if (row && row->kind == kRowEditableChoice) {
            uint32_t start = 0;
            uint32_t end = 0;
            SendMessage(window, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
            // Drops a selected tail, which is what completion leaves: with "Ber" typed and "lin"
            // selected, "Ber" remains. A selection from 0, such as the whole text just after
            // opening, is kept.
            if (start > 0)
                SendMessage(window, EM_REPLACESEL, 1, reinterpret_cast<LPARAM>(u""));
        }
        return 0;
    case WM_KEYDOWN:
        if (wParam == VK_TAB) {
            PostMessage(box, WM_KEYDOWN, wParam, lParam);
            handled = 1;
            return 0;
        }
        if (wParam != VK_UP && wParam != VK_DOWN)
            return 0;
        // In a field without a line count the arrows move straight to the next or previous row.
        // SetCurSel destroys this field, so nothing of it may be used afterwards.
        if (!row || row->lineCount == 0) {
            owner->SetCurSel(selection + (wParam == VK_DOWN ? 1 : -1));
            handled = 1;
            return 0;
        }
        {
            uint32_t start = 0;
            uint32_t end = 0;
            SendMessage(window, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
            // With text selected the arrow key belongs to the field.
            if (start != end)
                return 0;
            auto line = static_cast<int>(SendMessage(window, EM_LINEFROMCHAR, static_cast<WPARAM>(-1), 0));
            auto lines = static_cast<int>(SendMessage(window, EM_GETLINECOUNT, 0, 0));
            if (wParam == VK_UP && line == 0) {
                owner->SetCurSel(selection - 1);
                handled = 1;
            } else if (wParam == VK_DOWN && lines == line + 1) {
                owner->SetCurSel(selection + 1);
                handled = 1;
            }
        }
        return 0;
    case WM_KEYUP:
        // Enter ends the edit but keeps the button. Fields with a line count keep the key for
        // themselves.
        if (wParam == VK_RETURN && !(row && row->lineCount != 0)) {
            End(true);
            SetFocus(box);
            handled = 1;
            return 0;
        }
        if (wParam == VK_TAB) {
            PostMessage(box, WM_KEYUP, wParam, lParam);
            handled = 1;
            return 0;
        }
        // Only keys that add text trigger completion. If Backspace did, the tail just deleted
        // would come straight back.
        if (row && row->kind == kRowEditableChoice &&
            ((wParam >= 'A' && wParam <= 'Z') || (wParam >= '0' && wParam <= '9') || wParam == VK_SPACE) && editor)
            ComboAutoComplete(XStr(GetWindowText(editor)), editor);
        return 0;
    case WM_CHAR:
        // Tab has already been passed on as a key, so its character must not end up in the field.
        if (wParam == u'\t')
            handled = 1;
        return 0;
    case WM_MOUSEWHEEL:
        // The list should scroll even when the pointer is over the field.
        PostMessage(box, message, wParam, lParam);
        handled = 1;
        return 0;
    default:
        return 0;
    }
}

// Returns an empty string if the combo box does not know the index; the buffer has room for the
// terminator.
XStr GetComboItemText(HWND combo, int index)
{
    auto length = static_cast<int>(SendMessage(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0));
    if (length == -1)
        return XStr();
    std::u16string buffer(static_cast<size_t>(length) + 2, u'\0');
    SendMessage(combo, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer.data()));
    return XStr(buffer.c_str());
}

// Completes the typed text from the first entry that starts with it and selects the added part, so
// the next key replaces it.
void ComboAutoComplete(const XStr& typed, HWND combo)
{
    if (typed.IsEmpty())
        return;
    auto count = static_cast<int>(SendMessage(combo, CB_GETCOUNT, 0, 0));
    if (count == -1)
        count = 0;
    int length = typed.GetLength();
    for (int i = 0; i < count; ++i) {
        XStr entry = GetComboItemText(combo, i);
        int n = std::min(length, entry.GetLength());
        // An entry shorter than the typed text cannot complete it; otherwise just the typed length
        // is compared.
        if (n < length || CompareText(entry.GetText(), typed.GetText(), n, true) != 0)
            continue;
        XStr completed = typed;
        // For "Ber" and "Berlin" this appends "lin". What the user typed stays as it is, and the
        // selection then runs from 3 to the end.
        completed.Append(entry.View().substr(static_cast<size_t>(length)));
        SetWindowText(combo, completed.View());
        SendMessage(combo, CB_SETEDITSEL, 0, MAKELPARAM(length, -1));
        return;
    }
}
