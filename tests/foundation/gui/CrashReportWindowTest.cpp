/*
 * Tests the crash report window on two levels: as a dialog inside the test process, and as a
 * separate program run with and without a display. The in-process tests open the dialog, pump
 * messages, then read its rows and pixels or click at computed places. The separate runs go
 * through Spawn and WaitFor, which bound how long a child may take. The fullest one starts a
 * private X server, finds the program's window by title, checks a screenshot and ends the program
 * with a click on Exit. Both levels take sizes and button positions from Layout, so a change to
 * the dialog's geometry has to be made there too.
 */
#include "foundation/gui/CrashReportWindow.h"

#include "GuiTestSupport.h"

#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. Spawn reads it to build a child's environment.
extern char** environ;

namespace {

using namespace gui;

// The layout at the test's DPI: the window's size and the Exit button's place.
struct Layout {
    // Members are initialised in the order they are declared, so each may use only those above it.
    // With no scaling the window is 490 by 240, the list 186 high, and Exit starts at 185, 202
    // with its centre at 245, 214, all relative to the window's corner.
    int width = ScaleForDpi(500) - ScaleForDpi(10);
    int height = ScaleForDpi(250) - ScaleForDpi(10);
    int listHeight = height - ScaleForDpi(38) - 16;
    int exitLeft = width / 2 - ScaleForDpi(120) / 2;
    int exitTop = listHeight + 16;
    int exitCentreX = exitLeft + ScaleForDpi(120) / 2;
    int exitCentreY = exitTop + ScaleForDpi(24) / 2;
};

std::u16string RowString(const XValueList& list, int index)
{
    // The message carries no buffer size, so a row's text must fit 255 units plus the terminator.
    // Zeroing means an unwritten buffer reads as an empty string.
    char16_t buffer[256] = {};
    SendMessage(list.listBox, LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer));
    return buffer;
}

TEST(CrashReportWindow, ShowsTheReportRows)
{
    // In this mode the constructor returns with the window open, so the test pumps the messages
    // itself before looking at anything.
    dlgCrashReport report(XStr(u"/data/crashes/crash-77.dmp"), XStr(kCrashReportTitleServer), CrashReportRun::OpenOnly);
    PumpMessages();
    Layout layout;

    ASSERT_NE(report.GetHandle(), nullptr);
    EXPECT_EQ(GetWindowText(report.GetHandle()), u"Tundo UPnP Server");
    RECT rect{};
    GetWindowRect(report.GetHandle(), rect);
    EXPECT_EQ(rect.right - rect.left, layout.width);
    EXPECT_EQ(rect.bottom - rect.top, layout.height);
    // The desktop's centre is 512, 384; taking off half of an unscaled width of 490 puts the left
    // edge at 267.
    EXPECT_EQ(rect.left, 512 - layout.width / 2) << "centred on the desktop";
    EXPECT_EQ(rect.top, 384 - layout.height / 2);
    XValueList& rows = report.GetRows();
    ASSERT_EQ(rows.GetRowCount(), 4);
    EXPECT_EQ(std::u16string(rows.GetRow(0)->label.View()), u"Tundo UPnP Server has stopped working");
    EXPECT_EQ(RowString(rows, 1), u"Something unexpected happend which led to a crash.");
    EXPECT_EQ(RowString(rows, 2), u"1) Report on support forum");
    EXPECT_EQ(std::u16string(rows.GetRow(2)->buttonText.View()), std::u16string(kSupportForumAddress));
    EXPECT_EQ(RowString(rows, 3), u"2) Send crash dump, helping fix the issue");
    EXPECT_EQ(std::u16string(rows.GetRow(3)->buttonText.View()), u"Crash Dump Location");
    EXPECT_EQ(std::u16string(GetReportDumpPath().View()), u"/data/crashes/crash-77.dmp");
    EXPECT_EQ(GetWindowText(report.GetExitButton()), u"Exit");
    RECT exit{};
    GetWindowRect(report.GetExitButton(), exit);
    // Both rectangles are in screen coordinates, while Layout counts from the window's corner,
    // hence the subtraction.
    EXPECT_EQ(exit.left - rect.left, layout.exitLeft);
    EXPECT_EQ(exit.top - rect.top, layout.exitTop);
}

