/*
 * Drives a value list inside a real window on the headless desktop and checks row data, selection,
 * editors and painted pixels. Host owns the list, feeds it the messages its parent window gets and
 * records activations and passed-on keys. Tests add rows, select or click one, let PumpMessages
 * run what is queued and then look at the row's text, the editor's window handles or the pixels. A
 * row's text also holds its state: a check row has "1" or nothing, and a radio row has its group
 * number, negative when checked.
 */
#include "foundation/gui/XValueList.h"

#include "GuiTestSupport.h"

#include <string>
#include <vector>

namespace {

using namespace gui;

// Click and CountInRow turn a row number into y by multiplying with this, so it must equal the
// height the list really uses. Row 1 covers y = 37 to 73.
constexpr int kRowHeight = 37;
constexpr int kWidth = 400;

// A window holding one value list over its whole client area.
class Host : public XWindow {
public:
    XValueList list;
    std::vector<uint32_t> parentKeys; // key messages the list passed on
    int activated = -1;

    Host()
    {
        // The window sits at 0, 0, and some tests rely on that when they use screen positions as
        // client positions.
        Create(XStr(u"values"), 0, 0, kWidth, 300);
        // These sizes are set before Create. The tests count on the exact figures: labels and
        // state icons start at x = 14 and row text at x = 120.
        list.sizesScaled = 1;
        list.defaultRowHeight = kRowHeight;
        list.defaultLabelLeft = 14;
        list.defaultLabelFontHeight = 16;
        list.defaultTextLeft = 120;
        list.textFontHeight = 16;
        list.rowActivated = [this](int row) { activated = row; };
        list.Create(GetHandle(), 0, 0, kWidth, 300);
    }
    // The list is closed while Host is still whole, so messages it sends to its parent meanwhile
    // still reach OnMessage and live members.
    ~Host() override { list.Destroy(); }

    LRESULT OnMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam, int32_t& handledOut) override
    {
        // Message and key are packed into one number. Key codes stay below 1000, so the two parts
        // cannot run into each other: Tab going down is 256 x 1000 + 9 = 256009.
        if (message == WM_KEYDOWN || message == WM_KEYUP)
            parentKeys.push_back(message * 1000 + static_cast<uint32_t>(wParam));
        // Every message goes on to the list, which learns here what its child controls report to
        // their parent.
        return list.OnParentMessage(window, message, wParam, lParam, handledOut);
    }

    void Click(int row, int x) { InjectClick(GetHandle(), x, row * kRowHeight + kRowHeight / 2); }
    COLORREF Pixel(int x, int y) { return GetWindowPixel(GetHandle(), x, y); }
    int CountInRow(int row, COLORREF colour, int left = 0, int right = kWidth)
    {
        // right is exclusive and the default is the full width, so a whole row has 400 x 37 =
        // 14800 pixels. Text edges are blended with the background, which is why callers mostly
        // compare against a lower bound.
        int n = 0;
        for (int y = row * kRowHeight; y < (row + 1) * kRowHeight; ++y)
            for (int x = left; x < right; ++x)
                n += Pixel(x, y) == colour;
        return n;
    }
};

void AddRow(XValueList& list, int kind, const char16_t* label, const char16_t* text,
            const char16_t* buttonText = u"", uint8_t disabled = 0)
{
    // Fields not set here keep the spec's defaults; tests that need choices, actions or several
    // lines build their own spec.
    XValueListRowSpec spec;
    spec.kind = kind;
    spec.label = label;
    spec.text = text;
    spec.buttonText = buttonText;
    spec.disabled = disabled;
    list.AddRow(spec);
}

std::u16string ListBoxString(const XValueList& list, int index)
{
    // LB_GETTEXT is not told the buffer's size, so the strings read here must stay below 256
    // characters. Zeroing the buffer makes a failed read come back as an empty string.
    char16_t buffer[256] = {};
    SendMessage(list.listBox, LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer));
    return buffer;
}

