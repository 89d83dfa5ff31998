#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Our small window system: windows with window procedures and a message queue,
// the standard child controls (list box, edit box, combo box, push button) and
// GDI-style drawing over cairo and pango. It keeps the message model the
// window classes above are written for: a window is a handle, everything it
// learns arrives as a numbered message with two parameters, and controls can
// be subclassed by replacing their window procedure.
//
// Two backends show the top-level windows: X11 for real windows and a headless
// one that draws into image surfaces and takes its input from the caller, for
// tests. Everything runs on one thread, the thread that owns the windows.
namespace gui {

using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using COLORREF = uint32_t; // 0x00BBGGRR

struct WindowTag;
struct DeviceContext;
struct GdiObject;
struct IconImage;
using HWND = WindowTag*; // an id, never dereferenced; stale handles are safe
using HDC = DeviceContext*;
using HGDIOBJ = GdiObject*;
using HBRUSH = GdiObject*;
using HPEN = GdiObject*;
using HFONT = GdiObject*;
using HBITMAP = GdiObject*;
using HICON = IconImage*;
using WNDPROC = LRESULT (*)(HWND, uint32_t, WPARAM, LPARAM);

struct RECT {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
struct POINT {
    int32_t x = 0, y = 0;
};
struct SIZE {
    int32_t cx = 0, cy = 0;
};
struct MSG {
    HWND hwnd = nullptr;
    uint32_t message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};
struct CREATESTRUCT {
    void* lpCreateParams = nullptr;
    HWND hwndParent = nullptr;
    int32_t x = 0, y = 0, cx = 0, cy = 0;
    uint32_t style = 0, exStyle = 0;
};
struct DRAWITEMSTRUCT {
    uint32_t CtlType = 0;
    uint32_t CtlID = 0;
    uint32_t itemID = 0;
    uint32_t itemAction = 0;
    uint32_t itemState = 0;
    HWND hwndItem = nullptr;
    HDC hDC = nullptr;
    RECT rcItem;
    uintptr_t itemData = 0;
};
struct MEASUREITEMSTRUCT {
    uint32_t CtlType = 0;
    uint32_t CtlID = 0;
    uint32_t itemID = 0;
    uint32_t itemWidth = 0;
    uint32_t itemHeight = 0;
    uintptr_t itemData = 0;
};
struct NMHDR {
    HWND hwndFrom = nullptr;
    uintptr_t idFrom = 0;
    uint32_t code = 0;
};
struct LOGFONT {
    int32_t lfHeight = 0;
    int32_t lfWeight = 0;
    uint8_t lfItalic = 0;
    uint8_t lfUnderline = 0;
    char16_t lfFaceName[32] = {};
};
struct WNDCLASSEX {
    uint32_t style = 0;
    WNDPROC lpfnWndProc = nullptr;
    HICON hIcon = nullptr;
    HICON hIconSm = nullptr;
    std::u16string lpszClassName;
};

constexpr uint16_t LOWORD(uintptr_t v) { return static_cast<uint16_t>(v & 0xffff); }
constexpr uint16_t HIWORD(uintptr_t v) { return static_cast<uint16_t>((v >> 16) & 0xffff); }
constexpr int16_t GET_X_LPARAM(LPARAM v) { return static_cast<int16_t>(v & 0xffff); }
constexpr int16_t GET_Y_LPARAM(LPARAM v) { return static_cast<int16_t>((v >> 16) & 0xffff); }
constexpr WPARAM MAKEWPARAM(uint32_t low, uint32_t high) { return (low & 0xffff) | ((high & 0xffff) << 16); }
constexpr LPARAM MAKELPARAM(int32_t low, int32_t high)
{
    return static_cast<LPARAM>(static_cast<uint32_t>((low & 0xffff) | ((high & 0xffff) << 16)));
}
constexpr COLORREF RGB(uint8_t r, uint8_t g, uint8_t b) { return r | (g << 8) | (b << 16); }

// Messages (the numbers other code and tests may rely on).
enum : uint32_t {
    WM_NULL = 0x0000, WM_CREATE = 0x0001, WM_DESTROY = 0x0002, WM_MOVE = 0x0003, WM_SIZE = 0x0005,
    WM_ACTIVATE = 0x0006, WM_SETFOCUS = 0x0007, WM_KILLFOCUS = 0x0008, WM_SETTEXT = 0x000C,
    WM_GETTEXT = 0x000D, WM_GETTEXTLENGTH = 0x000E, WM_PAINT = 0x000F, WM_CLOSE = 0x0010,
    WM_QUIT = 0x0012, WM_ERASEBKGND = 0x0014, WM_SHOWWINDOW = 0x0018, WM_SETFONT = 0x0030,
    WM_GETFONT = 0x0031, WM_DRAWITEM = 0x002B, WM_MEASUREITEM = 0x002C, WM_NOTIFY = 0x004E,
    WM_CONTEXTMENU = 0x007B, WM_NCCREATE = 0x0081, WM_GETDLGCODE = 0x0087, WM_KEYDOWN = 0x0100,
    WM_KEYUP = 0x0101, WM_CHAR = 0x0102, WM_INITDIALOG = 0x0110, WM_COMMAND = 0x0111,
    WM_SYSCOMMAND = 0x0112, WM_TIMER = 0x0113, WM_VSCROLL = 0x0115, WM_CTLCOLORDLG = 0x0136,
    WM_CTLCOLORSTATIC = 0x0138, WM_MOUSEMOVE = 0x0200, WM_LBUTTONDOWN = 0x0201, WM_LBUTTONUP = 0x0202,
    WM_LBUTTONDBLCLK = 0x0203, WM_RBUTTONDOWN = 0x0204, WM_RBUTTONUP = 0x0205, WM_RBUTTONDBLCLK = 0x0206,
    WM_MBUTTONDOWN = 0x0207, WM_MBUTTONUP = 0x0208, WM_MBUTTONDBLCLK = 0x0209, WM_MOUSEWHEEL = 0x020A,
    WM_PARENTNOTIFY = 0x0210,
    // List box
    LB_ADDSTRING = 0x0180, LB_INSERTSTRING = 0x0181, LB_RESETCONTENT = 0x0184, LB_SETCURSEL = 0x0186,
    LB_GETCURSEL = 0x0188, LB_GETTEXT = 0x0189, LB_GETTEXTLEN = 0x018A, LB_GETCOUNT = 0x018B,
    LB_GETTOPINDEX = 0x018E, LB_GETSELITEMS = 0x0191, LB_SETTOPINDEX = 0x0197, LB_GETITEMRECT = 0x0198,
    LB_SETITEMHEIGHT = 0x01A0, LB_GETITEMHEIGHT = 0x01A1,
    // Edit box
    EM_GETSEL = 0x00B0, EM_SETSEL = 0x00B1, EM_GETLINECOUNT = 0x00BA, EM_LINEFROMCHAR = 0x00C9,
    EM_REPLACESEL = 0x00C2,
    // Combo box
    CB_SETEDITSEL = 0x0142, CB_ADDSTRING = 0x0143, CB_GETCOUNT = 0x0146, CB_GETCURSEL = 0x0147,
    CB_GETLBTEXT = 0x0148, CB_GETLBTEXTLEN = 0x0149, CB_SETCURSEL = 0x014E,
};

// Notifications, codes and flags.
enum : uint32_t {
    LBN_SELCHANGE = 1, LBN_DBLCLK = 2, EN_CHANGE = 0x0300, CBN_SELCHANGE = 1, CBN_EDITCHANGE = 5,
    BN_CLICKED = 0, WA_INACTIVE = 0, WA_ACTIVE = 1, ODT_LISTBOX = 2, ODA_DRAWENTIRE = 1,
    ODS_SELECTED = 0x0001, ODS_FOCUS = 0x0010, DLGC_WANTALLKEYS = 4, SC_CLOSE = 0xF060,
    SIZE_RESTORED = 0,
};
constexpr int32_t LB_ERR = -1;
constexpr int32_t CB_ERR = -1;

// Window styles.
enum : uint32_t {
    WS_POPUP = 0x80000000, WS_CHILD = 0x40000000, WS_VISIBLE = 0x10000000, WS_DISABLED = 0x08000000,
    WS_CLIPCHILDREN = 0x02000000, WS_BORDER = 0x00800000, WS_VSCROLL = 0x00200000, WS_SYSMENU = 0x00080000,
    WS_TABSTOP = 0x00010000, WS_EX_CLIENTEDGE = 0x00000200, WS_EX_NOPARENTNOTIFY = 0x00000004,
    LBS_NOTIFY = 0x0001, LBS_MULTIPLESEL = 0x0008, LBS_OWNERDRAWFIXED = 0x0010, LBS_HASSTRINGS = 0x0040,
    LBS_NOINTEGRALHEIGHT = 0x0100, LBS_WANTKEYBOARDINPUT = 0x0400, ES_MULTILINE = 0x0004,
    ES_AUTOVSCROLL = 0x0040, ES_AUTOHSCROLL = 0x0080, ES_WANTRETURN = 0x1000, CBS_DROPDOWN = 0x0002,
    CBS_DROPDOWNLIST = 0x0003, CBS_AUTOHSCROLL = 0x0040, CS_DBLCLKS = 0x0008, CS_OWNDC = 0x0020,
};

// Window data indexes, SetWindowPos flags, ShowWindow commands, GetWindow relations.
enum : int32_t {
    GWLP_WNDPROC = -4, GWL_ID = -12, GWL_STYLE = -16, GWL_EXSTYLE = -20, GWLP_USERDATA = -21,
    SWP_NOSIZE = 0x0001, SWP_NOMOVE = 0x0002, SWP_NOZORDER = 0x0004, SWP_NOACTIVATE = 0x0010,
    SWP_NOOWNERZORDER = 0x0200, SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOW = 5, SW_SHOWDEFAULT = 10,
    GW_CHILD = 5,
};

// Virtual keys.
enum : uint32_t {
    VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_SHIFT = 0x10, VK_CONTROL = 0x11, VK_ESCAPE = 0x1B,
    VK_SPACE = 0x20, VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25,
    VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_DELETE = 0x2E,
};

// ---------------------------------------------------------------------------
// Backends

// The headless backend: top-level windows draw into image surfaces of a
// desktop of the given size and DPI, and input comes only from the Inject
// functions. Call before the first window; tests use it.
void UseHeadlessBackend(int desktopWidth = 1024, int desktopHeight = 768, int dpi = 96);
// Whether windows can be shown: the headless backend, or an X display that
// could be opened ($DISPLAY). Chooses the X11 backend on first use.
bool HasDisplay();
// The screen's logical pixels per inch (96 when unknown).
int GetScreenDpi();
// Milliseconds of a monotonic clock, wrapping at 2^32.
uint32_t GetTickCount();

// ---------------------------------------------------------------------------
// Windows

bool RegisterClassEx(const WNDCLASSEX& windowClass);
bool UnregisterClass(std::u16string_view className);
HWND CreateWindowEx(uint32_t exStyle, std::u16string_view className, std::u16string_view title, uint32_t style,
                    int x, int y, int width, int height, HWND parent, uintptr_t id, void* param);
bool DestroyWindow(HWND window);
bool IsWindow(HWND window);
bool IsChild(HWND parent, HWND window);
HWND GetParent(HWND window);
HWND GetWindow(HWND window, int relation);
HWND GetDesktopWindow();
LRESULT DefWindowProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProc(WNDPROC proc, HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessage(HWND window, uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0);
bool PostMessage(HWND window, uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0);
// Waits for the next message of this thread's windows; false when there will
// be none (WM_QUIT, or the headless backend ran out of input).
bool GetMessage(MSG& message);
// The next message if one is waiting; paints what needs painting first.
bool PeekMessage(MSG& message);
void TranslateMessage(const MSG& message);
LRESULT DispatchMessage(const MSG& message);
// Dispatches every waiting message and paints, until nothing is left.
void PumpMessages();
void PostQuitMessage(int code);

intptr_t GetWindowLongPtr(HWND window, int index);
intptr_t SetWindowLongPtr(HWND window, int index, intptr_t value);
bool GetWindowRect(HWND window, RECT& rect); // screen coordinates
bool GetClientRect(HWND window, RECT& rect); // null: the desktop
bool SetWindowPos(HWND window, HWND after, int x, int y, int width, int height, uint32_t flags);
bool ShowWindow(HWND window, int command);
bool IsWindowVisible(HWND window);
bool InvalidateRect(HWND window, const RECT* rect, bool erase);
bool UpdateWindow(HWND window);
bool SetWindowText(HWND window, std::u16string_view text);
std::u16string GetWindowText(HWND window);
int GetWindowTextLength(HWND window);
HWND SetFocus(HWND window);
HWND GetFocus();
HWND SetCapture(HWND window);
void ReleaseCapture();
bool GetCursorPos(POINT& point);
bool ScreenToClient(HWND window, POINT& point);
bool ClientToScreen(HWND window, POINT& point);
HWND WindowFromPoint(POINT point);
void MessageBeep(uint32_t type);
// The window's icons, as the window class set them.
HICON GetClassIcon(HWND window, bool small);
void SetClassIcon(HWND window, bool small, HICON icon);

// ---------------------------------------------------------------------------
// Input, as the backends deliver it (tests call these directly)

// A mouse button message (WM_LBUTTONDOWN ... WM_MBUTTONDBLCLK, WM_MOUSEWHEEL
// with the delta in wheelDelta) at a point in the top-level window's client
// area: goes to the capturing window or the deepest visible enabled window
// there, after WM_PARENTNOTIFY to its ancestors for button presses; a press
// focuses the window it lands on.
void InjectMouse(HWND topLevel, int x, int y, uint32_t message, int wheelDelta = 0);
// A left click: WM_LBUTTONDOWN then WM_LBUTTONUP, each dispatched.
void InjectClick(HWND topLevel, int x, int y);
// A key press (down, the character when it has one, up) for the focus window.
void InjectKey(uint32_t virtualKey, char16_t character = 0);

// ---------------------------------------------------------------------------
// Drawing

enum : int32_t {
    TRANSPARENT = 1, OPAQUE = 2, PS_SOLID = 0, NULL_BRUSH = 5, SRCCOPY = 0x00CC0020, LOGPIXELSX = 88,
    DT_CALCRECT = 0x0400, DT_EXPANDTABS = 0x0040, DI_NORMAL = 3, GRADIENT_FILL_RECT_H = 0,
};

HDC GetDC(HWND window); // null window: the screen
int ReleaseDC(HWND window, HDC dc);
HDC CreateCompatibleDC(HDC dc);
bool DeleteDC(HDC dc);
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
HBRUSH CreateSolidBrush(COLORREF colour);
HPEN CreatePen(int style, int width, COLORREF colour);
HFONT CreateFontIndirect(const LOGFONT& font);
HGDIOBJ GetStockObject(int object);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
bool DeleteObject(HGDIOBJ object);
bool GetBitmapSize(HBITMAP bitmap, SIZE& size);
int GetDeviceCaps(HDC dc, int index);
COLORREF SetTextColor(HDC dc, COLORREF colour);
COLORREF GetTextColor(HDC dc);
int SetBkMode(HDC dc, int mode);
int GetBkMode(HDC dc);
int FillRect(HDC dc, const RECT& rect, HBRUSH brush);
int FrameRect(HDC dc, const RECT& rect, HBRUSH brush);
bool DrawFocusRect(HDC dc, const RECT& rect);
bool Rectangle(HDC dc, int left, int top, int right, int bottom);
bool RoundRect(HDC dc, int left, int top, int right, int bottom, int width, int height);
bool MoveToEx(HDC dc, int x, int y, POINT* previous);
bool LineTo(HDC dc, int x, int y);
// A horizontal two-colour gradient over [x0, x1) x [y0, y1).
bool GradientFillH(HDC dc, int x0, int y0, COLORREF left, int x1, int y1, COLORREF right);
bool BitBlt(HDC target, int x, int y, int width, int height, HDC source, int sx, int sy, uint32_t rop);
bool GetTextExtentPoint32(HDC dc, std::u16string_view text, SIZE& size);
int32_t TabbedTextOut(HDC dc, int x, int y, std::u16string_view text);
int DrawText(HDC dc, std::u16string_view text, RECT& rect, uint32_t format);
COLORREF GetPixel(HDC dc, int x, int y);

// Icons are ARGB images.
HICON LoadIconFromPng(const std::string& path, int width, int height);
HICON CreateIconFromPixels(int width, int height, const uint32_t* argb);
HICON DuplicateIcon(HICON icon);
bool DestroyIcon(HICON icon);
SIZE GetIconSize(HICON icon);
bool DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height);

// The pixels of a top-level window as last painted (0x00RRGGBB per pixel,
// row by row), for tests and screenshots; empty when there is no such window.
std::vector<uint32_t> CaptureWindow(HWND topLevel, int& width, int& height);
COLORREF GetWindowPixel(HWND topLevel, int x, int y);

} // namespace gui
