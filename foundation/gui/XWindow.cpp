/*
 * Connects window messages to C++ objects in two ways. For its own windows, Create registers a
 * class and passes the object to CreateWindowEx; XWindowProc attaches it to the handle on
 * WM_CREATE, then finds it through a locked registry and calls Dispatch. Dispatch tries OnMessage
 * first, then the handler for the message, and falls back to DefWindowProc when handled ends as
 * zero. For existing controls, XSubClassCtrl swaps the window procedure and keeps the object
 * pointer in the control's user data; unhandled messages go on to the previous procedure.
 */
#include "foundation/gui/XWindow.h"

#include <algorithm>

using namespace gui;

namespace {

// The registry of live windows and the class counter, under one lock.
struct Registry {
    Registry() { (void)lock.Create(static_cast<const char*>(nullptr)); }
    XMutex lock; // unnamed
    // Pointers only, not owned: Attach adds an object and Close takes it out.
    std::vector<XWindow*> windows;
    int32_t classCounter = 0;
};

Registry& GetRegistry()
{
    static Registry* registry = new Registry; // reachable from any thread until the end
    return *registry;
}

constexpr int kClassAttempts = 10;

} // namespace

XWindow::XWindow() { (void)windowMutex_.Create(static_cast<const char*>(nullptr)); }

// Close runs here at the base level, so an OnDestroy it triggers is XWindow's own; a derived class
// that wants its override called must close the window earlier.
XWindow::~XWindow()
{
    Close();
    if (largeIcon_)
        DestroyIcon(largeIcon_);
    if (smallIcon_)
        DestroyIcon(smallIcon_);
}

void XWindow::Create(const XStr& title, int left, int top, int right, int bottom)
{
    Close();
    {
        XMutexLock lock(GetRegistry().lock);
        // Each window gets its own class. With counter 0 and tick count 5000 the name is
        // "XWnd0-5000".
        className_ = XStr::Formatted(u"XWnd%i-%i", GetRegistry().classCounter, static_cast<int32_t>(GetTickCount()));
        ++GetRegistry().classCounter;
    }
    WNDCLASSEX windowClass;
    // Without CS_DBLCLKS the system would send no double-click messages, and OnDoubleClick would
    // not run.
    windowClass.style = CS_OWNDC | CS_DBLCLKS;
    windowClass.lpfnWndProc = XWindowProc;
    bool registered = false;
    // Each retry lengthens the name by one "x", so the third attempt tries "XWnd0-5000xx".
    for (int attempt = 0; attempt < kClassAttempts && !registered; ++attempt) {
        if (attempt > 0)
            className_.Append(u"x");
        windowClass.lpszClassName = std::u16string(className_.View());
        registered = RegisterClassEx(windowClass);
    }
    if (!registered) {
        // An empty name tells Close that there is no class to unregister.
        className_ = XStr();
        return;
    }
    // The arguments are edges, so left 100 and right 500 give a width of 400. Passing this lets
    // XWindowProc attach the object while this call is still running.
    HWND created = CreateWindowEx(0, className_.View(), title.View(), WS_POPUP | WS_VISIBLE | WS_BORDER | WS_SYSMENU,
                                  left, top, right - left, bottom - top, nullptr, 0, this);
    // Attach has normally stored this handle already; on failure this resets it to null.
    window_ = created;
}