// The ": " appears only when label and text are both present, so a row with one of them has no
// stray separator.
TEST(ValueList, ListBoxStringJoinsLabelAndText)
{
    struct Case {
        const char16_t* label;
        const char16_t* text;
        std::u16string expected;
    } const cases[] = {
        {u"Name", u"Value", u"Name: Value"},
        {u"Name", u"", u"Name"},
        {u"", u"Value", u"Value"},
    };
    Host host;
    for (const Case& c : cases)
        AddRow(host.list, kRowPlain, c.label, c.text);

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ListBoxString(host.list, i), cases[i].expected);
    }
    EXPECT_EQ(host.list.GetRowCount(), 3);
}

TEST(ValueList, MultiLineTextShowsItsFirstLineWithDots)
{
    // Shortening affects only the item that is drawn. The row keeps its full text, and a lone "\r"
    // is enough to end the first line.
    Host host;
    AddRow(host.list, kRowPlain, u"Lines", u"first\rsecond\rthird");

    PumpMessages();

    EXPECT_EQ(std::u16string(host.list.GetRow(0)->textItem->text.View()), u"first...");
    EXPECT_EQ(std::u16string(host.list.GetRow(0)->text.View()), u"first\rsecond\rthird");
}

// Rows 0 to 2 form group 3 and row 3 belongs to group 4. Checking row 0 turns its "3" into "-3"
// and row 2's "-3" back into "3", while row 3 keeps its "-4" because the number differs.
TEST(ValueList, RadioGroupKeepsOneChecked)
{
    Host host;
    AddRow(host.list, kRowRadio, u"a", u"3");
    AddRow(host.list, kRowRadio, u"b", u"3");
    AddRow(host.list, kRowRadio, u"c", u"-3");
    AddRow(host.list, kRowRadio, u"other group", u"-4");

    host.list.SetRowChecked(true, 0);

    EXPECT_EQ(std::u16string(host.list.GetRow(0)->text.View()), u"-3");
    EXPECT_EQ(std::u16string(host.list.GetRow(1)->text.View()), u"3");
    EXPECT_EQ(std::u16string(host.list.GetRow(2)->text.View()), u"3");
    EXPECT_EQ(std::u16string(host.list.GetRow(3)->text.View()), u"-4");
    EXPECT_TRUE(host.list.IsRowChecked(0));
    EXPECT_FALSE(host.list.IsRowChecked(2));

    // Unchecking does not pick a replacement, so the group can be left with nothing checked.
    host.list.SetRowChecked(false, 0);
    EXPECT_EQ(std::u16string(host.list.GetRow(0)->text.View()), u"3");
}

TEST(ValueList, CheckRowTextIsOneOrEmpty)
{
    Host host;
    AddRow(host.list, kRowCheck, u"check", u"1");
    AddRow(host.list, kRowPlain, u"plain", u"1");

    EXPECT_TRUE(host.list.IsRowChecked(0));
    host.list.SetRowChecked(false, 0);

    EXPECT_EQ(std::u16string(host.list.GetRow(0)->text.View()), u"");
    EXPECT_FALSE(host.list.IsRowChecked(0));
    // The text "1" means checked only on a row of the right kind, and a row number past the end
    // answers false.
    EXPECT_FALSE(host.list.IsRowChecked(1));
    EXPECT_FALSE(host.list.IsRowChecked(7));
    host.list.SetRowChecked(true, 0);
    EXPECT_EQ(std::u16string(host.list.GetRow(0)->text.View()), u"1");
}

TEST(ValueList, KeysMoveTheSelection)
{
    Host host;
    for (int i = 0; i < 5; ++i)
        AddRow(host.list, kRowTextEntry, u"row", u"text");
    // Each step starts from the selection the previous one left. Up on row 0 removes the
    // selection, and since all five rows fit in the window, the page keys go straight to the last
    // and first row.
    struct Step {
        uint32_t key;
        int expected;
    } const steps[] = {
        {VK_DOWN, 1}, {VK_DOWN, 2}, {VK_END, 4}, {VK_HOME, 0}, {VK_UP, -1}, {VK_NEXT, 4}, {VK_PRIOR, 0},
    };
    host.list.SetCurSel(0);
    PumpMessages();
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.key));
        // Selecting a text entry opens an editor that takes the focus, so the focus is handed to
        // the list again before each key.
        SetFocus(host.list.listBox);

        InjectKey(step.key);

        EXPECT_EQ(host.list.GetCurSel(), step.expected);
        if (step.expected == -1) {
            EXPECT_EQ(host.list.editor.editor, nullptr) << "no selection, no editor";
            // Page down then starts from row 2 and has to reach row 4.
            host.list.SetCurSel(2);
        }
    }
}

