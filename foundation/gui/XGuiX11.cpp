// The X11 backend: one X window per top-level window, painted from the
// window's image surface; X input events become window messages.
#include "foundation/core/XUtf8.h"
#include "foundation/gui/internal/GuiInternal.h"

#include <cairo-xlib.h>
#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <map>

namespace gui::internal {
namespace {

// Two presses closer than this, at about the same place, are a double click.
constexpr unsigned long kDoubleClickMs = 500;
// Slack in pixels on each axis, limit included: a second press at x 104 still pairs with one at
// 100, one at 105 does not.
constexpr int kDoubleClickSlop = 4;

// Owns the display connection and one X window plus cairo surface per top-level handle. The two
// maps mirror each other, so CreateTopLevel and DestroyTopLevel must change both. WaitForInput
// pulls events and Translate finds the handle by X window before passing them on.
class X11Backend : public Backend {
public:
    explicit X11Backend(Display* display) : display_(display)
    {
        screen_ = DefaultScreen(display_);
        deleteWindow_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
        netWmName_ = XInternAtom(display_, "_NET_WM_NAME", False);
        utf8String_ = XInternAtom(display_, "UTF8_STRING", False);
    }
    ~X11Backend() override
    {
        // Each surface draws on its window and each window lives on the connection, so they are
        // released in that order.
        for (auto& [handle, top] : tops_) {
            cairo_surface_destroy(top.surface);
            XDestroyWindow(display_, top.window);
        }
        XCloseDisplay(display_);
    }

    int Dpi() override
    {
        // The desktop's font DPI setting; the physical size X reports is
        // often made up.
        if (const char* value = XGetDefault(display_, "Xft", "dpi")) {
            int dpi = atoi(value);
            // atoi gives 0 for text that is not a number, so the range test also sends an
            // unreadable setting to the default of 96; 144 is taken, 600 is not.
            if (dpi >= 48 && dpi <= 480)
                return dpi;
        }
        return 96;
    }

    RECT Desktop() override { return {0, 0, DisplayWidth(display_, screen_), DisplayHeight(display_, screen_)}; }

    bool CreateTopLevel(HWND handle, const RECT& rect, std::u16string_view title) override
    {
        // X refuses a window of zero width or height, so an empty or inverted rectangle becomes
        // one pixel.
        int width = std::max<int>(rect.right - rect.left, 1);
        int height = std::max<int>(rect.bottom - rect.top, 1);
        ::Window window = XCreateSimpleWindow(display_, RootWindow(display_, screen_), rect.left, rect.top,
                                              static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                              BlackPixel(display_, screen_), WhitePixel(display_, screen_));
        if (!window)
            return false;
        XSelectInput(display_, window,
                     ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                         StructureNotifyMask | FocusChangeMask);
        // Announcing WM_DELETE_WINDOW makes the window manager send a ClientMessage when the user
        // closes the window, which Translate turns into a close request. Without it the manager
        // may cut the whole connection.
        XSetWMProtocols(display_, window, &deleteWindow_, 1);
        XSizeHints* hints = XAllocSizeHints();
        if (hints) {
            hints->flags = USPosition | PPosition | PMinSize | PMaxSize;
            hints->x = rect.left;
            hints->y = rect.top;
            // Equal minimum and maximum sizes tell the window manager that the user may not resize
            // the window.
            hints->min_width = hints->max_width = width;
            hints->min_height = hints->max_height = height;
            XSetWMNormalHints(display_, window, hints);
            XFree(hints);
        }
        Top top;
        top.window = window;
        top.surface = cairo_xlib_surface_create(display_, window, DefaultVisual(display_, screen_), width, height);
        // The entry must be in the map before SetTitle runs, because SetTitle looks the handle up
        // and does nothing if it is missing.
        tops_[handle] = top;
        byWindow_[window] = handle;
        SetTitle(handle, title);
        return true;
    }

    void DestroyTopLevel(HWND handle) override
    {
        auto it = tops_.find(handle);
        if (it == tops_.end())
            return;
        // The surface goes before the window it draws on, and the tops_ entry goes last because
        // the iterator is still read until then.
        cairo_surface_destroy(it->second.surface);
        byWindow_.erase(it->second.window);
        XDestroyWindow(display_, it->second.window);
        XFlush(display_);
        tops_.erase(it);
    }

    void MoveTopLevel(HWND handle, const RECT& rect) override
    {
        auto it = tops_.find(handle);
        if (it == tops_.end())
            return;
        int width = std::max<int>(rect.right - rect.left, 1);
        int height = std::max<int>(rect.bottom - rect.top, 1);
        XMoveResizeWindow(display_, it->second.window, rect.left, rect.top, static_cast<unsigned>(width),
                          static_cast<unsigned>(height));
        // Cairo does not notice that the window has changed size; without this call drawing would
        // still be clipped to the old one.
        cairo_xlib_surface_set_size(it->second.surface, width, height);
        XFlush(display_);
    }