void XWindow::Close()
{
    if (window_) {
        ShowWindow(window_, SW_HIDE);
        {
            XMutexLock lock(windowMutex_);
            timers_.clear();
        }
        // Sends WM_DESTROY before returning. window_ and the registry entry must still be in place
        // here, or OnDestroy would not be reached.
        DestroyWindow(window_);
    }
    if (!className_.IsEmpty()) {
        // Must follow DestroyWindow, since a class cannot be unregistered while a window of it
        // exists.
        UnregisterClass(className_.View());
        className_ = XStr();
    }
    {
        XMutexLock lock(GetRegistry().lock);
        auto& list = GetRegistry().windows;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    window_ = nullptr;
}

void XWindow::Move(int x, int y)
{
    if (!window_)
        return;
    RECT rect{};
    if (!GetWindowRect(window_, rect))
        rect = RECT();
    // The value -12345 keeps a coordinate: Move(-12345, 40) changes only the top edge. Size and
    // stacking order stay as they are.
    SetWindowPos(window_, nullptr, x == -12345 ? rect.left : x, y == -12345 ? rect.top : y, rect.right - rect.left,
                 rect.bottom - rect.top, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
}

XWindow* XWindow::FromHandle(HWND window)
{
    XMutexLock lock(GetRegistry().lock);
    // A null handle matches nothing, even an entry whose window_ is null.
    for (XWindow* w : GetRegistry().windows)
        if (w->window_ == window && window)
            return w;
    return nullptr;
}

void XWindow::Attach(HWND window)
{
    window_ = window;
    XMutexLock lock(GetRegistry().lock);
    GetRegistry().windows.push_back(this);
}

LRESULT XWindow::Dispatch(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam)
{
    handled = 0;
    if (!window_)
        return 0;
    LRESULT result = OnMessage(window, message, wParam, lParam, handled);
    if (handled)
        return result;
    // Handlers start out as having handled the message; one that clears the flag passes it on to
    // DefWindowProc.
    handled = 1;
    result = 0;
    switch (message) {
    case WM_ACTIVATE:
        if (LOWORD(wParam) == WA_INACTIVE)
            OnDeactivate(reinterpret_cast<HWND>(lParam), HIWORD(wParam));
        else
            OnActivate(reinterpret_cast<HWND>(lParam), HIWORD(wParam), LOWORD(wParam));
        break;
    case WM_CLOSE:
        // Counts as handled, so DefWindowProc does not destroy the window; that is left to
        // OnClose.
        OnClose();
        break;
    case WM_CONTEXTMENU:
        OnContextMenu(reinterpret_cast<HWND>(wParam), GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
        break;
    case WM_COMMAND: {
        int id = LOWORD(wParam);
        int code = HIWORD(wParam);
        // Code 0 is a button click or menu choice. A click on button 1 calls OnOK and then
        // OnCommand(1, ..., 0); other codes reach OnCommand alone.
        if (code == 0) {
            switch (id) {
            case 1: OnOK(); break;
            case 2: OnCancel(); break;
            case 3: OnAbort(); break;
            case 4: OnRetry(); break;
            case 5: OnIgnore(); break;
            case 6: OnYes(); break;
            case 7: OnNo(); break;
            case 8: OnCloseButton(); break;
            case 9: OnHelp(); break;
            default: break;
            }
        }
        OnCommand(id, reinterpret_cast<HWND>(lParam), code);
        break;
    }
    case WM_CREATE:
    case WM_INITDIALOG:
        OnCreate();
        handled = 1;
        break;
    case WM_DESTROY:
        OnDestroy();
        break;
    case WM_DRAWITEM: {
        auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
        OnDrawItem(item ? item->hwndItem : nullptr, item ? static_cast<int>(item->CtlID) : 0, item);
        break;
    }
    case WM_ERASEBKGND:
        OnEraseBackground(reinterpret_cast<HDC>(wParam));
        // A result of 1 tells the system that the background has been erased.
        if (handled)
            result = 1;
        break;
    case WM_SHOWWINDOW:
        if (wParam)
            OnShow(lParam);
        else
            OnHide(lParam);
        break;
    case WM_KEYDOWN:
        OnKeyDown(static_cast<uint32_t>(wParam), lParam);
        break;
    case WM_KEYUP:
        OnKeyUp(static_cast<uint32_t>(wParam), lParam);
        break;
    case WM_CHAR:
        OnChar(static_cast<char16_t>(LOWORD(wParam)));
        break;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
        OnMouseDown(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), message, wParam);
        break;
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDBLCLK:
        OnDoubleClick(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), message, wParam);
        break;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
        OnMouseUp(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), message, wParam);
        break;
    case WM_MOUSEMOVE:
        OnMouseMove(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), wParam);
        break;
    case WM_MOUSEWHEEL:
        // The wheel distance is signed: a high word of 0xFF88 becomes -120.
        OnMouseWheel(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), static_cast<int16_t>(HIWORD(wParam)), LOWORD(wParam));
        break;
    case WM_MOVE:
        OnMove(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
        break;
    case WM_NOTIFY:
        result = OnNotify(reinterpret_cast<NMHDR*>(lParam));
        break;
    case WM_PAINT:
        OnPaint();
        // DefWindowProc must still run to validate the update region, or WM_PAINT would keep
        // coming.
        handled = 0;
        break;
    case WM_SIZE:
        OnSize(LOWORD(static_cast<uintptr_t>(lParam)), HIWORD(static_cast<uintptr_t>(lParam)), static_cast<int>(wParam));
        break;
    case WM_SYSCOMMAND:
        // The system uses the low four bits itself, so 0xF012 arrives as 0xF010. DefWindowProc
        // then carries out the command.
        OnSysCommand(static_cast<uint32_t>(wParam & 0xFFF0));
        handled = 0;
        break;
    case WM_TIMER: {
        // Held while OnTimer runs, so a Close on another thread waits before clearing timers_.
        XMutexLock lock(windowMutex_);
        for (auto& timer : timers_) {
            if (timer->id == wParam) {
                OnTimer(static_cast<uint32_t>(wParam), timer->value);
                break;
            }
        }
        break;
    }
    case WM_CTLCOLORSTATIC: {
        HBRUSH brush = OnCtlColorStatic();
        // The brush itself is the reply to this message, so it is returned directly instead of
        // through result.
        if (handled)
            return reinterpret_cast<LRESULT>(brush);
        break;
    }
    case WM_CTLCOLORDLG: {
        HBRUSH brush = OnCtlColorDlg();
        if (handled)
            return reinterpret_cast<LRESULT>(brush);
        break;
    }
    default:
        handled = 0;
        break;
    }
    if (handled)
        return result;
    return DefWindowProc(window, message, wParam, lParam);
}