TEST(CrashReportWindow, PaintsWhiteWithCaptionsAndButton)
{
    dlgCrashReport report(XStr(u"/x/crash-1.dmp"), XStr(kCrashReportTitleScanner), CrashReportRun::OpenOnly);
    PumpMessages();
    HWND window = report.GetHandle();
    Layout layout;
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels = CaptureWindow(window, width, height);
    // Counts exact matches in a rectangle whose right and bottom edges are excluded. There is no
    // bounds check, so callers must stay inside the captured image.
    auto count = [&](uint32_t rgb, int left, int top, int right, int bottom) {
        int n = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x)
                n += pixels[static_cast<size_t>(y * width + x)] == rgb;
        return n;
    };

    // Stops the test on a wrong width, since the regions below are placed by it.
    ASSERT_EQ(width, layout.width);
    EXPECT_EQ(GetWindowPixel(window, 2, 2), 0xFFFFFFu) << "white background";
    EXPECT_EQ(GetWindowPixel(window, layout.exitLeft + 4, layout.exitTop + 3), 0xE1E1E1u) << "Exit button face";
    int rowHeight = ScaleForDpi(37);
    // Rows start 16 pixels down, so without scaling the third row covers 90 up to 127. Only the
    // pure colour counts, which leaves out blended letter edges; the low threshold asks for a
    // caption to be there, not for exact glyphs.
    EXPECT_GT(count(0x800000, width / 2, 16 + 2 * rowHeight, width, 16 + 3 * rowHeight), 5)
        << "row 3's button caption in dark red (RGB 80 00 00) at its right end";
    EXPECT_GT(count(0x000000, 10, 16, width / 2, 16 + rowHeight), 20) << "the title line";
    EXPECT_EQ(std::u16string(report.GetRows().GetRow(0)->label.View()), u"Tundo UPnP Ferndex has stopped working");
}

TEST(CrashReportWindow, ExitClosesTheWindow)
{
    struct Case {
        const char* name;
        bool closeRequest;
    } const cases[] = {{"Exit button", false}, {"close request", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dlgCrashReport report(XStr(u"/x/crash-2.dmp"), XStr(kCrashReportTitleServer), CrashReportRun::OpenOnly);
        PumpMessages();
        // Kept aside because GetHandle gives null after closing, and the old handle is needed to
        // show that the window itself is gone.
        HWND window = report.GetHandle();
        ASSERT_NE(window, nullptr);
        Layout layout;

        // A posted message is handled only when messages are pumped, whereas the injected click is
        // expected to have taken effect by the time the call returns.
        if (c.closeRequest) {
            PostMessage(window, WM_CLOSE);
            PumpMessages();
        } else {
            InjectClick(window, layout.exitCentreX, layout.exitCentreY);
        }

        EXPECT_TRUE(report.IsClosed());
        EXPECT_EQ(report.GetHandle(), nullptr);
        EXPECT_FALSE(IsWindow(window));
        report.RunModal(); // returns at once once closed
    }
}

TEST(CrashReportWindow, RowButtonsOpenForumAndDumpFolder)
{
    // Collects what the buttons ask the desktop to open, so it has to exist before the first
    // click.
    FakeDesktopOpen desktop;
    dlgCrashReport report(XStr(u"/data/Ferndex-r8/crashes/crash-5.dmp"), XStr(kCrashReportTitleServer),
                          CrashReportRun::OpenOnly);
    PumpMessages();
    XValueList& rows = report.GetRows();

    for (int row : {2, 3}) {
        // The list has one editor button that serves the selected row, so its rectangle is read
        // again after each selection.
        rows.SetCurSel(row);
        PumpMessages();
        RECT button{};
        ASSERT_TRUE(GetWindowRect(rows.editor.button, button));
        RECT window{};
        GetWindowRect(report.GetHandle(), window);
        // Clicks the button's midpoint, turned from screen coordinates into window coordinates.
        InjectClick(report.GetHandle(), (button.left + button.right) / 2 - window.left,
                    (button.top + button.bottom) / 2 - window.top);
    }

    // The two openers run side by side; their order is not fixed.
    std::vector<std::string> calls = desktop.Calls(2);
    std::sort(calls.begin(), calls.end());
    ASSERT_EQ(calls.size(), 2u);
    // The folder is opened, not the dump: the file name has been cut from the path.
    EXPECT_EQ(calls[0], "/data/Ferndex-r8/crashes");
    EXPECT_EQ(calls[1], XStr(kSupportForumAddress).ToUtf8());
}

// Starts a program with extra environment entries (replacing those names).
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
            const std::vector<std::string>& dropEnv, posix_spawn_file_actions_t* actions = nullptr)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool drop = false;
        // Adding the equals sign compares whole names at the start of the entry, so dropping
        // DISPLAY leaves WAYLAND_DISPLAY alone.
        for (const auto& name : dropEnv)
            drop |= entry.rfind(name + "=", 0) == 0;
        // Cuts DISPLAY=:5 down to DISPLAY= so that the inherited entry goes and the name appears
        // once. Every extra entry must contain an equals sign; without one the prefix is empty and
        // matches every inherited variable.
        for (const auto& extra : extraEnv)
            drop |= entry.rfind(extra.substr(0, extra.find('=') + 1), 0) == 0;
        if (!drop)
            env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Pointers are gathered only once env is complete, because a growing vector would move its
    // strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // The argument array needs writable char pointers, which the const strings passed in cannot
    // give.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Searches PATH, so tools can be named without a folder. Failure comes back as a nonzero
    // return value.
    if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    return pid;
}

