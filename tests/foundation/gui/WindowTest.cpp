/*
 * Drives window and control-subclass objects through real messages and checks what they do with
 * class names, handles, commands, input, painting and closing. Most tests create a window whose
 * overrides append a line of text to a list, send or post a message, then compare that list, so
 * the order of entries matters as much as their content. Creation itself adds entries, so tests
 * that compare the whole list clear it after Create. Posted messages need PumpMessages before the
 * result is checked, while SendMessage returns after the handler has run.
 */
#include "foundation/gui/XWindow.h"

#include "GuiTestSupport.h"

#include <string>
#include <vector>

namespace {

using namespace gui;

// Records the operations the dispatcher calls.
class RecordingWindow : public XWindow {
public:
    std::vector<std::string> calls;
    // While this is false, OnMessage leaves its out parameter alone for every message and the
    // operations below get their turn.
    bool takeGetFont = false;

    LRESULT OnMessage(HWND, uint32_t message, WPARAM, LPARAM, int32_t& handledOut) override
    {
        if (takeGetFont && message == WM_GETFONT) {
            handledOut = 1;
            return 4242;
        }
        return 0;
    }
    void OnOK() override { calls.push_back("OnOK"); }
    void OnCancel() override { calls.push_back("OnCancel"); }
    void OnCommand(int id, HWND control, int code) override
    {
        // The order is id, control, code: a control value of 77 with id 1 and code 0 is recorded
        // as "OnCommand 1 77 0".
        calls.push_back("OnCommand " + std::to_string(id) + " " + std::to_string(reinterpret_cast<intptr_t>(control)) +
                        " " + std::to_string(code));
    }
    void OnCreate() override { calls.push_back("OnCreate"); }
    void OnDestroy() override
    {
        calls.push_back("OnDestroy");
        // This is not OnMessage's out parameter, which is named handledOut here so that the two
        // stay apart.
        handled = 0;
    }
    void OnClose() override
    {
        calls.push_back("OnClose");
        // The override destroys nothing itself, yet CloseRequestGoesThroughOnCloseAndDestroys
        // expects the window to be gone, so the message has to go on after this call.
        handled = 0;
    }
    void OnPaint() override { calls.push_back("OnPaint"); }
    void OnKeyDown(uint32_t key, LPARAM) override { calls.push_back("OnKeyDown " + std::to_string(key)); }
    void OnMouseDown(int x, int y, uint32_t, WPARAM) override
    {
        calls.push_back("OnMouseDown " + std::to_string(x) + "," + std::to_string(y));
    }
};

// Parses the digits between the four-character prefix and the first dash, so "XWnd12-3400" gives
// 12. The name must contain a dash, so don't pass the empty name of a window that failed to open
// or was closed.
int CounterOf(const XStr& className)
{
    std::u16string name(className.View());
    size_t dash = name.find(u'-');
    return std::stoi(std::string(name.begin() + 4, name.begin() + static_cast<ptrdiff_t>(dash)));
}

TEST(Window, ClassNamesCountUpWithTheTickCount)
{
    RecordingWindow first;
    RecordingWindow second;

    first.Create(XStr(u"one"), 0, 0, 100, 50);
    second.Create(XStr(u"two"), 0, 0, 100, 50);

    // CounterOf can't read the empty name of a window that wasn't created, so these checks must
    // stop the test first.
    ASSERT_NE(first.GetHandle(), nullptr);
    ASSERT_NE(second.GetHandle(), nullptr);
    std::u16string a(first.GetClassName().View());
    std::u16string b(second.GetClassName().View());
    EXPECT_EQ(a.substr(0, 4), u"XWnd");
    EXPECT_EQ(CounterOf(second.GetClassName()), CounterOf(first.GetClassName()) + 1);
    EXPECT_NE(a.find(u'-'), std::u16string::npos);
    EXPECT_EQ(XWindow::FromHandle(first.GetHandle()), &first);
    EXPECT_EQ(first.calls.front(), "OnCreate");
    EXPECT_EQ(GetWindowText(first.GetHandle()), u"one");
}

// Occupies the names the next window would try and checks how many x characters it has to append.
// With nine taken, the plain name up to the one with eight x are gone, so the window ends up with
// nine x. With ten taken, Create leaves the handle null, the class name empty and OnCreate
// uncalled.
TEST(Window, TakenClassNameGetsAnX)
{
    struct Case {
        const char* name;
        int taken; // how many of the names (plain, "x", "xx", ...) are registered already
        bool created;
        int xs;
    } const cases[] = {
        {"name free", 0, true, 0},
        {"name taken", 1, true, 1},
        {"nine taken", 9, true, 9},
        {"all ten taken", 10, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingWindow probe;
        probe.Create(XStr(u"probe"), 0, 0, 10, 10);
        // Read before Close, which empties the class name. The window created after the probe gets
        // this number.
        int next = CounterOf(probe.GetClassName()) + 1;
        probe.Close();
        // Every name the next window could get until at least a second after
        // the blocking is done, however long the blocking itself takes.
        std::vector<std::u16string> blocked;
        // The tick part of the name can't be known in advance, so whole ranges of ticks are
        // blocked. Starting at 5000, the first pass covers 5000 to 6999 and sets end to 7000. If
        // the clock then shows 6500, 6500 + 1000 is past 7000 and another pass covers 7000 to
        // 8999.
        int32_t end = static_cast<int32_t>(GetTickCount());
        do {
            for (int32_t tick = end; tick < end + 2000; ++tick) {
                std::u16string name(XStr::Formatted(u"XWnd%i-%i", next, tick).View());
                for (int x = 0; x < c.taken; ++x) {
                    WNDCLASSEX blocker;
                    blocker.lpfnWndProc = DefWindowProc;
                    blocker.lpszClassName = name;
                    // Only names registered here are remembered, so the cleanup doesn't remove a
                    // class that something else owns.
                    if (RegisterClassEx(blocker))
                        blocked.push_back(name);
                    name += u'x';
                }
            }
            end += 2000;
        } while (static_cast<int32_t>(GetTickCount()) + 1000 > end);
        RecordingWindow window;

        window.Create(XStr(u"blocked"), 0, 0, 10, 10);

        EXPECT_EQ(window.GetHandle() != nullptr, c.created);
        if (c.created) {
            std::u16string name(window.GetClassName().View());
            // Counts the trailing x characters: in "XWnd5-700xx" the last other character is at
            // index 8 of 11, and 11 - 8 - 1 is 2.
            EXPECT_EQ(name.size() - name.find_last_not_of(u'x') - 1, static_cast<size_t>(c.xs));
            EXPECT_EQ(XWindow::FromHandle(window.GetHandle()), &window);
        } else {
            EXPECT_TRUE(window.GetClassName().IsEmpty());
            EXPECT_TRUE(window.calls.empty());
        }
        for (const auto& name : blocked)
            UnregisterClass(name);
    }
}

// WM_COMMAND carries the id in the low word of wParam and the notification code in the high word.
// Ids 1 and 2 with code 0 reach OnOK or OnCancel and then OnCommand as well; id 1 with code 1
// reaches OnCommand alone.
TEST(Window, CommandsReachButtonOperationsFirst)
{
    struct Case {
        const char* name;
        WPARAM wParam;
        std::vector<std::string> expected;
    } const cases[] = {
        {"OK", 1, {"OnOK", "OnCommand 1 77 0"}},
        {"cancel", 2, {"OnCancel", "OnCommand 2 77 0"}},
        {"notification code 1", MAKEWPARAM(1, 1), {"OnCommand 1 77 1"}},
        {"id 10", 10, {"OnCommand 10 77 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingWindow window;
        window.Create(XStr(u"commands"), 0, 0, 50, 50);
        window.calls.clear();

        LRESULT result = SendMessage(window.GetHandle(), WM_COMMAND, c.wParam, 77);

        EXPECT_EQ(result, 0);
        EXPECT_EQ(window.calls, c.expected);
    }
}

// Setting the out parameter to 1 makes the value returned by OnMessage, 4242, the result of
// SendMessage, and no operation is recorded.
TEST(Window, OnMessageCanTakeOverAMessage)
{
    RecordingWindow window;
    window.takeGetFont = true;
    window.Create(XStr(u"font"), 0, 0, 50, 50);
    window.calls.clear();

    LRESULT result = SendMessage(window.GetHandle(), WM_GETFONT, 0, 0);

    EXPECT_EQ(result, 4242);
    EXPECT_TRUE(window.calls.empty());
}

TEST(Window, InputReachesTheOperations)
{
    RecordingWindow window;
    window.Create(XStr(u"input"), 100, 100, 300, 200);
    // Delivers what creation left in the queue, so that its entries are cleared below and the
    // count of two holds.
    PumpMessages();
    window.calls.clear();

    InjectMouse(window.GetHandle(), 12, 34, WM_LBUTTONDOWN);
    PumpMessages();
    InjectKey(VK_RETURN);

    ASSERT_EQ(window.calls.size(), 2u);
    EXPECT_EQ(window.calls[0], "OnMouseDown 12,34");
    EXPECT_EQ(window.calls[1], "OnKeyDown 13");
}

// The value -12345 stands for "keep this coordinate": left stays 40 while top becomes 100. The
// last two arguments of Create are the right and bottom edges, not a size, so 40, 50, 240, 130
// makes a window of 200 by 80.
TEST(Window, MoveKeepsSizeAndMarkedCoordinate)
{
    RecordingWindow window;
    window.Create(XStr(u"move"), 40, 50, 240, 130);

    window.Move(-12345, 100);
    RECT rect{};
    GetWindowRect(window.GetHandle(), rect);

    EXPECT_EQ(rect.left, 40);
    EXPECT_EQ(rect.top, 100);
    EXPECT_EQ(rect.right - rect.left, 200);
    EXPECT_EQ(rect.bottom - rect.top, 80);
}

TEST(Window, CloseForgetsClassAndHandle)
{
    RecordingWindow window;
    window.Create(XStr(u"close"), 0, 0, 50, 50);
    // Handle and class name are copied now because Close clears both in the object.
    HWND handle = window.GetHandle();
    std::u16string className(window.GetClassName().View());

    window.Close();

    EXPECT_TRUE(window.GetClassName().IsEmpty());
    EXPECT_EQ(window.GetHandle(), nullptr);
    EXPECT_EQ(XWindow::FromHandle(handle), nullptr);
    EXPECT_FALSE(IsWindow(handle));
    EXPECT_EQ(window.calls.back(), "OnDestroy");
    WNDCLASSEX again;
    again.lpfnWndProc = DefWindowProc;
    again.lpszClassName = className;
    // Registering a name that is still in use fails, so success here proves that Close released
    // the class.
    EXPECT_TRUE(RegisterClassEx(again)) << "the class was unregistered";
    UnregisterClass(className);
}

TEST(Window, CloseRequestGoesThroughOnCloseAndDestroys)
{
    RecordingWindow window;
    window.Create(XStr(u"close request"), 0, 0, 50, 50);
    HWND handle = window.GetHandle();

    PostMessage(handle, WM_CLOSE);
    PumpMessages();

    EXPECT_FALSE(IsWindow(handle));
    // Keeps size() - 2 below from wrapping around. The list still holds the entries from creation,
    // so only its last two are compared.
    ASSERT_GE(window.calls.size(), 2u);
    EXPECT_EQ(window.calls[window.calls.size() - 2], "OnClose");
    EXPECT_EQ(window.calls.back(), "OnDestroy");
}

// A subclass that swallows the letter x.
class NoX : public XSubClassCtrl {
public:
    // Counts each WM_CHAR that arrives, swallowed or not.
    int seen = 0;
    LRESULT OnMessage(HWND, uint32_t message, WPARAM wParam, LPARAM, int32_t& handled) override
    {
        if (message == WM_CHAR) {
            ++seen;
            if (wParam == u'x')
                handled = 1;
        }
        return 0;
    }
};

// While attached, the subclass counts a, x and b but lets only a and b through. After
// Attach(nullptr) an x goes straight to the control, so the text is "abx" and the count stays 3.
// Detaching must also restore the window procedure and leave the user data at 0.
TEST(Window, SubclassSeesMessagesFirst)
{
    RecordingWindow host;
    host.Create(XStr(u"host"), 0, 0, 200, 100);
    HWND edit = CreateWindowEx(0, u"EDIT", u"", WS_CHILD | WS_VISIBLE, 0, 0, 100, 20, host.GetHandle(), 5, nullptr);
    ASSERT_NE(edit, nullptr);
    // Has to be read before Attach replaces it, as it is the value expected back after detaching.
    auto original = GetWindowLongPtr(edit, GWLP_WNDPROC);
    NoX subclass;

    subclass.Attach(edit);
    for (char16_t c : std::u16string(u"axb"))
        SendMessage(edit, WM_CHAR, c, 0);
    subclass.Attach(nullptr);
    SendMessage(edit, WM_CHAR, u'x', 0);

    EXPECT_EQ(subclass.seen, 3);
    EXPECT_EQ(GetWindowText(edit), u"abx");
    EXPECT_EQ(GetWindowLongPtr(edit, GWLP_WNDPROC), original);
    EXPECT_EQ(GetWindowLongPtr(edit, GWLP_USERDATA), 0);
}

TEST(Window, SubclassOfAMissingWindowStaysDetached)
{
    NoX subclass;

    // The test relies on no window having this handle value.
    subclass.Attach(reinterpret_cast<HWND>(uintptr_t(0x7fffffff)));

    EXPECT_EQ(subclass.GetControl(), nullptr);
}

TEST(Window, PaintsIntoItsSurface)
{
    class Red : public XWindow {
    public:
        void OnEraseBackground(HDC dc) override
        {
            // A COLORREF holds red in its lowest byte, so 0x0000FF is pure red.
            HBRUSH brush = CreateSolidBrush(0x0000FF);
            FillRect(dc, {0, 0, 300, 300}, brush);
            // The brush belongs to this call; without the delete, each erase would leak a GDI
            // object.
            DeleteObject(brush);
        }
    } window;
    window.Create(XStr(u"paint"), 0, 0, 40, 30);

    PumpMessages();

    EXPECT_EQ(GetWindowPixel(window.GetHandle(), 0, 0), 0x0000FFu);
    // The last pixel of the 40 by 30 window, so together with 0,0 it shows that the fill reached
    // opposite corners.
    EXPECT_EQ(GetWindowPixel(window.GetHandle(), 39, 29), 0x0000FFu);
}

} // namespace
