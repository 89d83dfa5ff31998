// The standard child controls: an owner-drawn list box, a single- or
// multi-line edit box, a combo box (with an edit field, or a fixed list) and
// a push button. Each keeps its state with its window and tells its parent
// about changes through WM_COMMAND notifications.
#include "foundation/gui/XGui.h"
#include "foundation/gui/internal/GuiInternal.h"

#include <algorithm>

namespace gui {
namespace internal {
namespace {

// COLORREF is 0x00BBGGRR, so this is red 0x00, green 0x78, blue 0xD7: a blue.
constexpr COLORREF kHighlight = 0xD77800;
constexpr COLORREF kHighlightText = 0xFFFFFF;
constexpr COLORREF kFace = 0xE1E1E1;
constexpr COLORREF kFrame = 0xADADAD;

// Null before WM_CREATE has stored a state, or when the state is of another type. The procedures
// fetch it again after calls that can run other windows' handlers, because the window and its
// state may be gone by then.
template <typename T>
T* State(HWND window)
{
    return dynamic_cast<T*>(GetControlState(window));
}

// Sends synchronously: the parent's handler runs before this returns and may change or destroy the
// control. Callers therefore do not touch their state after it. The low word of wParam carries the
// control id, the high word the code.
void Notify(HWND window, uint32_t code)
{
    HWND parent = GetParent(window);
    if (parent)
        SendMessage(parent, WM_COMMAND, MAKEWPARAM(static_cast<uint32_t>(GetWindowLongPtr(window, GWL_ID)), code),
                    reinterpret_cast<LPARAM>(window));
}

void Fill(HDC dc, const RECT& rect, COLORREF colour)
{
    HBRUSH brush = CreateSolidBrush(colour);
    FillRect(dc, rect, brush);
    DeleteObject(brush);
}

void Frame(HDC dc, const RECT& rect, COLORREF colour)
{
    HBRUSH brush = CreateSolidBrush(colour);
    FrameRect(dc, rect, brush);
    DeleteObject(brush);
}

// Measures a sample with a tall letter and a descender, so the line height does not depend on the
// text and empty lines have one too.
int TextHeight(HDC dc)
{
    SIZE size{};
    GetTextExtentPoint32(dc, u"Ay", size);
    return size.cy;
}

// Truncates: 22 at 120 DPI is 2640 / 96 = 27.
int Scaled(int length) { return length * GetScreenDpi() / 96; }

// ---------------------------------------------------------------------------
// List box

struct ListBoxState : ControlState {
    std::vector<std::u16string> items;
    // -1 for no selection, else a valid index into items.
    int selection = -1;
    // Index of the item drawn at the upper edge of the client area.
    int top = 0;
    int itemHeight = 16;
    bool focused = false;
};

int VisibleRows(HWND window, const ListBoxState& s)
{
    RECT client{};
    GetClientRect(window, client);
    // Counts whole rows: a height of 100 with items of 16 gives 6. The inner max prevents a
    // division by zero if the parent set the height to 0; the outer one lets paging move by at
    // least one row.
    return std::max(1, (client.bottom - client.top) / std::max(1, s.itemHeight));
}

// Scrolls no further than needed. With 5 rows and top 0, selection 7 gives top = 7 - 5 + 1 = 3,
// which shows items 3 to 7.
void EnsureVisible(HWND window, ListBoxState& s)
{
    if (s.selection < 0)
        return;
    int rows = VisibleRows(window, s);
    if (s.selection < s.top)
        s.top = s.selection;
    else if (s.selection >= s.top + rows)
        s.top = s.selection - rows + 1;
}

// The common path for mouse and keyboard. Callers may pass an index outside the list, such as
// selection - 1 at the first item, since it is clamped here.
void SelectByUser(HWND window, ListBoxState& s, int index)
{
    int count = static_cast<int>(s.items.size());
    if (count == 0)
        return;
    index = std::clamp(index, 0, count - 1);
    // No change means no notification, so pressing Down on the last item stays silent.
    if (index == s.selection)
        return;
    s.selection = index;
    EnsureVisible(window, s);
    InvalidateRect(window, nullptr, true);
    if (GetWindowLongPtr(window, GWL_STYLE) & LBS_NOTIFY)
        Notify(window, LBN_SELCHANGE);
}

// ---------------------------------------------------------------------------
// Edit box

struct EditState : ControlState {
    std::u16string text;
    // May be greater than end, so code that needs the range orders the two first. Equal values
    // mean a bare caret.
    int start = 0; // selection anchor
    int end = 0;   // caret
    bool multiline = false;
    bool focused = false;
};

int LineOf(const std::u16string& text, int position)
{
    return static_cast<int>(std::count(text.begin(), text.begin() + std::clamp<int>(position, 0, static_cast<int>(text.size())), u'\n'));
}

int LineStart(const std::u16string& text, int line)
{
    int at = 0;
    for (int l = 0; l < line; ++l) {
        size_t next = text.find(u'\n', static_cast<size_t>(at));
        if (next == std::u16string::npos)
            return static_cast<int>(text.size());
        at = static_cast<int>(next) + 1;
    }
    return at;
}

// Takes whichever comes first: carriage return, line feed or end of text. npos is the largest
// size_t, so a character that is not found loses the comparison. For "ab\r\ncd" from 0 the result
// is 2, without the line break.
int LineEnd(const std::u16string& text, int start)
{
    size_t next = text.find(u'\r', static_cast<size_t>(start));
    size_t feed = text.find(u'\n', static_cast<size_t>(start));
    return static_cast<int>(std::min({next, feed, text.size()}));
}

// Typing, deleting and EM_REPLACESEL meet here. Without a selection a equals b and the text is
// inserted; an empty replacement deletes. The caret ends up behind the new text.
void ReplaceSelection(HWND window, EditState& s, std::u16string_view with)
{
    int a = std::min(s.start, s.end);
    int b = std::max(s.start, s.end);
    s.text.replace(static_cast<size_t>(a), static_cast<size_t>(b - a), with);
    s.start = s.end = a + static_cast<int>(with.size());
    InvalidateRect(window, nullptr, true);
    Notify(window, EN_CHANGE);
}

void PaintEdit(HWND window, EditState& s)
{
    HDC dc = GetDC(window);
    RECT client{};
    GetClientRect(window, client);
    Fill(dc, client, 0xFFFFFF);
    int lineHeight = TextHeight(dc);
    // One more than the line feeds, so a text ending in a line break has an empty last line where
    // the caret can stand.
    int lines = LineOf(s.text, static_cast<int>(s.text.size())) + 1;
    int a = std::min(s.start, s.end);
    int b = std::max(s.start, s.end);
    int y = s.multiline ? 1 : (client.bottom - lineHeight) / 2;
    SetBkMode(dc, TRANSPARENT);
    for (int line = 0; line < lines; ++line, y += lineHeight) {
        int from = LineStart(s.text, line);
        int to = LineEnd(s.text, from);
        std::u16string_view text(s.text.data() + from, static_cast<size_t>(to - from));
        // Clamping both ends into the line leaves the part of the selection that lies on it, or an
        // empty range. For a line from 4 to 6 and a selection from 1 to 5, selFrom is 0 and selTo
        // is 1.
        int selFrom = std::clamp(a, from, to) - from;
        int selTo = std::clamp(b, from, to) - from;
        SIZE before{}, inside{};
        GetTextExtentPoint32(dc, text.substr(0, static_cast<size_t>(selFrom)), before);
        GetTextExtentPoint32(dc, text.substr(static_cast<size_t>(selFrom), static_cast<size_t>(selTo - selFrom)), inside);
        SetTextColor(dc, 0);
        TabbedTextOut(dc, 2, y, text);
        if (selTo > selFrom) {
            // The highlight covers text that is already drawn, so that part has to be drawn again
            // on top in the highlight colour.
            Fill(dc, {2 + before.cx, y, 2 + before.cx + inside.cx, y + lineHeight}, kHighlight);
            SetTextColor(dc, kHighlightText);
            TabbedTextOut(dc, 2 + before.cx, y, text.substr(static_cast<size_t>(selFrom), static_cast<size_t>(selTo - selFrom)));
        }
        // The caret is a bar one pixel wide, shown with the focus and without a selection.
        if (s.focused && a == b && s.end >= from && s.end <= to) {
            SIZE caret{};
            GetTextExtentPoint32(dc, text.substr(0, static_cast<size_t>(s.end - from)), caret);
            Fill(dc, {2 + caret.cx, y, 3 + caret.cx, y + lineHeight}, 0);
        }
    }
    ReleaseDC(window, dc);
}

// ---------------------------------------------------------------------------
// Combo box

struct ComboState : ControlState {
    std::vector<std::u16string> entries;
    int selection = -1;
    bool fixedList = false;
    // Null for a fixed list, and also until CreateWindowEx has returned during WM_CREATE.
    HWND edit = nullptr;
};

int ArrowWidth() { return Scaled(17); }

// Without an edit field the text argument is not stored: painting takes the text from the selected
// entry, so the selection must be set before this call.
void SetComboText(HWND window, ComboState& s, std::u16string_view text)
{
    if (s.edit)
        SetWindowText(s.edit, text);
    InvalidateRect(window, nullptr, true);
}

// ---------------------------------------------------------------------------
// Button

struct ButtonState : ControlState {
    // True between a press and its release; a release without it is ignored.
    bool pressed = false;
    bool focused = false;
};

} // namespace

// The list keeps strings, selection and scroll position, but leaves the height and the drawing of
// its items to the parent through WM_MEASUREITEM and WM_DRAWITEM.
LRESULT ListBoxProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam)
{
    auto* s = State<ListBoxState>(window);
    if (message == WM_CREATE) {
        SetControlState(window, std::make_unique<ListBoxState>());
        s = State<ListBoxState>(window);
        MEASUREITEMSTRUCT measure;
        measure.CtlType = ODT_LISTBOX;
        measure.CtlID = static_cast<uint32_t>(GetWindowLongPtr(window, GWL_ID));
        measure.itemHeight = static_cast<uint32_t>(Scaled(16));
        // The parent may overwrite itemHeight. If it does not, the default set above remains, for
        // example 24 at 144 DPI.
        SendMessage(GetParent(window), WM_MEASUREITEM, measure.CtlID, reinterpret_cast<LPARAM>(&measure));
        if ((s = State<ListBoxState>(window)) != nullptr)
            s->itemHeight = static_cast<int>(measure.itemHeight);
        return 0;
    }
    if (!s)
        return DefWindowProc(window, message, wParam, lParam);
    int count = static_cast<int>(s->items.size());
    switch (message) {
    case LB_ADDSTRING:
    case LB_INSERTSTRING: {
        const auto* text = reinterpret_cast<const char16_t*>(lParam);
        int index = message == LB_ADDSTRING ? -1 : static_cast<int>(static_cast<intptr_t>(wParam));
        // A negative or too large index appends: inserting at 9 into a list of 3 returns 3.
        if (index < 0 || index > count)
            index = count;
        s->items.insert(s->items.begin() + index, text ? text : u"");
        // Keeps the same item selected: an insertion at 1 moves selection 2 to 3. No selection
        // (-1) stays as it is, because index is not negative here.
        if (s->selection >= index)
            ++s->selection;
        InvalidateRect(window, nullptr, true);
        return index;
    }
    case LB_RESETCONTENT:
        s->items.clear();
        s->selection = -1;
        s->top = 0;
        InvalidateRect(window, nullptr, true);
        return 0;
    case LB_GETCOUNT:
        return count;
    case LB_GETCURSEL:
        return s->selection;
    case LB_SETCURSEL: {
        int index = static_cast<int>(static_cast<intptr_t>(wParam));
        // An index outside the list clears the selection. Unlike SelectByUser, this path sends no
        // notification.
        s->selection = index >= 0 && index < count ? index : -1;
        EnsureVisible(window, *s);
        InvalidateRect(window, nullptr, true);
        return s->selection == -1 && index != -1 ? LB_ERR : s->selection;
    }
    case LB_GETTEXTLEN:
        // wParam is unsigned, so a negative index arrives as a huge number and fails the same
        // test.
        return wParam < s->items.size() ? static_cast<LRESULT>(s->items[wParam].size()) : LB_ERR;
    case LB_GETTEXT:
        return CopyItemText(s->items, wParam, lParam, LB_ERR);
    case LB_GETTOPINDEX:
        return s->top;
    case LB_SETTOPINDEX:
        // Even the last item may be placed at the top here, while the mouse wheel stops at the
        // last full page.
        s->top = std::clamp(static_cast<int>(wParam), 0, std::max(0, count - 1));
        InvalidateRect(window, nullptr, true);
        return 0;
    case LB_GETITEMHEIGHT:
        return s->itemHeight;
    case LB_SETITEMHEIGHT:
        // At least 1, because the paint loop advances by this height and a click is divided by it.
        s->itemHeight = std::max(1, static_cast<int>(LOWORD(static_cast<uintptr_t>(lParam))));
        InvalidateRect(window, nullptr, true);
        return 0;
    case LB_GETITEMRECT: {
        auto* rect = reinterpret_cast<RECT*>(lParam);
        int index = static_cast<int>(wParam);
        if (!rect || index < 0 || index >= count)
            return LB_ERR;
        RECT client{};
        GetClientRect(window, client);
        rect->left = 0;
        rect->right = client.right;
        // Relative to the top item: index 5 with top 3 and height 16 lies from 32 to 48. Items
        // scrolled off above get negative values.
        rect->top = (index - s->top) * s->itemHeight;
        rect->bottom = rect->top + s->itemHeight;
        return 1;
    }
    case LB_GETSELITEMS: {
        auto* out = reinterpret_cast<int*>(lParam);
        // The list holds a single selection, so at most one index is written, whatever buffer size
        // wParam states.
        if (!out || wParam == 0 || s->selection < 0)
            return 0;
        out[0] = s->selection;
        return 1;
    }
    case WM_ERASEBKGND: {
        RECT client{};
        GetClientRect(window, client);
        // wParam carries the context to clear. WM_PAINT draws nothing below the last item, so that
        // area gets its colour here.
        Fill(reinterpret_cast<HDC>(wParam), client, 0xFFFFFF);
        return 1;
    }
    case WM_PAINT: {
        HDC dc = GetDC(window);
        RECT client{};
        GetClientRect(window, client);
        auto id = static_cast<uint32_t>(GetWindowLongPtr(window, GWL_ID));
        // Runs until a row would start below the client area, so a partly visible last row is
        // drawn too.
        for (int i = s->top, y = 0; i < count && y < client.bottom; ++i, y += s->itemHeight) {
            DRAWITEMSTRUCT item;
            item.CtlType = ODT_LISTBOX;
            item.CtlID = id;
            item.itemID = static_cast<uint32_t>(i);
            item.itemAction = ODA_DRAWENTIRE;
            item.itemState = (i == s->selection ? uint32_t(ODS_SELECTED) : 0u) | (i == s->selection && s->focused ? uint32_t(ODS_FOCUS) : 0u);
            item.hwndItem = window;
            item.hDC = dc;
            item.rcItem = {0, y, client.right, y + s->itemHeight};
            SendMessage(GetParent(window), WM_DRAWITEM, id, reinterpret_cast<LPARAM>(&item));
            // The parent may have destroyed the list while drawing. The loop then ends, but the
            // context is still released below.
            if ((s = State<ListBoxState>(window)) == nullptr)
                break;
        }
        ReleaseDC(window, dc);
        return 0;
    }
    case WM_LBUTTONDOWN:
        SetFocus(window);
        // SetFocus can run other handlers, so the state is fetched again. The test for negative y
        // is needed because -5 / 16 is 0 and would hit the top row. With y 40, height 16 and top 3
        // the item is 2 + 3 = 5.
        if ((s = State<ListBoxState>(window)) != nullptr && GET_Y_LPARAM(lParam) >= 0)
            if (int index = GET_Y_LPARAM(lParam) / std::max(1, s->itemHeight) + s->top; index < count)
                SelectByUser(window, *s, index);
        return 0;
    case WM_LBUTTONDBLCLK:
        if (GetWindowLongPtr(window, GWL_STYLE) & LBS_NOTIFY)
            Notify(window, LBN_DBLCLK);
        return 0;
    case WM_KEYDOWN: {
        int rows = VisibleRows(window, *s);
        switch (wParam) {
        case VK_UP:
            // With no selection this asks for -2, which is clamped to 0, so the first key press
            // selects the first item.
            SelectByUser(window, *s, s->selection - 1);
            break;
        case VK_DOWN:
            SelectByUser(window, *s, s->selection + 1);
            break;
        case VK_HOME:
            SelectByUser(window, *s, 0);
            break;
        case VK_END:
            SelectByUser(window, *s, count - 1);
            break;
        case VK_PRIOR:
            SelectByUser(window, *s, s->selection - rows);
            break;
        case VK_NEXT:
            SelectByUser(window, *s, s->selection + rows);
            break;
        default:
            break;
        }
        return 0;
    }
    case WM_MOUSEWHEEL: {
        // The cast restores the sign of the wheel delta, 120 per notch. A delta of 240 gives 2
        // steps and moves the list up by 6 items; less than 120 gives none.
        int steps = static_cast<int16_t>(HIWORD(wParam)) / 120;
        s->top = std::clamp(s->top - 3 * steps, 0, std::max(0, count - VisibleRows(window, *s)));
        InvalidateRect(window, nullptr, true);
        return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        s->focused = message == WM_SETFOCUS;
        InvalidateRect(window, nullptr, true);
        return 0;
    default:
        return DefWindowProc(window, message, wParam, lParam);
    }
}

LRESULT EditProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam)
{
    auto* s = State<EditState>(window);
    if (message == WM_CREATE) {
        auto state = std::make_unique<EditState>();
        // Read once: a later change of this style bit has no effect, whereas ES_WANTRETURN is
        // looked up at each Return.
        state->multiline = (GetWindowLongPtr(window, GWL_STYLE) & ES_MULTILINE) != 0;
        SetControlState(window, std::move(state));
        return 0;
    }
    if (!s)
        return DefWindowProc(window, message, wParam, lParam);
    int length = static_cast<int>(s->text.size());
    switch (message) {
    case WM_SETTEXT: {
        const auto* text = reinterpret_cast<const char16_t*>(lParam);
        s->text = text ? text : u"";
        s->start = s->end = 0;
        InvalidateRect(window, nullptr, true);
        // Single-line boxes also report text set by the program. A WM_SETTEXT forwarded by a combo
        // box therefore returns to it as EN_CHANGE and reaches its parent as CBN_EDITCHANGE.
        if (!s->multiline)
            Notify(window, EN_CHANGE);
        return 1;
    }
    case WM_GETTEXTLENGTH:
        return length;
    case WM_GETTEXT:
        return CopyWindowText(s->text, wParam, lParam);
    case EM_SETSEL: {
        auto from = static_cast<int>(static_cast<intptr_t>(wParam));
        auto to = static_cast<int>(lParam);
        // A negative start collapses the selection to the caret; a negative end stands for the end
        // of the text, so (0, -1) selects everything.
        if (from < 0) {
            s->start = s->end;
        } else {
            s->start = std::min(from, length);
            s->end = to < 0 ? length : std::min(to, length);
        }
        InvalidateRect(window, nullptr, true);
        return 0;
    }
    case EM_GETSEL: {
        int a = std::min(s->start, s->end);
        int b = std::max(s->start, s->end);
        if (wParam)
            *reinterpret_cast<uint32_t*>(wParam) = static_cast<uint32_t>(a);
        if (lParam)
            *reinterpret_cast<uint32_t*>(lParam) = static_cast<uint32_t>(b);
        // The result has 16 bits for each offset; larger ones arrive whole only through the two
        // pointers.
        return static_cast<LRESULT>(MAKELPARAM(a, b));
    }
    case EM_REPLACESEL: {
        const auto* text = reinterpret_cast<const char16_t*>(lParam);
        ReplaceSelection(window, *s, text ? text : u"");
        return 0;
    }
    case EM_LINEFROMCHAR: {
        auto at = static_cast<int>(static_cast<intptr_t>(wParam));
        // A negative position asks for the line where the selection starts.
        return LineOf(s->text, at < 0 ? std::min(s->start, s->end) : at);
    }
    case EM_GETLINECOUNT:
        return LineOf(s->text, length) + 1;
    case WM_CHAR: {
        auto c = static_cast<char16_t>(wParam);
        if (c == u'\b') {
            // Without a selection the unit before the caret is selected first, so both cases share
            // one deletion.
            if (s->start == s->end && s->end > 0)
                s->start = s->end - 1;
            ReplaceSelection(window, *s, u"");
        } else if (c == u'\r') {
            // Return needs both styles and is stored as two units; otherwise it is swallowed.
            if (s->multiline && (GetWindowLongPtr(window, GWL_STYLE) & ES_WANTRETURN))
                ReplaceSelection(window, *s, u"\r\n");
        } else if (c >= 0x20 && c != 0x7F) {
            ReplaceSelection(window, *s, std::u16string_view(&c, 1));
        }
        return 0;
    }
    case WM_KEYDOWN: {
        int caret = s->end;
        switch (wParam) {
        case VK_LEFT:
            caret = std::max(0, caret - 1);
            break;
        case VK_RIGHT:
            caret = std::min(length, caret + 1);
            break;
        case VK_HOME:
            caret = LineStart(s->text, LineOf(s->text, caret));
            break;
        case VK_END:
            caret = LineEnd(s->text, LineStart(s->text, LineOf(s->text, caret)));
            break;
        case VK_UP:
        case VK_DOWN: {
            if (!s->multiline)
                return 0;
            int line = LineOf(s->text, caret);
            int column = caret - LineStart(s->text, line);
            int target = line + (wParam == VK_UP ? -1 : 1);
            // There is no line in that direction, so caret and selection stay as they are.
            if (target < 0 || target > LineOf(s->text, length))
                return 0;
            int start = LineStart(s->text, target);
            // The column counts units, not pixels. Coming from column 5 to a line of 3 characters,
            // the caret stops at that line's end.
            caret = std::min(start + column, LineEnd(s->text, start));
            break;
        }
        case VK_DELETE:
            if (s->start == s->end && s->end < length)
                s->end = s->end + 1;
            ReplaceSelection(window, *s, u"");
            return 0;
        default:
            return 0;
        }
        // Moving the caret drops the selection; these keys do not extend it.
        s->start = s->end = caret;
        InvalidateRect(window, nullptr, true);
        return 0;
    }
    case WM_LBUTTONDOWN:
        SetFocus(window);
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        s->focused = message == WM_SETFOCUS;
        InvalidateRect(window, nullptr, true);
        return 0;
    case WM_PAINT:
        PaintEdit(window, *s);
        return 0;
    case WM_ERASEBKGND:
        // PaintEdit fills the whole client area itself, so erasing is reported as done.
        return 1;
    default:
        return DefWindowProc(window, message, wParam, lParam);
    }
}

LRESULT ComboBoxProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam)
{
    auto* s = State<ComboState>(window);
    if (message == WM_CREATE) {
        auto state = std::make_unique<ComboState>();
        uint32_t style = static_cast<uint32_t>(GetWindowLongPtr(window, GWL_STYLE));
        // The kind is a value in the low two bits, not a flag: CBS_DROPDOWN is 2 and
        // CBS_DROPDOWNLIST is 3, so both bits must be compared.
        state->fixedList = (style & 3) == CBS_DROPDOWNLIST;
        SetControlState(window, std::move(state));
        // The window is as high as its selection field; the given height is
        // that of the drop-down list.
        RECT rect{};
        GetClientRect(window, rect);
        int height = Scaled(22);
        SetWindowPos(window, nullptr, 0, 0, rect.right, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        if ((s = State<ComboState>(window)) != nullptr && !s->fixedList)
            s->edit = CreateWindowEx(0, u"EDIT", u"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 2, 2,
                                     std::max(0, static_cast<int>(rect.right) - 2 - ArrowWidth()), height - 4, window,
                                     1001, nullptr);
        return 0;
    }
    if (!s)
        return DefWindowProc(window, message, wParam, lParam);
    int count = static_cast<int>(s->entries.size());
    switch (message) {
    case CB_ADDSTRING: {
        const auto* text = reinterpret_cast<const char16_t*>(lParam);
        s->entries.emplace_back(text ? text : u"");
        // count was taken before the insertion, so it is the index of the new entry.
        return count;
    }
    case CB_GETCOUNT:
        return count;
    case CB_GETCURSEL:
        return s->selection;
    case CB_SETCURSEL: {
        int index = static_cast<int>(static_cast<intptr_t>(wParam));
        if (index < 0 || index >= count) {
            s->selection = -1;
            SetComboText(window, *s, u"");
            return CB_ERR;
        }
        s->selection = index;
        SetComboText(window, *s, s->entries[static_cast<size_t>(index)]);
        return index;
    }
    case CB_GETLBTEXTLEN:
        return wParam < s->entries.size() ? static_cast<LRESULT>(s->entries[wParam].size()) : CB_ERR;
    case CB_GETLBTEXT:
        return CopyItemText(s->entries, wParam, lParam, CB_ERR);
    case CB_SETEDITSEL:
        // Both words are sign-extended, so 0xFFFF becomes -1: a low word of 0 and a high word of
        // 0xFFFF select the whole text.
        if (s->edit)
            SendMessage(s->edit, EM_SETSEL, static_cast<WPARAM>(static_cast<intptr_t>(static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lParam))))),
                        static_cast<int16_t>(HIWORD(static_cast<uintptr_t>(lParam))));
        return 1;
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
        // With an edit field its content is the combo box's text, which after typing can differ
        // from the selected entry.
        if (s->edit)
            return SendMessage(s->edit, message, wParam, lParam);
        if (message == WM_SETTEXT)
            return 1;
        {
            std::u16string text = s->selection >= 0 ? s->entries[static_cast<size_t>(s->selection)] : u"";
            if (message == WM_GETTEXTLENGTH)
                return static_cast<LRESULT>(text.size());
            return CopyWindowText(text, wParam, lParam);
        }
    case WM_SETFONT:
        if (s->edit)
            SendMessage(s->edit, message, wParam, lParam);
        return DefWindowProc(window, message, wParam, lParam);
    case WM_COMMAND:
        // Passes the child's change on with the combo box itself as the sender, so the parent does
        // not have to know the inner edit box.
        if (reinterpret_cast<HWND>(lParam) == s->edit && HIWORD(wParam) == EN_CHANGE)
            Notify(window, CBN_EDITCHANGE);
        return 0;
    case WM_LBUTTONDOWN: {
        // The drop-down list is not shown as a pop-up: a click on the control
        // (on the arrow when it has an edit field) steps to the next entry.
        SetFocus(s->edit ? s->edit : window);
        if ((s = State<ComboState>(window)) == nullptr || count == 0)
            return 0;
        RECT client{};
        GetClientRect(window, client);
        if (!s->fixedList && GET_X_LPARAM(lParam) < client.right - ArrowWidth())
            return 0;
        // Wraps around: after the last of 3 entries (2 + 1) % 3 is 0, and no selection (-1) also
        // leads to 0. CB_SETCURSEL does not send CBN_SELCHANGE, so it follows separately.
        SendMessage(window, CB_SETCURSEL, static_cast<WPARAM>((s->selection + 1) % count), 0);
        Notify(window, CBN_SELCHANGE);
        return 0;
    }
    case WM_KEYDOWN:
        if (count > 0 && (wParam == VK_UP || wParam == VK_DOWN)) {
            // The keys stop at both ends instead of wrapping, and the parent hears of it only if
            // the selection moves.
            int next = std::clamp(s->selection + (wParam == VK_UP ? -1 : 1), 0, count - 1);
            if (next != s->selection) {
                SendMessage(window, CB_SETCURSEL, static_cast<WPARAM>(next), 0);
                Notify(window, CBN_SELCHANGE);
            }
        }
        return 0;
    case WM_SETFOCUS:
        if (s->edit)
            SetFocus(s->edit);
        InvalidateRect(window, nullptr, true);
        return 0;
    case WM_KILLFOCUS:
        InvalidateRect(window, nullptr, true);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        HDC dc = GetDC(window);
        RECT client{};
        GetClientRect(window, client);
        Fill(dc, client, 0xFFFFFF);
        Frame(dc, client, kFrame);
        RECT arrow{client.right - ArrowWidth(), 1, client.right - 1, client.bottom - 1};
        Fill(dc, arrow, kFace);
        int cx = (arrow.left + arrow.right) / 2;
        int cy = (arrow.top + arrow.bottom) / 2;
        // Builds the arrow from four rows, each one pixel high and 7, 5, 3 and 1 pixels wide,
        // centred on cx.
        for (int i = 0; i < 4; ++i)
            Fill(dc, {cx - 3 + i, cy - 2 + i, cx + 4 - i, cy - 1 + i}, 0x404040);
        // With an edit field the child window paints the text, so just the fixed list draws it
        // here.
        if (s->fixedList && s->selection >= 0) {
            bool focused = GetFocus() == window;
            RECT field{2, 2, arrow.left - 1, client.bottom - 2};
            if (focused)
                Fill(dc, field, kHighlight);
            SetBkMode(dc, TRANSPARENT);
            SetTextColor(dc, focused ? kHighlightText : 0);
            TabbedTextOut(dc, 4, (client.bottom - TextHeight(dc)) / 2, s->entries[static_cast<size_t>(s->selection)]);
        }
        ReleaseDC(window, dc);
        return 0;
    }
    default:
        return DefWindowProc(window, message, wParam, lParam);
    }
}