// Waits a bounded while for a child; its wait status, or nothing (and the
// child killed) when it did not end.
std::optional<int> WaitFor(pid_t pid, int seconds)
{
    // Twenty polls a second, 50 ms apart: 60 seconds makes 1200 polls. Sleeps may overrun, so the
    // limit is a minimum.
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The blocking wait after the kill collects the child, so no zombie is left behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
}

TEST(CrashReportWindow, RoleWithoutDisplayEndsAtOnceWithZero)
{
    // Both variables are dropped so that the child finds no display to connect to, even when the
    // test itself runs on a desktop.
    pid_t pid = Spawn({TUNDO_CRASH_REPORT_PROGRAM, "/tmp/crash-1.dmp"}, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_GT(pid, 0);

    std::optional<int> status = WaitFor(pid, 60);

    ASSERT_TRUE(status.has_value()) << "the role waited for a window that cannot exist";
    // The exit code has a meaning only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// An X server of our own on a free display number.
class Xvfb {
public:
    Xvfb()
    {
        int fds[2];
        // Close-on-exec keeps both original ends out of the server; only the copy made as
        // descriptor 3 below survives, because duplicating clears the flag.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // With -displayfd the server picks a free display number itself and writes it to
        // descriptor 3 once it is ready.
        pid_ = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {}, {},
                     &actions);
        posix_spawn_file_actions_destroy(&actions);
        // With our write end closed, a server that dies early shows up as end of file instead of a
        // full wait.
        close(fds[1]);
        std::string number;
        pollfd fd{fds[0], POLLIN, 0};
        // Reads one byte at a time up to the newline, waiting at most 20 seconds for each. The
        // bytes 7 and newline make the display name :7.
        while (pid_ > 0 && poll(&fd, 1, 20000) > 0) {
            char c = 0;
            if (read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        // The name stays empty if no number arrived, which the test takes as its reason to skip.
        if (!number.empty())
            display_ = ":" + number;
    }
    ~Xvfb()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (!WaitFor(pid_, 10))
                kill(pid_, SIGKILL);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

::Window FindWindowNamed(Display* display, const char* name)
{
    ::Window root = DefaultRootWindow(display);
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    ::Window found = 0;
    // Looks only at direct children of the root. That is enough here because no window manager is
    // started on this server to put a frame around the window.
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* title = nullptr;
        XWindowAttributes attributes{};
        if (XFetchName(display, children[i], &title) && title) {
            // A matching title is not enough: the window must also be mapped, or a screenshot
            // could not show it.
            if (strcmp(title, name) == 0 && XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable)
                found = children[i];
            XFree(title);
        }
    }
    if (children)
        XFree(children);
    return found;
}

// Sends a made-up event straight to the window without moving the pointer, so x and y are relative
// to the window. The mask must suit the event type, as it decides which clients receive it, and
// the flush pushes the request out of Xlib's buffer.
void SendButton(Display* display, ::Window window, int type, int x, int y)
{
    XEvent event{};
    event.xbutton.type = type;
    event.xbutton.display = display;
    event.xbutton.window = window;
    event.xbutton.root = DefaultRootWindow(display);
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.button = Button1;
    event.xbutton.same_screen = True;
    event.xbutton.time = CurrentTime;
    XSendEvent(display, window, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event);
    XFlush(display);
}

TEST(CrashReportWindow, ShownOnAnXServerAndEndedByExit)
{
    Xvfb server;
    if (server.display().empty())
        GTEST_SKIP() << "Xvfb cannot start here, so no real window can be shown";
    TempFolder folder;
    std::string dump = folder.path() + "/crash-77.dmp";
    // The temporary stream closes at the end of this statement, so the dump is on disk before the
    // program starts.
    std::ofstream(dump) << "MDMP";
    pid_t report = Spawn({TUNDO_CRASH_REPORT_PROGRAM, dump}, {"DISPLAY=" + server.display()}, {});
    ASSERT_GT(report, 0);
    Display* display = XOpenDisplay(server.display().c_str());
    ASSERT_NE(display, nullptr);

    ::Window window = 0;
    for (int i = 0; i < 1200 && !window; ++i) { // at least a minute
        window = FindWindowNamed(display, "Tundo UPnP Server");
        if (!window)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(window, 0u) << "the report window was never shown";
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    ::Window child = 0;
    int left = 0;
    int top = 0;
    // Finds where the window's corner lies on the root, because the screenshot covers the whole
    // screen.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &left, &top, &child);
    Layout layout;
    EXPECT_EQ(attributes.width, layout.width);
    EXPECT_EQ(attributes.height, layout.height);

    // A screenshot of the screen, taken until the window has been painted.
    std::string shot = folder.path() + "/screenshot.png";
    bool painted = false;
    // A window can be viewable before its first paint, so shots are repeated, up to 50 with a 100
    // ms pause after each miss.
    for (int attempt = 0; attempt < 50 && !painted; ++attempt) {
        pid_t import = Spawn({"import", "-window", "root", shot}, {"DISPLAY=" + server.display()}, {});
        ASSERT_GT(import, 0);
        std::optional<int> status = WaitFor(import, 60);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "import failed";
        cairo_surface_t* image = cairo_image_surface_create_from_png(shot.c_str());
        // A file that cannot be read still gives a surface, one with an error status; it counts as
        // not painted and is released like any other.
        if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
            cairo_surface_flush(image);
            auto pixel = [&](int x, int y) {
                const unsigned char* data = cairo_image_surface_get_data(image);
                int stride = cairo_image_surface_get_stride(image);
                // The stride is in bytes, so it is applied before the cast to 32-bit pixels. The
                // mask removes the top byte, which holds no colour.
                return reinterpret_cast<const uint32_t*>(data + y * stride)[x] & 0xFFFFFF;
            };
            // Checks the same two spots as the in-process paint test, shifted by the window's
            // place on the screen.
            painted = pixel(left + 2, top + 2) == 0xFFFFFF &&
                      pixel(left + layout.exitLeft + 4, top + layout.exitTop + 3) == 0xE1E1E1;
        }
        cairo_surface_destroy(image);
        if (!painted)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(painted) << "the screenshot shows the window with its Exit button";

    // Press and release go out as a pair to make one full click on the centre of Exit.
    SendButton(display, window, ButtonPress, layout.exitCentreX, layout.exitCentreY);
    SendButton(display, window, ButtonRelease, layout.exitCentreX, layout.exitCentreY);
    std::optional<int> status = WaitFor(report, 60);
    XCloseDisplay(display);

    ASSERT_TRUE(status.has_value()) << "Exit did not end the report";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

} // namespace