TEST(ValueList, TextEntryEditsInPlace)
{
    Host host;
    AddRow(host.list, kRowTextEntry, u"first", u"alpha", u"Go");
    AddRow(host.list, kRowTextEntry, u"second", u"beta");

    host.Click(0, 20);
    HWND edit = host.list.editor.editor;
    ASSERT_NE(edit, nullptr);
    // 9 is not a possible answer for a text of five characters, so a message that left the
    // variables alone would be noticed.
    uint32_t start = 9;
    uint32_t end = 9;
    SendMessage(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(GetFocus(), edit);
    // The editor opens with its whole text selected, so the first typed letter replaces "alpha"
    // instead of adding to it.
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 5u);

    for (char16_t c : std::u16string(u"omega"))
        InjectKey(static_cast<uint32_t>(c - u'a' + 'A'), c);
    // In an editor with one line, Down stores the text, closes the editor and moves to the next
    // row, which opens its own.
    InjectKey(VK_DOWN);

    EXPECT_EQ(std::u16string(host.list.GetRow(0)->text.View()), u"omega");
    EXPECT_EQ(host.list.GetCurSel(), 1);
    EXPECT_FALSE(IsWindow(edit));

    for (char16_t c : std::u16string(u"x"))
        InjectKey('X', c);
    InjectKey(VK_UP);
    EXPECT_EQ(std::u16string(host.list.GetRow(1)->text.View()), u"x");
    ASSERT_EQ(host.list.GetCurSel(), 0);
    HWND button = host.list.editor.button;
    ASSERT_NE(button, nullptr);

    // Enter stores the text and closes the edit box but leaves the row selected, so its button
    // survives and the focus returns to the list box.
    InjectKey('Z', u'z');
    InjectKey(VK_RETURN);

    EXPECT_EQ(std::u16string(host.list.GetRow(0)->text.View()), u"z");
    EXPECT_EQ(host.list.editor.editor, nullptr);
    EXPECT_EQ(host.list.editor.button, button) << "Enter keeps the row's button";
    EXPECT_EQ(GetFocus(), host.list.listBox);
}

TEST(ValueList, MultiLineEditKeepsArrowKeysInside)
{
    Host host;
    XValueListRowSpec spec;
    spec.kind = kRowTextEntry;
    spec.label = u"notes";
    spec.text = u"one\r\ntwo\r\nthree";
    // With several lines the edit box uses Up and Down itself for as long as the caret can move
    // that way.
    spec.lineCount = 3;
    host.list.AddRow(spec);
    AddRow(host.list, kRowPlain, u"next", u"row");
    host.list.SetCurSel(0);
    PumpMessages();
    HWND edit = host.list.editor.editor;
    ASSERT_NE(edit, nullptr);
    // The caret is put at the very start, so the number of Down presses needed to leave the box is
    // known.
    SendMessage(edit, EM_SETSEL, 0, 0);

    InjectKey(VK_DOWN);
    EXPECT_EQ(host.list.GetCurSel(), 0) << "the caret moved within the edit box";
    // -1 asks for the line that holds the caret, counted from 0.
    EXPECT_EQ(SendMessage(edit, EM_LINEFROMCHAR, static_cast<WPARAM>(-1), 0), 1);
    InjectKey(VK_DOWN);
    InjectKey(VK_DOWN);

    EXPECT_EQ(host.list.GetCurSel(), 1);
    EXPECT_EQ(std::u16string(host.list.GetRow(0)->text.View()), u"one\r\ntwo\r\nthree");
}