    void ShowTopLevel(HWND handle, bool visible) override
    {
        auto it = tops_.find(handle);
        if (it == tops_.end())
            return;
        if (visible)
            XMapRaised(display_, it->second.window);
        else
            XUnmapWindow(display_, it->second.window);
        XFlush(display_);
    }

    void SetTitle(HWND handle, std::u16string_view title) override
    {
        auto it = tops_.find(handle);
        if (it == tops_.end())
            return;
        std::string utf8 = Utf16ToUtf8(title);
        // XStoreName writes the old Latin-1 property. The second property carries the same title
        // marked as UTF-8, so other scripts come through in window managers that read it.
        XStoreName(display_, it->second.window, utf8.c_str());
        XChangeProperty(display_, it->second.window, netWmName_, utf8String_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
    }

    void Present(HWND handle, cairo_surface_t* surface) override
    {
        auto it = tops_.find(handle);
        if (it == tops_.end() || !surface)
            return;
        cairo_t* cr = cairo_create(it->second.surface);
        // SOURCE replaces the window's pixels, alpha included, where the default operator would
        // blend the new image over the old one.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, surface, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        // Cairo must hand its pending drawing to Xlib before XFlush can send it to the server.
        cairo_surface_flush(it->second.surface);
        XFlush(display_);
    }

    // Blocks with no timeout until input arrives, then translates what is queued and returns true.
    // False means that no window is left or that the connection has failed, so the caller's loop
    // can end.
    bool WaitForInput() override
    {
        for (;;) {
            if (tops_.empty())
                return false;
            // Events that Xlib has already read into its queue no longer make the socket readable,
            // so polling without this check could sleep on waiting input.
            if (!XPending(display_)) {
                pollfd fd{ConnectionNumber(display_), POLLIN, 0};
                // A failed poll, for example one interrupted by a signal, starts the round again,
                // including the test for remaining windows.
                if (poll(&fd, 1, -1) < 0)
                    continue;
                if (fd.revents & (POLLERR | POLLHUP))
                    return false;
            }
            // Handling one event may destroy a window; later events for it are dropped because
            // HandleOf no longer finds it.
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                Translate(event);
            }
            return true;
        }
    }

private:
    struct Top {
        ::Window window = 0;
        cairo_surface_t* surface = nullptr;
    };

    HWND HandleOf(::Window window)
    {
        auto it = byWindow_.find(window);
        return it == byWindow_.end() ? nullptr : it->second;
    }

    // Folds left and right modifiers, and both Enter keys, into one code. Returns 0 for a keysym
    // with no counterpart here, which callers take as no key.
    static uint32_t VirtualKey(KeySym sym)
    {
        switch (sym) {
        case XK_Return:
        case XK_KP_Enter:
            return VK_RETURN;
        case XK_Tab:
        // X reports Shift+Tab under this keysym of its own.
        case XK_ISO_Left_Tab:
            return VK_TAB;
        case XK_BackSpace:
            return VK_BACK;
        case XK_Escape:
            return VK_ESCAPE;
        case XK_space:
            return VK_SPACE;
        case XK_Left:
            return VK_LEFT;
        case XK_Right:
            return VK_RIGHT;
        case XK_Up:
            return VK_UP;
        case XK_Down:
            return VK_DOWN;
        case XK_Home:
            return VK_HOME;
        case XK_End:
            return VK_END;
        case XK_Prior:
            return VK_PRIOR;
        case XK_Next:
            return VK_NEXT;
        case XK_Delete:
            return VK_DELETE;
        case XK_Shift_L:
        case XK_Shift_R:
            return VK_SHIFT;
        case XK_Control_L:
        case XK_Control_R:
            return VK_CONTROL;
        default:
            break;
        }
        // Both letter cases give the capital's code: XK_c is 'A' + 2, which is 'C'.
        if (sym >= XK_a && sym <= XK_z)
            return static_cast<uint32_t>('A' + (sym - XK_a));
        if (sym >= XK_A && sym <= XK_Z)
            return static_cast<uint32_t>('A' + (sym - XK_A));
        if (sym >= XK_0 && sym <= XK_9)
            return static_cast<uint32_t>('0' + (sym - XK_0));
        return 0;
    }