LRESULT XWindowProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CREATE) {
        auto* create = reinterpret_cast<CREATESTRUCT*>(lParam);
        // Attaching before the lookup below lets WM_CREATE itself reach OnCreate. Earlier messages
        // find no object and get default handling.
        if (create && create->lpCreateParams)
            static_cast<XWindow*>(create->lpCreateParams)->Attach(window);
    }
    if (XWindow* object = XWindow::FromHandle(window))
        return object->Dispatch(window, message, wParam, lParam);
    return DefWindowProc(window, message, wParam, lParam);
}

// ---------------------------------------------------------------------------

XSubClassCtrl::~XSubClassCtrl() { Attach(nullptr); }

// Releases the current control first, so one object serves one control at a time; null only
// detaches. A control that is already destroyed is just forgotten.
void XSubClassCtrl::Attach(HWND control)
{
    if (control_) {
        if (IsWindow(control_)) {
            SetWindowLongPtr(control_, GWLP_USERDATA, 0);
            if (previousProc_)
                SetWindowLongPtr(control_, GWLP_WNDPROC, reinterpret_cast<intptr_t>(previousProc_));
        }
        control_ = nullptr;
        previousProc_ = nullptr;
    }
    if (!control)
        return;
    control_ = control;
    // Stored before the procedure is swapped, because XSubClassProc finds its object here.
    SetWindowLongPtr(control, GWLP_USERDATA, reinterpret_cast<intptr_t>(this));
    intptr_t previous = SetWindowLongPtr(control, GWLP_WNDPROC, reinterpret_cast<intptr_t>(&XSubClassProc));
    // The swap failed, so the user data is cleared and the object stays detached.
    if (previous == 0) {
        SetWindowLongPtr(control, GWLP_USERDATA, 0);
        control_ = nullptr;
        return;
    }
    previousProc_ = reinterpret_cast<WNDPROC>(previous);
}

LRESULT XSubClassProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam)
{
    auto* object = reinterpret_cast<XSubClassCtrl*>(GetWindowLongPtr(window, GWLP_USERDATA));
    if (!object || !object->GetPreviousProc())
        return 0;
    // Copied before OnMessage, because a handler that detaches the control resets the member, and
    // the message must still reach the old procedure.
    WNDPROC previous = object->GetPreviousProc();
    int32_t handled = 0;
    LRESULT result = object->OnMessage(window, message, wParam, lParam, handled);
    if (handled)
        return result;
    return CallWindowProc(previous, window, message, wParam, lParam);
}