TEST(ValueList, EditableChoiceCompletesTypedPrefix)
{
    Host host;
    XValueListRowSpec spec;
    spec.kind = kRowEditableChoice;
    spec.label = u"fruit";
    spec.choices.Add(u"Apple");
    spec.choices.Add(u"Apricot");
    host.list.AddRow(spec);
    AddRow(host.list, kRowPlain, u"other", u"row");
    host.list.SetCurSel(0);
    PumpMessages();
    HWND combo = host.list.editor.editor;
    ASSERT_NE(combo, nullptr);
    // The combo box has its edit field as a child window, and that child holds the focus and the
    // text selection.
    HWND field = GetWindow(combo, GW_CHILD);
    ASSERT_EQ(GetFocus(), field);

    for (char16_t c : std::u16string(u"apr"))
        InjectKey(static_cast<uint32_t>(c - u'a' + 'A'), c);

    // Only "Apricot" begins with "apr" when case is ignored. The typed letters stay as they are
    // and the rest of the entry is added.
    EXPECT_EQ(GetWindowText(combo), u"apricot");
    uint32_t start = 0;
    uint32_t end = 0;
    SendMessage(field, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    // The added part, characters 3 to 7, is selected, so typing on replaces it.
    EXPECT_EQ(start, 3u);
    EXPECT_EQ(end, 7u);

    // Moving the focus away while the offered part is still selected removes it, so the row does
    // not get text the user did not type.
    SetFocus(host.list.listBox);
    EXPECT_EQ(GetWindowText(combo), u"apr") << "leaving drops the offered completion";
}

// The match is exact and respects case, so "third" does not find "Third" and the list opens on its
// first entry.
TEST(ValueList, FixedChoiceOpensOnTheMatchingEntry)
{
    struct Case {
        const char16_t* text;
        int expected;
    } const cases[] = {{u"nothing like it", 0}, {u"Third", 2}, {u"third", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        Host host;
        XValueListRowSpec spec;
        spec.kind = kRowFixedChoice;
        spec.label = u"pick";
        spec.text = c.text;
        for (const char16_t* choice : {u"First", u"Second", u"Third"})
            spec.choices.Add(choice);
        host.list.AddRow(spec);

        host.list.SetCurSel(0);

        ASSERT_NE(host.list.editor.editor, nullptr);
        EXPECT_EQ(SendMessage(host.list.editor.editor, CB_GETCURSEL, 0, 0), c.expected);
        // Dropping the selection closes the editor and stores the entry shown, so a text that
        // matched nothing becomes "First".
        host.list.SetCurSel(-1);
        EXPECT_EQ(std::u16string(host.list.GetRow(0)->text.View()),
                  std::u16string(c.expected == 2 ? u"Third" : u"First"));
    }
}

TEST(ValueList, ButtonSitsAtTheRowsRightEnd)
{
    Host host;
    AddRow(host.list, kRowPlain, u"action", u"text", u"Press me");

    host.list.SetCurSel(0);
    PumpMessages();

    HWND button = host.list.editor.button;
    ASSERT_NE(button, nullptr);
    RECT rect{};
    GetWindowRect(button, rect);
    RECT client{};
    GetClientRect(host.list.listBox, client);
    HDC screen = GetDC(nullptr);
    // Measured in the list's own font, so that the width matches the caption on the button.
    int textWidth = host.list.listFont.MeasureText(screen, XStr(u"Press me"), false);
    ReleaseDC(nullptr, screen);
    // The padding and the distance from the edge follow the DPI: 20 and 3 pixels at 96, 30 and 4
    // at 144, where 4.5 is cut to 4.
    EXPECT_EQ(rect.right - rect.left, textWidth + ScaleForDpi(20));
    EXPECT_EQ(rect.right, client.right - ScaleForDpi(3));
    EXPECT_EQ(GetWindowText(button), u"Press me");
}

TEST(ValueList, ButtonActionGetsTheList)
{
    Host host;
    int pressed = 0;
    XValueListRowSpec spec;
    spec.label = u"action";
    spec.buttonText = u"Do";
    spec.buttonAction = [&](XValueList& list) {
        EXPECT_EQ(&list, &host.list);
        ++pressed;
    };
    host.list.AddRow(spec);
    host.list.SetCurSel(0);
    PumpMessages();
    RECT rect{};
    ASSERT_TRUE(GetWindowRect(host.list.editor.button, rect));

    // The click goes to the host at the middle of the button and has to reach the button there.
    // One click must run the action exactly once.
    InjectClick(host.GetHandle(), (rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);

    EXPECT_EQ(pressed, 1);
}

// A row that is not selected has its caption painted as text at the right end; the real button
// window exists once the row is selected.
TEST(ValueList, UnselectedRowShowsButtonCaptionAndShortText)
{
    Host host;
    AddRow(host.list, kRowPlain, u"label", u"a text so long that it would run into the caption at the right end",
           u"Go");
    AddRow(host.list, kRowPlain, u"other", u"row");
    host.list.SetCurSel(1);

    PumpMessages();

    XValueListRow* row = host.list.GetRow(0);
    EXPECT_GT(host.CountInRow(0, 0x000080, kWidth - 60, kWidth), 5) << "caption in dark red at the right end";
    EXPECT_EQ(host.CountInRow(0, 0x000080, 0, kWidth - 80), 0);
    EXPECT_GT(row->textItem->maxWidth, 0);
    // The text starts at 120, so anything under 400 - 120 - 20 = 260 pixels shows that room was
    // kept free for the caption.
    EXPECT_LT(row->textItem->maxWidth, kWidth - 120 - 20);

    host.list.SetCurSel(0);
    PumpMessages();
    EXPECT_NE(host.list.editor.button, nullptr) << "a real button once selected";
}

TEST(ValueList, SelectedRowIsPaintedInTheSelectionColour)
{
    Host host;
    AddRow(host.list, kRowPlain, u"one", u"");
    AddRow(host.list, kRowPlain, u"two", u"");

    host.list.SetCurSel(1);
    PumpMessages();

    // Both probes are 30 pixels from the right edge, clear of the short labels, at y = 57 in row 1
    // and y = 20 in row 0.
    EXPECT_EQ(host.Pixel(kWidth - 30, kRowHeight + 20), 0xFBF1E5u);
    EXPECT_EQ(host.Pixel(kWidth - 30, 20), 0xFFFFFFu);
    EXPECT_GT(host.CountInRow(1, 0xFBF1E5), kWidth * 20);
}

TEST(ValueList, HeaderRowHasAGradient)
{
    Host host;
    AddRow(host.list, kRowHeader, u"", u"");

    PumpMessages();

    EXPECT_EQ(host.Pixel(0, 0), 0xFFFFFFu);
    COLORREF right = host.Pixel(kWidth - 1, 0);
    EXPECT_NE(right, 0xFFFFFFu);
    // The low byte of a COLORREF is red. The blend runs from white on the left to a darker right
    // end, and the 2 leaves room for the last column stopping just short of the end colour.
    EXPECT_LE(right & 0xFF, 0xDDu + 2);
}

// A disabled row neither toggles by mouse or Space nor gets a button, and it is painted in grey,
// with none of the dark red used for captions.
TEST(ValueList, DisabledRowIsGreyAndIgnoresInput)
{
    Host host;
    int changes = 0;
    XValueListRowSpec spec;
    spec.kind = kRowCheck;
    spec.label = u"disabled";
    spec.text = u"";
    spec.disabled = 1;
    spec.buttonText = u"Never";
    spec.changeAction = [&](XValueList&) { ++changes; };
    host.list.stateIcons[0] = SolidIcon(16, 16, 0xFF00AA00);
    host.list.stateIcons[1] = SolidIcon(16, 16, 0xFF0000AA);
    host.list.AddRow(spec);

    host.Click(0, 20);
    InjectKey(VK_SPACE);

    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(host.list.IsRowChecked(0));
    EXPECT_EQ(host.list.editor.button, nullptr);
    EXPECT_GT(host.CountInRow(0, 0xC0C0C0), 5);
    EXPECT_EQ(host.CountInRow(0, 0x000080), 0);
}

TEST(ValueList, CheckRowToggles)
{
    struct Case {
        const char* name;
        bool selectFirst;
        const char16_t* buttonText;
        int x;
        bool toggles;
    } const cases[] = {
        {"not selected, outside the icon", false, u"", 200, false},
        {"not selected, on the icon", false, u"", 20, true},
        {"not selected, on the icon's far edge", false, u"", 30, true},
        {"selected without button, anywhere", true, u"", 200, true},
        {"selected with button, outside the icon", true, u"Btn", 200, false},
    };
    // Each case gets a fresh window, because a click also moves the selection and would change
    // what the next case starts from.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        int changes = 0;
        host.list.stateIcons[0] = SolidIcon(16, 16, 0xFF00AA00);
        host.list.stateIcons[1] = SolidIcon(16, 16, 0xFF0000AA);
        XValueListRowSpec spec;
        spec.kind = kRowCheck;
        spec.label = u"check";
        spec.buttonText = c.buttonText;
        spec.changeAction = [&](XValueList&) { ++changes; };
        host.list.AddRow(spec);
        AddRow(host.list, kRowPlain, u"other", u"");
        // Selection decides how much of the row reacts: a selected row without a button toggles
        // anywhere, while an unselected one, or one with a button, toggles only on its icon.
        host.list.SetCurSel(c.selectFirst ? 0 : 1);
        PumpMessages();

        host.Click(0, c.x);

        EXPECT_EQ(host.list.IsRowChecked(0), c.toggles);
        EXPECT_EQ(changes, c.toggles ? 1 : 0);
        if (c.toggles) {
            // stateIcons[0] is the checked picture. Its 16 x 16 = 256 green pixels lie in columns
            // 14 to 29, so more than 200 means that it was really drawn.
            EXPECT_GT(host.CountInRow(0, 0x00AA00, 14, 30), 200) << "checked icon drawn";
        }
    }
}

TEST(ValueList, SpaceTogglesCheckAndChecksRadio)
{
    Host host;
    AddRow(host.list, kRowCheck, u"check", u"");
    AddRow(host.list, kRowRadio, u"radio a", u"-2");
    AddRow(host.list, kRowRadio, u"radio b", u"2");
    host.list.SetCurSel(0);
    SetFocus(host.list.listBox);

    InjectKey(VK_SPACE);
    EXPECT_TRUE(host.list.IsRowChecked(0));
    // A second Space clears a check row. On a radio row Space only checks, and the other row of
    // the group loses its mark.
    InjectKey(VK_SPACE);
    EXPECT_FALSE(host.list.IsRowChecked(0));
    host.list.SetCurSel(2);
    SetFocus(host.list.listBox);
    InjectKey(VK_SPACE);

    EXPECT_TRUE(host.list.IsRowChecked(2));
    EXPECT_FALSE(host.list.IsRowChecked(1));
}

TEST(ValueList, DoubleClickActivatesAndOpensLinks)
{
    // Declared before the host, so the fake command is in PATH before any row can open a link and
    // stays there until the window is gone.
    FakeDesktopOpen desktop;
    Host host;
    AddRow(host.list, kRowPlain, u"plain", u"https://not.opened.example/");
    AddRow(host.list, kRowLink, u"link", u"https://opened.example/page");
    host.Click(0, 50);

    // The second press of a double click arrives as its own message, so it is injected after an
    // ordinary click.
    InjectMouse(host.GetHandle(), 50, kRowHeight / 2, WM_LBUTTONDBLCLK);
    PumpMessages();
    EXPECT_EQ(host.activated, 0);
    host.Click(1, 50);
    InjectMouse(host.GetHandle(), 50, kRowHeight + kRowHeight / 2, WM_LBUTTONDBLCLK);
    PumpMessages();

    EXPECT_EQ(host.activated, 1);
    std::vector<std::string> calls = desktop.Calls(1);
    // Both rows were activated and both hold a web address, yet only the link row may open one. A
    // single call with the second address shows that.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "https://opened.example/page");
}

TEST(ValueList, TabInAnEditorGoesToTheParent)
{
    Host host;
    AddRow(host.list, kRowTextEntry, u"entry", u"abc");
    host.list.SetCurSel(0);
    PumpMessages();
    HWND edit = host.list.editor.editor;
    ASSERT_EQ(GetFocus(), edit);
    // Keys recorded while the editor was opening are dropped, so the size check below sees the Tab
    // messages alone.
    host.parentKeys.clear();

    // Both halves of the key press have to reach the parent, and the tab character must not end up
    // in the text.
    InjectKey(VK_TAB, u'\t');

    EXPECT_EQ(GetWindowText(edit), u"abc");
    ASSERT_EQ(host.parentKeys.size(), 2u);
    EXPECT_EQ(host.parentKeys[0], WM_KEYDOWN * 1000 + VK_TAB);
    EXPECT_EQ(host.parentKeys[1], WM_KEYUP * 1000 + VK_TAB);
}

TEST(ValueList, ComboAutoCompleteTable)
{
    struct Case {
        const char16_t* typed;
        std::u16string expected;
    } const cases[] = {
        {u"a", u"apple"}, {u"AP", u"APple"}, {u"apr", u"apricot"}, {u"b", u"b"}, {u"", u""}, {u"apricots", u"apricots"},
    };
    Host host;
    HWND combo = CreateWindowEx(0, u"COMBOBOX", u"", WS_CHILD | WS_VISIBLE | CBS_DROPDOWN, 0, 0, 200, 200,
                                host.GetHandle(), 9, nullptr);
    ASSERT_NE(combo, nullptr);
    for (const char16_t* entry : {u"Apple", u"Apricot"})
        SendMessage(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expected.begin(), c.expected.end()));
        // The combo box has to hold the typed text already, as it would after a key press, because
        // the function only adds to it.
        SetWindowText(combo, c.typed);

        ComboAutoComplete(XStr(c.typed), combo);

        EXPECT_EQ(GetWindowText(combo), c.expected);
    }
    EXPECT_EQ(std::u16string(GetComboItemText(combo, 1).View()), u"Apricot");
    // An index past the last entry gives an empty string.
    EXPECT_TRUE(GetComboItemText(combo, 5).IsEmpty());
}

