/*
 * Builds and runs the window that tells the user of a crash and offers a forum link, the dump's
 * folder and an Exit button. ShowCrashReportDialog makes the window as a local object, whose
 * constructor stores the dump path, creates the window and pumps messages until OnDestroy sets
 * closed_. OnCreate prepares the font, brush, background bitmap and rows that the later message
 * handlers hand out or draw. The row actions receive just the list, so the dump path reaches them
 * through one process-wide string, which each new report overwrites.
 */
#include "foundation/gui/CrashReportWindow.h"

#include "platform/CrashHandler.h"
#include "platform/DesktopOpen.h"

using namespace gui;

namespace {

XStr& ReportDumpPath()
{
    // Allocated once and never deleted, so the reference stays valid even while static objects are
    // destroyed at exit.
    static XStr* path = new XStr;
    return *path;
}

} // namespace

const XStr& GetReportDumpPath() { return ReportDumpPath(); }

dlgCrashReport::dlgCrashReport(const XStr& dumpPath, const XStr& title, CrashReportRun run) : title_(title)
{
    // Stored before the window exists, so a button press cannot find the path of an earlier
    // report.
    ReportDumpPath() = dumpPath;
    Create(title_, ScaleForDpi(10), ScaleForDpi(10), ScaleForDpi(500), ScaleForDpi(250));
    if (run == CrashReportRun::Modal)
        RunModal();
}

dlgCrashReport::~dlgCrashReport()
{
    // Closing comes before the brush is deleted, because the colour handlers lend whiteBrush_ to
    // the window.
    Close();
    if (whiteBrush_)
        DeleteObject(whiteBrush_);
}

void dlgCrashReport::RunModal()
{
    // Ends also when no more input can come (the display went away), where a
    // plain message loop would wait for ever.
    MSG message;
    // OnDestroy can run inside DispatchMessage, so closed_ is tested before waiting for another
    // message. A null handle covers a failed Create.
    while (!closed_ && GetHandle()) {
        if (!GetMessage(message))
            break;
        TranslateMessage(message);
        DispatchMessage(message);
    }
}

void dlgCrashReport::OnCreate()
{
    HWND window = GetHandle();
    dialogFont_.Create(nullptr, nullptr, ScaleForDpi(15), 0, false, false, false);
    whiteBrush_ = CreateSolidBrush(0xFFFFFF);

    RECT desktop{};
    GetClientRect(GetDesktopWindow(), desktop);
    RECT own{};
    GetWindowRect(window, own);
    width_ = own.right - own.left;
    height_ = own.bottom - own.top;
    // Centres the window: a 500 wide window on a 1920 wide desktop starts at 960 - 250 = 710.
    int left = desktop.left + (desktop.right - desktop.left) / 2 - width_ / 2;
    int top = desktop.top + (desktop.bottom - desktop.top) / 2 - height_ / 2;
    SetWindowPos(window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);

    {
        // The white bitmap is filled once here, and OnEraseBackground copies it at each erase.
        XWindowDC dc(window);
        background_.Create(dc.dc, width_, height_);
        background_.SelectIntoDC(dc.dc);
        if (background_.GetMemDC())
            FillRect(background_.GetMemDC(), {0, 0, width_, height_}, whiteBrush_);
    }

    XIcon icon;
    icon.Load(XStr(platform::ReadOwnProgramPath().c_str(), true));
    if (icon.icon) {
        // The window class goes on using its icons after the local icon is gone, so it gets
        // duplicates.
        largeIcon_ = DuplicateIcon(icon.icon);
        smallIcon_ = DuplicateIcon(icon.icon);
        SetClassIcon(window, false, largeIcon_);
        SetClassIcon(window, true, smallIcon_);
    }

    RECT client{};
    GetClientRect(window, client);
    rows_.sizesScaled = 1;
    rows_.defaultRowHeight = ScaleForDpi(37);
    rows_.defaultLabelLeft = ScaleForDpi(14);
    rows_.defaultLabelFontHeight = ScaleForDpi(16);
    rows_.defaultTextLeft = ScaleForDpi(8);
    rows_.textFontHeight = ScaleForDpi(16);
    // The list starts at 16 and ends ScaleForDpi(38) above the client's bottom, where the button
    // begins. Unscaled, a client height of 220 gives a list of 166, a button from 182 to 206 and
    // 14 pixels below it.
    int listHeight = client.bottom - ScaleForDpi(38) - 16;
    rows_.Create(window, 10, 16, client.right - 20, listHeight);

    XValueListRowSpec stopped;
    stopped.label = XStr::Formatted(u"%s has stopped working", title_);
    stopped.labelLeft = ScaleForDpi(8);
    stopped.labelFontHeight = ScaleForDpi(20);
    stopped.labelBold = 1;
    rows_.AddRow(stopped);

    XValueListRowSpec unexpected;
    unexpected.text = u"Something unexpected happend which led to a crash.";
    rows_.AddRow(unexpected);

    XValueListRowSpec forum;
    forum.text = u"1) Report on support forum";
    forum.textLeft = ScaleForDpi(10);
    forum.buttonText = kSupportForumAddress;
    forum.buttonAction = OpenSupportForum;
    rows_.AddRow(forum);

    XValueListRowSpec dump;
    dump.text = u"2) Send crash dump, helping fix the issue";
    dump.textLeft = ScaleForDpi(10);
    dump.buttonText = u"Crash Dump Location";
    dump.buttonAction = ShowDumpInExplorer;
    rows_.AddRow(dump);

    // The id 1 equals Win32's IDOK; OnOK closes the window just as OnClose does.
    exitButton_ = CreateWindowEx(0, u"BUTTON", u"Exit", WS_CHILD | WS_VISIBLE | WS_TABSTOP,
                                 client.right / 2 - ScaleForDpi(120) / 2, listHeight + 16, ScaleForDpi(120),
                                 ScaleForDpi(24), window, 1, nullptr);
    if (exitButton_)
        SendMessage(exitButton_, WM_SETFONT, reinterpret_cast<WPARAM>(dialogFont_.GetHandle()), 1);
}