    void Translate(XEvent& event)
    {
        HWND top = HandleOf(event.xany.window);
        if (!top)
            return;
        switch (event.type) {
        case Expose:
            // count tells how many Expose events still follow. A burst counted 2, 1, 0 therefore
            // causes one repaint, at the last.
            if (event.xexpose.count == 0)
                Invalidate(top);
            break;
        case ClientMessage:
            if (static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow_)
                RequestClose(top);
            break;
        case ButtonPress: {
            const XButtonEvent& b = event.xbutton;
            // X reports a wheel notch as a press of button 4 (up) or 5 (down); 120 is the standard
            // Windows delta for one notch.
            if (b.button == 4 || b.button == 5) {
                InjectMouse(top, b.x, b.y, WM_MOUSEWHEEL, b.button == 4 ? 120 : -120);
                break;
            }
            uint32_t down = b.button == 1 ? WM_LBUTTONDOWN : b.button == 3 ? WM_RBUTTONDOWN : WM_MBUTTONDOWN;
            // A press at (103, 52) at time 1300 pairs with one at (100, 50) at time 1000: 300 ms
            // is under 500, and 3 and 2 are within the slop. The window under the pointer must
            // also have asked for double clicks in its class style.
            bool twice = b.button == lastButton_ && top == lastTop_ && b.time - lastTime_ < kDoubleClickMs &&
                         std::abs(b.x - lastX_) <= kDoubleClickSlop && std::abs(b.y - lastY_) <= kDoubleClickSlop &&
                         (ClassStyle(ChildAt(top, b.x, b.y)) & CS_DBLCLKS);
            // In the Windows numbering each button's double-click message is its down message plus
            // 2, such as 0x0201 and 0x0203 for the left.
            InjectMouse(top, b.x, b.y, twice ? down + 2 : down);
            // No button has number 0, so a third quick press starts a new pair and does not count
            // as another double click.
            lastButton_ = twice ? 0 : b.button;
            lastTop_ = top;
            lastTime_ = b.time;
            lastX_ = b.x;
            lastY_ = b.y;
            break;
        }
        case ButtonRelease: {
            const XButtonEvent& b = event.xbutton;
            // Wheel buttons send releases as well; these have no window message and stop here.
            if (b.button >= 1 && b.button <= 3)
                InjectMouse(top, b.x, b.y, b.button == 1 ? WM_LBUTTONUP : b.button == 3 ? WM_RBUTTONUP : WM_MBUTTONUP);
            break;
        }
        case KeyPress: {
            char text[8] = {};
            KeySym sym = 0;
            int n = XLookupString(&event.xkey, text, sizeof(text), &sym, nullptr);
            uint32_t key = VirtualKey(sym);
            char16_t character = 0;
            // The single byte is Latin-1, whose values equal the UTF-16 codes, so 0xE9 becomes
            // U+00E9. Control bytes are kept out: Ctrl+C yields 0x03 and is sent as the key alone.
            // Enter, Backspace and Tab get their character from the branch below.
            if (n == 1 && static_cast<unsigned char>(text[0]) >= 0x20 && static_cast<unsigned char>(text[0]) != 0x7F)
                character = static_cast<unsigned char>(text[0]);
            else if (key == VK_RETURN || key == VK_BACK || key == VK_TAB)
                character = static_cast<char16_t>(key == VK_RETURN ? u'\r' : key == VK_BACK ? u'\b' : u'\t');
            if (key || character)
                InjectKeyDown(key, character);
            break;
        }
        case KeyRelease: {
            // Index 0 is the unshifted keysym, so releasing a letter gives the same code whether
            // or not Shift is still down.
            KeySym sym = XLookupKeysym(&event.xkey, 0);
            if (uint32_t key = VirtualKey(sym))
                InjectKeyUp(key);
            break;
        }
        default:
            break;
        }
    }

    Display* display_;
    int screen_ = 0;
    Atom deleteWindow_ = 0;
    Atom netWmName_ = 0;
    Atom utf8String_ = 0;
    std::map<HWND, Top> tops_;
    std::map<::Window, HWND> byWindow_;
    // Zero means there is no earlier press to pair with.
    unsigned lastButton_ = 0;
    HWND lastTop_ = nullptr;
    Time lastTime_ = 0;
    int lastX_ = 0;
    int lastY_ = 0;
};

} // namespace

// Returns null when DISPLAY is unset or empty or the server cannot be opened, so the caller must
// test the result. On success the backend takes over the connection and closes it in its
// destructor.
std::unique_ptr<Backend> CreateX11Backend()
{
    const char* name = getenv("DISPLAY");
    if (!name || !*name)
        return nullptr;
    Display* display = XOpenDisplay(name);
    if (!display)
        return nullptr;
    return std::make_unique<X11Backend>(display);
}

} // namespace gui::internal