LRESULT ButtonProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam)
{
    auto* s = State<ButtonState>(window);
    if (message == WM_CREATE) {
        SetControlState(window, std::make_unique<ButtonState>());
        return 0;
    }
    if (!s)
        return DefWindowProc(window, message, wParam, lParam);
    switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        // The second press of a double click is treated like the first, so two quick clicks give
        // two notifications.
        SetFocus(window);
        if ((s = State<ButtonState>(window)) == nullptr)
            return 0;
        // With the capture the release arrives here even if the pointer has left the button, so
        // pressed does not stay set.
        SetCapture(window);
        s->pressed = true;
        InvalidateRect(window, nullptr, true);
        return 0;
    case WM_LBUTTONUP: {
        if (!s->pressed)
            return 0;
        // Cleared before the parent is notified, so its handler finds the button already released.
        s->pressed = false;
        ReleaseCapture();
        InvalidateRect(window, nullptr, true);
        RECT client{};
        GetClientRect(window, client);
        int x = GET_X_LPARAM(lParam);
        int y = GET_Y_LPARAM(lParam);
        // Letting go outside the button cancels the click. Under capture the coordinates can be
        // negative, hence the signed extraction above.
        if (x >= 0 && y >= 0 && x < client.right && y < client.bottom)
            Notify(window, BN_CLICKED);
        return 0;
    }
    case WM_KEYUP:
        // Acting on the release gives one click per key stroke, even if a held key repeats
        // WM_KEYDOWN.
        if (wParam == VK_SPACE || wParam == VK_RETURN)
            Notify(window, BN_CLICKED);
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        s->focused = message == WM_SETFOCUS;
        InvalidateRect(window, nullptr, true);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        HDC dc = GetDC(window);
        RECT client{};
        GetClientRect(window, client);
        Fill(dc, client, s->pressed ? 0xF7E4CC : kFace);
        Frame(dc, client, s->focused ? kHighlight : kFrame);
        std::u16string text = GetWindowText(window);
        SIZE size{};
        GetTextExtentPoint32(dc, text, size);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, 0);
        // Centres the caption; one wider than the button starts left of 0 and is cut on both
        // sides.
        TabbedTextOut(dc, (client.right - size.cx) / 2, (client.bottom - size.cy) / 2, text);
        ReleaseDC(window, dc);
        return 0;
    }
    default:
        return DefWindowProc(window, message, wParam, lParam);
    }
}

} // namespace internal
} // namespace gui