void dlgCrashReport::OnDestroy()
{
    // Ends the loop in RunModal, which would otherwise ask for another message.
    closed_ = 1;
    rows_.Destroy();
    if (exitButton_)
        DestroyWindow(exitButton_);
    exitButton_ = nullptr;
}

void dlgCrashReport::OnClose() { Close(); }

void dlgCrashReport::OnOK() { Close(); }

void dlgCrashReport::OnEraseBackground(HDC dc)
{
    if (dc && background_.GetBitmap())
        background_.Draw(dc, 0, 0, width_, height_, SRCCOPY);
}

HBRUSH dlgCrashReport::OnCtlColorStatic() { return whiteBrush_; }

HBRUSH dlgCrashReport::OnCtlColorDlg() { return whiteBrush_; }

LRESULT dlgCrashReport::OnMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam, int32_t& handledOut)
{
    // The rows see each message first; WM_GETFONT is answered here only when they left it
    // unhandled.
    LRESULT result = rows_.OnParentMessage(window, message, wParam, lParam, handledOut);
    if (!handledOut && message == WM_GETFONT) {
        handledOut = 1;
        return reinterpret_cast<LRESULT>(dialogFont_.GetHandle());
    }
    return result;
}

int ShowCrashReportDialog(const XStr& dumpPath, const XStr& title)
{
    if (!HasDisplay())
        return 0;
    // The run mode defaults to Modal, so this declaration returns only after the loop has ended.
    dlgCrashReport report(dumpPath, title);
    return 0;
}

int ShowServerCrashReport(const XStr& dumpPath) { return ShowCrashReportDialog(dumpPath, XStr(kCrashReportTitleServer)); }

int ShowScannerCrashReport(const XStr& dumpPath)
{
    return ShowCrashReportDialog(dumpPath, XStr(kCrashReportTitleScanner));
}

void OpenSupportForum(XValueList&) { (void)platform::OpenWithDesktop(XStr(kSupportForumAddress).ToUtf8()); }

void ShowDumpInExplorer(XValueList&)
{
    // The desktop opens the crashes folder; file managers offer no common way
    // to preselect one file through xdg-open.
    std::string path = ReportDumpPath().ToUtf8();
    // "/var/crashes/a.dmp" opens "/var/crashes". For "/a.dmp" the slash is at 0 and the part
    // before it is empty, so "/" is opened instead. A path without a slash names no folder and
    // opens nothing.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return;
    (void)platform::OpenWithDesktop(slash == 0 ? std::string("/") : path.substr(0, slash));
}