TEST(ValueList, RightClickSelectsAndAsksForAContextMenu)
{
    Host host;
    int menuX = -1;
    int menuY = -1;
    host.list.contextMenu = [&](int x, int y) {
        menuX = x;
        menuY = y;
    };
    AddRow(host.list, kRowPlain, u"one", u"");
    AddRow(host.list, kRowPlain, u"two", u"");
    RECT window{};
    GetWindowRect(host.GetHandle(), window);

    InjectMouse(host.GetHandle(), 60, kRowHeight + 10, WM_RBUTTONDOWN);
    PumpMessages();
    InjectMouse(host.GetHandle(), 60, kRowHeight + 10, WM_RBUTTONUP);
    PumpMessages();

    EXPECT_EQ(host.list.GetCurSel(), 1);
    // The position is passed in screen coordinates, so the window's corner is added to the client
    // position that was clicked.
    EXPECT_EQ(menuX, window.left + 60);
    EXPECT_EQ(menuY, window.top + kRowHeight + 10);
}

TEST(ValueList, EditorComesBackWhenTheListRegainsFocus)
{
    Host host;
    AddRow(host.list, kRowTextEntry, u"entry", u"abc");
    host.list.SetCurSel(0);
    PumpMessages();
    ASSERT_NE(host.list.editor.editor, nullptr);
    // Enter closes the editor and leaves the focus on the list box, so the focus has to go
    // elsewhere first for the list to regain it.
    InjectKey(VK_RETURN);
    ASSERT_EQ(host.list.editor.editor, nullptr);

    SetFocus(host.GetHandle());
    SetFocus(host.list.listBox);

    ASSERT_NE(host.list.editor.editor, nullptr);
    // The list box passes the focus straight on to the reopened editor, which is filled from the
    // row's text again.
    EXPECT_EQ(GetFocus(), host.list.editor.editor);
    EXPECT_EQ(GetWindowText(host.list.editor.editor), u"abc");
}

} // namespace
