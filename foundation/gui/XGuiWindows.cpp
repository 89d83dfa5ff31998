// The window table, window classes, message queue, focus and input routing,
// and the painting of top-level windows into their surfaces.
#include "foundation/gui/XGui.h"
#include "foundation/gui/internal/GuiInternal.h"

#include <time.h>

#include <algorithm>
#include <utility>
#include <cstdlib>
#include <deque>
#include <map>
#include <unordered_map>

namespace gui {

namespace internal {
namespace {

// Kept in the class table under its upper-cased name. CreateWindowEx copies the name and procedure
// into the new window, while the style is looked up again on each ClassStyle call.
struct WindowClass {
    std::u16string name;
    uint32_t style = 0;
    WNDPROC proc = nullptr;
    HICON icon = nullptr;
    HICON iconSmall = nullptr;
};

// Owned by System::windows and named elsewhere by handle. Sending a message can run a handler that
// destroys the window, so a Window pointer held across a send must be looked up again before use.
struct Window {
    uint64_t id = 0;
    std::u16string className;
    WNDPROC proc = nullptr;
    intptr_t userData = 0;
    intptr_t controlId = 0;
    uint32_t style = 0;
    uint32_t exStyle = 0;
    std::u16string text;
    HWND parent = nullptr;
    // Back to front: PaintWindow goes forwards and ChildAtIn backwards, so the last child is
    // painted on top and hit first.
    std::vector<HWND> children;
    RECT rect; // in the parent's client area; screen coordinates for a top-level window
    // Starts true so that a new window gets its first painting. It covers the whole window, as no
    // smaller dirty area is kept.
    bool invalid = true;
    // Set once by DestroyWindow to stop a second destruction from within a handler;
    // UnregisterClass also ignores windows marked this way.
    bool destroying = false;
    HFONT font = nullptr;
    HICON icon = nullptr;
    HICON iconSmall = nullptr;
    std::unique_ptr<ControlState> control;
    cairo_surface_t* surface = nullptr; // top-level windows only
};

// A headless desktop: windows draw into their surfaces, input is injected.
class HeadlessBackend : public Backend {
public:
    HeadlessBackend(int width, int height, int dpi) : width_(width), height_(height), dpi_(dpi) {}
    int Dpi() override { return dpi_; }
    RECT Desktop() override { return {0, 0, width_, height_}; }
    bool CreateTopLevel(HWND, const RECT&, std::u16string_view) override { return true; }
    void DestroyTopLevel(HWND) override {}
    void MoveTopLevel(HWND, const RECT&) override {}
    void ShowTopLevel(HWND, bool) override {}
    void SetTitle(HWND, std::u16string_view) override {}
    void Present(HWND, cairo_surface_t*) override {}
    // Returning false makes GetMessage end its loop once the queue is empty instead of blocking
    // for input that cannot arrive.
    bool WaitForInput() override { return false; }

private:
    int width_, height_, dpi_;
};

struct System {
    std::unique_ptr<Backend> backend;
    // Separate from the pointer because a null backend is also a remembered choice: creation is
    // not tried again after it fails.
    bool backendChosen = false;
    // Starts at 1 because id 0 would turn into a null handle. Ids are not reused, so a stale
    // handle finds no window rather than a newer one.
    uint64_t nextId = 1;
    std::unordered_map<uint64_t, std::unique_ptr<Window>> windows;
    // In creation order, with the last treated as topmost by WindowFromPoint and as the key target
    // when nothing has the focus.
    std::vector<HWND> topLevels;
    std::map<std::u16string, WindowClass> classes;
    // Holds posted messages; SendMessage calls the window procedure directly and bypasses it.
    std::deque<MSG> queue;
    HWND focus = nullptr;
    HWND capture = nullptr;
    // In screen coordinates, updated by InjectMouse.
    POINT cursor;
    // Set when PumpMessages takes WM_QUIT off the queue, so that an enclosing GetMessage loop
    // still learns of it.
    bool quit = false;
    bool builtinsRegistered = false;
};

System& Sys()
{
    static System* system = new System; // lives as long as the process
    return *system;
}

// The first call settles the backend for the process, unless UseHeadlessBackend has already done
// so, in which case X11 is not touched.
Backend* GetBackend()
{
    System& s = Sys();
    if (!s.backendChosen) {
        s.backendChosen = true;
        s.backend = CreateX11Backend();
    }
    return s.backend.get();
}

// Turns a handle back into its id and looks it up, giving null for a null or stale handle. The
// windows are held by unique_ptr, so the pointer stays good when the table grows, until that
// window is erased.
Window* Find(HWND handle)
{
    if (!handle)
        return nullptr;
    auto it = Sys().windows.find(reinterpret_cast<uint64_t>(handle));
    return it == Sys().windows.end() ? nullptr : it->second.get();
}

HWND HandleOf(const Window* w) { return reinterpret_cast<HWND>(w->id); }

// Folds ASCII letters alone, which makes class names case-insensitive: "Edit" and "EDIT" share one
// key, while letters outside a-z must match exactly.
std::u16string Upper(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
}

// Runs before the class table is used to register or create, so the built-in names are taken first
// and an application registering "edit" is refused as a duplicate.
void RegisterBuiltins()
{
    System& s = Sys();
    if (s.builtinsRegistered)
        return;
    s.builtinsRegistered = true;
    s.classes[u"LISTBOX"] = {u"LISTBOX", CS_DBLCLKS, ListBoxProc, nullptr, nullptr};
    s.classes[u"EDIT"] = {u"EDIT", CS_DBLCLKS, EditProc, nullptr, nullptr};
    s.classes[u"COMBOBOX"] = {u"COMBOBOX", CS_DBLCLKS, ComboBoxProc, nullptr, nullptr};
    s.classes[u"BUTTON"] = {u"BUTTON", CS_DBLCLKS, ButtonProc, nullptr, nullptr};
}

// The non-client edge a window draws around its client area.
int Inset(const Window* w)
{
    // The client edge takes precedence, so a child with both this and WS_BORDER gets 2 pixels, not
    // 3.
    if (w->exStyle & WS_EX_CLIENTEDGE)
        return 2;
    if ((w->style & WS_CHILD) && (w->style & WS_BORDER))
        return 1;
    return 0;
}

// The top-left of a window (its non-client edge) in its top-level surface.
POINT WindowOriginInTop(const Window* w)
{
    // Positions here are relative to the surface, so where the top-level window sits on the
    // desktop plays no part.
    if (!w->parent)
        return {0, 0};
    POINT client{};
    RECT visible{};
    // ClientPlacement calls back into this function for the parent, so the two climb the parent
    // chain together until the top level. With a parent client origin of (12, 22), a child at (5,
    // 5) starts at (17, 27).
    ClientPlacement(w->parent, client, visible);
    return {client.x + w->rect.left, client.y + w->rect.top};
}

// A window shows only if it and all its ancestors have WS_VISIBLE; the style bit of the window
// alone is not enough.
bool Visible(const Window* w)
{
    for (const Window* at = w; at; at = Find(at->parent))
        if (!(at->style & WS_VISIBLE))
            return false;
    return true;
}

bool AnyInvalid(const Window* w)
{
    if (w->invalid)
        return true;
    for (HWND child : w->children)
        if (const Window* c = Find(child); c && AnyInvalid(c))
            return true;
    return false;
}

// Paints in overlay order: edge, background, content, then children recursively. A hidden window
// ends the descent, so its whole subtree is skipped.
void PaintWindow(HWND handle)
{
    Window* w = Find(handle);
    if (!w || !(w->style & WS_VISIBLE))
        return;
    int inset = Inset(w);
    // The rectangle is in the parent's client coordinates, so the edge is drawn through the
    // parent's device context.
    if (inset > 0 && w->parent) {
        // The sunken edge of WS_EX_CLIENTEDGE, or a plain border.
        HDC dc = GetDC(w->parent);
        RECT outer = w->rect;
        HBRUSH dark = CreateSolidBrush(0x7A7A7A);
        FrameRect(dc, outer, dark);
        DeleteObject(dark);
        // The second ring lies one pixel further in. For a rectangle from 0 to 100 the dark frame
        // runs 0 to 100, the light one 1 to 99, and the client area begins at 2.
        if (inset > 1) {
            RECT inner{outer.left + 1, outer.top + 1, outer.right - 1, outer.bottom - 1};
            HBRUSH light = CreateSolidBrush(0xF0F0F0);
            FrameRect(dc, inner, light);
            DeleteObject(light);
        }
        ReleaseDC(w->parent, dc);
    }
    HDC dc = GetDC(handle);
    SendMessage(handle, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    ReleaseDC(handle, dc);
    // The erase handler may have destroyed the window, which would leave the old pointer dangling.
    if ((w = Find(handle)) == nullptr)
        return;
    // Cleared before WM_PAINT, so if the paint handler invalidates the window again, that request
    // survives for the next round.
    w->invalid = false;
    SendMessage(handle, WM_PAINT, 0, 0);
    if ((w = Find(handle)) == nullptr)
        return;
    // A copy, because paint handlers can add or remove children during the loop; handles that have
    // died are skipped by the lookup in PaintWindow.
    std::vector<HWND> children = w->children;
    for (HWND child : children)
        PaintWindow(child);
}

// Paints every top-level window that has something invalid, whole: a parent
// paints over its children, so they are painted again after it.
void PaintInvalid()
{
    // Copied for the same reason as the child list: handlers run while painting and may create or
    // destroy top-level windows.
    std::vector<HWND> tops = Sys().topLevels;
    for (HWND top : tops) {
        Window* w = Find(top);
        if (!w || !(w->style & WS_VISIBLE) || !AnyInvalid(w))
            continue;
        PaintWindow(top);
        // Presented once the whole tree is drawn, so the backend is not handed a half-painted
        // surface.
        if ((w = Find(top)) != nullptr && GetBackend())
            GetBackend()->Present(top, w->surface);
    }
}

// Tells the ancestors of a pressed child about the press, nearest first, with the position
// converted to each one's client area.
void DispatchParentNotify(Window* target, uint32_t message)
{
    if (!(target->style & WS_CHILD) || (target->exStyle & WS_EX_NOPARENTNOTIFY))
        return;
    POINT screen = Sys().cursor;
    for (HWND parent = target->parent; parent; parent = GetParent(parent)) {
        // ScreenToClient changes its argument in place, so each ancestor starts from a fresh copy
        // of the screen point.
        POINT p = screen;
        ScreenToClient(parent, p);
        SendMessage(parent, WM_PARENTNOTIFY, MAKEWPARAM(message, 0), MAKELPARAM(p.x, p.y));
        // The climb ends after the first ancestor that is not itself a child, or when the handler
        // has destroyed the ancestor just notified.
        Window* pw = Find(parent);
        if (!pw || !(pw->style & WS_CHILD))
            break;
    }
}

HWND ChildAtIn(HWND handle, int x, int y)
{
    // x, y in the client area of handle.
    Window* w = Find(handle);
    if (!w)
        return nullptr;
    // Searches from the topmost sibling down. The first visible one containing the point wins, and
    // the siblings beneath it are not considered.
    for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
        Window* c = Find(*it);
        if (!c || !(c->style & WS_VISIBLE))
            continue;
        if (x >= c->rect.left && x < c->rect.right && y >= c->rect.top && y < c->rect.bottom) {
            int inset = Inset(c);
            // Shifts the point into the child's client area: with the child at left 10 and an edge
            // of 2, x 15 becomes 3. If nothing deeper matches, the child itself is the answer.
            HWND deeper = ChildAtIn(*it, x - c->rect.left - inset, y - c->rect.top - inset);
            return deeper ? deeper : *it;
        }
    }
    return nullptr;
}

} // namespace

// The window keeps ownership; the pointer dies with the window or when SetControlState replaces
// the state.
ControlState* GetControlState(HWND window)
{
    Window* w = Find(window);
    return w ? w->control.get() : nullptr;
}

// Takes ownership and frees any earlier state. If the window no longer exists, the new state is
// freed on return.
void SetControlState(HWND window, std::unique_ptr<ControlState> state)
{
    if (Window* w = Find(window))
        w->control = std::move(state);
}

HWND TopLevelOf(HWND window)
{
    Window* w = Find(window);
    while (w && w->parent)
        w = Find(w->parent);
    return w ? HandleOf(w) : nullptr;
}

// Null for a child window. The surface stays owned by the window and is replaced when it is
// resized, so it should be fetched again rather than kept.
cairo_surface_t* WindowSurface(HWND topLevel)
{
    Window* w = Find(topLevel);
    return w ? w->surface : nullptr;
}

// Gives the client origin and the unclipped part of the client area, both in top-level surface
// coordinates. A 100 by 50 child at (10, 20) with a 2-pixel edge has origin (12, 22) and, before
// clipping, a visible area reaching to (108, 68). On failure the outputs are left alone.
bool ClientPlacement(HWND window, POINT& origin, RECT& visible)
{
    Window* w = Find(window);
    if (!w)
        return false;
    POINT at = WindowOriginInTop(w);
    int inset = Inset(w);
    origin = {at.x + inset, at.y + inset};
    visible = {origin.x, origin.y, at.x + (w->rect.right - w->rect.left) - inset,
               at.y + (w->rect.bottom - w->rect.top) - inset};
    // The parent's area is already clipped to its own ancestors, so intersecting with it alone
    // accounts for the whole chain.
    if (w->parent) {
        POINT parentOrigin{};
        RECT parentVisible{};
        if (ClientPlacement(w->parent, parentOrigin, parentVisible)) {
            visible.left = std::max(visible.left, parentVisible.left);
            visible.top = std::max(visible.top, parentVisible.top);
            visible.right = std::min(visible.right, parentVisible.right);
            visible.bottom = std::min(visible.bottom, parentVisible.bottom);
        }
    }
    // A window lying wholly outside its parent would give a negative extent; collapsing it to zero
    // keeps the rectangle empty but well ordered.
    if (visible.right < visible.left)
        visible.right = visible.left;
    if (visible.bottom < visible.top)
        visible.bottom = visible.top;
    return true;
}

uint32_t ClassStyle(HWND window)
{
    Window* w = Find(window);
    if (!w)
        return 0;
    auto it = Sys().classes.find(Upper(w->className));
    return it == Sys().classes.end() ? 0 : it->second.style;
}

// Falls back to the top-level window when no child is hit, without testing the point against its
// bounds.
HWND ChildAt(HWND topLevel, int x, int y)
{
    HWND child = ChildAtIn(topLevel, x, y);
    return child ? child : (Find(topLevel) ? topLevel : nullptr);
}

// The capacity includes the terminator, so "hello" with capacity 4 is stored as "hel" and 3 is
// returned. A null buffer or zero capacity writes nothing.
LRESULT CopyWindowText(std::u16string_view text, WPARAM capacity, LPARAM buffer)
{
    auto* out = reinterpret_cast<char16_t*>(buffer);
    if (!out || capacity == 0)
        return 0;
    size_t n = std::min<size_t>(text.size(), capacity - 1);
    std::copy_n(text.data(), n, out);
    out[n] = 0;
    return static_cast<LRESULT>(n);
}

// No capacity is passed, so the caller's buffer must hold the item and its terminator. The error
// value comes from the caller and is returned for an index out of range or a null buffer.
LRESULT CopyItemText(const std::vector<std::u16string>& items, WPARAM index, LPARAM buffer, LRESULT error)
{
    if (index >= items.size() || !buffer)
        return error;
    const std::u16string& item = items[index];
    auto* out = reinterpret_cast<char16_t*>(buffer);
    std::copy(item.begin(), item.end(), out);
    out[item.size()] = 0;
    return static_cast<LRESULT>(item.size());
}

// Posted rather than sent, so the caller returns before any handler runs and the window can still
// refuse to close.
void RequestClose(HWND topLevel) { PostMessage(topLevel, WM_CLOSE, 0, 0); }

void Invalidate(HWND topLevel) { InvalidateRect(topLevel, nullptr, true); }

// Queues the key for the focused window, or for the last top-level window when there is no focus.
// WM_CHAR follows WM_KEYDOWN, and a zero character means the key types nothing.
void InjectKeyDown(uint32_t virtualKey, char16_t character)
{
    HWND target = Sys().focus;
    if (!target && !Sys().topLevels.empty())
        target = Sys().topLevels.back();
    if (!target)
        return;
    PostMessage(target, WM_KEYDOWN, virtualKey, 1);
    if (character)
        PostMessage(target, WM_CHAR, character, 1);
}

void InjectKeyUp(uint32_t virtualKey)
{
    HWND target = Sys().focus;
    if (!target && !Sys().topLevels.empty())
        target = Sys().topLevels.back();
    if (target)
        PostMessage(target, WM_KEYUP, virtualKey, static_cast<LPARAM>(0xC0000001u));
}

} // namespace internal

using namespace internal;

// Call this before creating top-level windows, since existing ones are not announced to the new
// backend. Marking the choice as made keeps GetBackend from replacing it with X11.
void UseHeadlessBackend(int desktopWidth, int desktopHeight, int dpi)
{
    System& s = Sys();
    s.backendChosen = true;
    s.backend = std::make_unique<HeadlessBackend>(desktopWidth, desktopHeight, dpi);
}

// Asking also makes the choice: the first call may create the X11 backend.
bool HasDisplay() { return GetBackend() != nullptr; }

int GetScreenDpi()
{
    Backend* backend = GetBackend();
    return backend ? backend->Dpi() : 96;
}

// Monotonic, so changes to the wall clock do not affect it. The 32-bit millisecond count wraps
// after about 49.7 days, so compare times by unsigned subtraction.
uint32_t GetTickCount()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

// Refuses an empty name, a missing procedure, or a name already registered in any ASCII letter
// case.
bool RegisterClassEx(const WNDCLASSEX& windowClass)
{
    RegisterBuiltins();
    std::u16string key = Upper(windowClass.lpszClassName);
    if (key.empty() || !windowClass.lpfnWndProc || Sys().classes.count(key))
        return false;
    Sys().classes[key] = {windowClass.lpszClassName, windowClass.style, windowClass.lpfnWndProc, windowClass.hIcon,
                          windowClass.hIconSm};
    return true;
}

bool UnregisterClass(std::u16string_view className)
{
    std::u16string key = Upper(className);
    // Live windows of the class block its removal. Those already being destroyed do not, so a
    // WM_DESTROY handler can unregister the class of its own window.
    for (auto& [id, w] : Sys().windows)
        if (Upper(w->className) == key && !w->destroying)
            return false;
    return Sys().classes.erase(key) > 0;
}

// Builds the window, enters it in the table, then runs the creation messages. Any handler may
// destroy the window along the way, so its existence is checked between steps and null is returned
// if it has gone.
HWND CreateWindowEx(uint32_t exStyle, std::u16string_view className, std::u16string_view title, uint32_t style,
                    int x, int y, int width, int height, HWND parent, uintptr_t id, void* param)
{
    RegisterBuiltins();
    System& s = Sys();
    auto cls = s.classes.find(Upper(className));
    if (cls == s.classes.end())
        return nullptr;
    Window* parentWindow = Find(parent);
    if ((style & WS_CHILD) && !parentWindow)
        return nullptr;
    if (!(style & WS_CHILD)) {
        // Without WS_CHILD the parent is not linked, and the control id is stored as 0. Such a
        // window needs a backend, while a child needs a live parent.
        parentWindow = nullptr;
        if (!GetBackend())
            return nullptr;
    }
    auto window = std::make_unique<Window>();
    window->id = s.nextId++;
    window->className = cls->second.name;
    window->proc = cls->second.proc;
    window->controlId = parentWindow ? static_cast<intptr_t>(id) : 0;
    window->style = style;
    window->exStyle = exStyle;
    window->text = std::u16string(title);
    window->parent = parentWindow ? parent : nullptr;
    window->rect = {x, y, x + std::max(width, 0), y + std::max(height, 0)};
    Window* w = window.get();
    HWND handle = HandleOf(w);
    // Must come before the first message, because SendMessage finds the procedure through this
    // table. Moving the unique_ptr does not move the window, so w remains valid.
    s.windows[w->id] = std::move(window);
    if (parentWindow) {
        parentWindow->children.push_back(handle);
    } else {
        // The surface is at least 1 by 1 even when the window rectangle is empty.
        w->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(width, 1), std::max(height, 1));
        s.topLevels.push_back(handle);
        // If the backend refuses, the steps so far are undone. No message has been sent yet, so
        // this handle is still the last entry in the list.
        if (!GetBackend()->CreateTopLevel(handle, w->rect, title)) {
            cairo_surface_destroy(w->surface);
            s.topLevels.pop_back();
            s.windows.erase(w->id);
            return nullptr;
        }
    }
    CREATESTRUCT create{param, parent, x, y, width, height, style, exStyle};
    // Creation is abandoned when WM_NCCREATE returns 0, in which case WM_CREATE is not sent, or
    // when WM_CREATE returns -1.
    if (!SendMessage(handle, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) ||
        SendMessage(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(handle);
        return nullptr;
    }
    if (!Find(handle))
        return nullptr;
    // Reports the initial size, so that code laying out its children on WM_SIZE also runs for a
    // window that is never resized.
    SendMessage(handle, WM_SIZE, SIZE_RESTORED, MAKELPARAM(width, height));
    if (!Find(handle))
        return nullptr;
    if ((style & WS_VISIBLE) && !parentWindow) {
        GetBackend()->ShowTopLevel(handle, true);
        SendMessage(handle, WM_ACTIVATE, WA_ACTIVE, 0);
        // The new window takes the focus only if nothing has it, so a WM_ACTIVATE handler that
        // focused a child keeps its choice.
        if (!Sys().focus || TopLevelOf(Sys().focus) != handle)
            if (Find(handle) && !Sys().focus)
                SetFocus(handle);
    }
    return Find(handle) ? handle : nullptr;
}

// Releases focus and capture, notifies the window, destroys its children, then unlinks and frees
// it. Returns false for a dead handle or one whose destruction is already under way.
bool DestroyWindow(HWND handle)
{
    Window* w = Find(handle);
    if (!w || w->destroying)
        return false;
    w->destroying = true;
    System& s = Sys();
    // The focus is cleared before the message goes out, so the handler sees no focused window. A
    // focused descendant counts too, as it is about to go with its ancestor.
    if (s.focus && (s.focus == handle || IsChild(handle, s.focus))) {
        HWND old = s.focus;
        s.focus = nullptr;
        SendMessage(old, WM_KILLFOCUS, 0, 0);
    }
    if (s.capture && (s.capture == handle || IsChild(handle, s.capture)))
        s.capture = nullptr;
    if (!w->parent && GetBackend())
        GetBackend()->ShowTopLevel(handle, false);
    // Sent while the children still exist, so the handler can still read their contents.
    SendMessage(handle, WM_DESTROY, 0, 0);
    if ((w = Find(handle)) == nullptr)
        return true;
    // Each child removes itself from the original list as it is destroyed, which would upset a
    // loop over that list.
    std::vector<HWND> children = w->children;
    for (HWND child : children)
        DestroyWindow(child);
    // The entry is still there, because the destroying mark makes nested DestroyWindow calls on
    // this handle return early.
    w = Find(handle);
    if (Window* parent = Find(w->parent)) {
        auto& list = parent->children;
        list.erase(std::remove(list.begin(), list.end(), handle), list.end());
        // The area the child covered now belongs to the parent and needs repainting.
        parent->invalid = true;
    } else {
        s.topLevels.erase(std::remove(s.topLevels.begin(), s.topLevels.end(), handle), s.topLevels.end());
        if (GetBackend())
            GetBackend()->DestroyTopLevel(handle);
    }
    if (w->surface)
        cairo_surface_destroy(w->surface);
    // Frees the window along with its control state; w must not be used after this.
    s.windows.erase(w->id);
    return true;
}

bool IsWindow(HWND window) { return Find(window) != nullptr; }

// True at any depth below the parent; a window is not its own child.
bool IsChild(HWND parent, HWND window)
{
    for (Window* w = Find(window); w && w->parent; w = Find(w->parent))
        if (w->parent == parent)
            return true;
    return false;
}

HWND GetParent(HWND window)
{
    Window* w = Find(window);
    return w ? w->parent : nullptr;
}

// Answers GW_CHILD alone, with the first child in the list, which is the lowest in paint order.
HWND GetWindow(HWND window, int relation)
{
    Window* w = Find(window);
    if (!w || relation != GW_CHILD || w->children.empty())
        return nullptr;
    return w->children.front();
}

// Null stands for the desktop, and GetClientRect accepts it as such to give the desktop's size.
HWND GetDesktopWindow() { return nullptr; }

// Fallback for messages a window procedure does not handle. It also holds the shared text and font
// storage, so a window that answers WM_GETTEXT itself need not use the text field.
LRESULT DefWindowProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam)
{
    Window* w = Find(window);
    if (!w)
        return 0;
    switch (message) {
    case WM_NCCREATE:
        return 1;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_SYSCOMMAND:
        // The low four bits are masked off before the comparison, so SC_CLOSE with any of them set
        // still closes the window.
        if ((wParam & 0xFFF0) == SC_CLOSE)
            SendMessage(window, WM_CLOSE, 0, 0);
        return 0;
    case WM_SETTEXT: {
        const auto* text = reinterpret_cast<const char16_t*>(lParam);
        // A null pointer clears the text.
        w->text = text ? text : u"";
        if (!w->parent && GetBackend())
            GetBackend()->SetTitle(window, w->text);
        w->invalid = true;
        return 1;
    }
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(w->text.size());
    case WM_GETTEXT:
        return CopyWindowText(w->text, wParam, lParam);
    case WM_SETFONT:
        w->font = reinterpret_cast<HFONT>(wParam);
        if (LOWORD(static_cast<uintptr_t>(lParam)))
            w->invalid = true;
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(w->font);
    // The position was packed in screen coordinates by InjectMouse, so it can be passed up
    // unchanged.
    case WM_MOUSEWHEEL:
        // Goes on to the parent, as a wheel the window does not use.
        if (w->parent)
            return SendMessage(w->parent, message, wParam, lParam);
        return 0;
    default:
        return 0;
    }
}

// Lets a replacement procedure forward to the one it displaced, as returned by SetWindowLongPtr. A
// null procedure yields 0.
LRESULT CallWindowProc(WNDPROC proc, HWND window, uint32_t message, WPARAM wParam, LPARAM lParam)
{
    return proc ? proc(window, message, wParam, lParam) : 0;
}

// Runs the handler at once, ahead of anything queued, and returns its result. A dead window gives
// 0, which callers cannot tell from a handler that returned 0.
LRESULT SendMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam)
{
    Window* w = Find(window);
    if (!w || !w->proc)
        return 0;
    WNDPROC proc = w->proc;
    return proc(window, message, wParam, lParam);
}

// A null window is accepted: PeekMessage hands such a message out, but DispatchMessage ignores it.
bool PostMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam)
{
    if (window && !Find(window))
        return false;
    Sys().queue.push_back({window, message, wParam, lParam});
    return true;
}

// Takes the next message off the queue. Painting waits until the queue is empty, so many changes
// made by queued messages are covered by one repaint.
bool PeekMessage(MSG& message)
{
    System& s = Sys();
    for (;;) {
        if (s.queue.empty())
            PaintInvalid();
        // Tested a second time because paint handlers may have posted messages.
        if (s.queue.empty())
            return false;
        message = s.queue.front();
        s.queue.pop_front();
        // Messages whose window died while they were queued are dropped, and the loop tries the
        // next.
        if (message.message == WM_QUIT || !message.hwnd || Find(message.hwnd))
            return true;
    }
}

// Waits on the backend when there is nothing to do. It returns false on quit, and also when there
// is no backend or it cannot wait.
bool GetMessage(MSG& message)
{
    for (;;) {
        if (Sys().quit)
            return false;
        if (PeekMessage(message))
            return message.message != WM_QUIT;
        Backend* backend = GetBackend();
        if (!backend || !backend->WaitForInput())
            return false;
    }
}

void TranslateMessage(const MSG&)
{
    // The backends deliver WM_CHAR with the key press already.
}

LRESULT DispatchMessage(const MSG& message)
{
    if (!message.hwnd)
        return 0;
    return SendMessage(message.hwnd, message.message, message.wParam, message.lParam);
}

// Runs until the queue is empty and painting is done, including messages posted by the handlers it
// calls.
void PumpMessages()
{
    MSG message;
    while (PeekMessage(message)) {
        if (message.message == WM_QUIT) {
            Sys().quit = true;
            break;
        }
        DispatchMessage(message);
    }
}

// Joins the end of the queue, so messages posted earlier are still handled first.
void PostQuitMessage(int code) { Sys().queue.push_back({nullptr, WM_QUIT, static_cast<WPARAM>(code), 0}); }

intptr_t GetWindowLongPtr(HWND window, int index)
{
    Window* w = Find(window);
    if (!w)
        return 0;
    switch (index) {
    case GWLP_WNDPROC:
        return reinterpret_cast<intptr_t>(w->proc);
    case GWLP_USERDATA:
        return w->userData;
    case GWL_ID:
        return w->controlId;
    case GWL_STYLE:
        return w->style;
    case GWL_EXSTYLE:
        return w->exStyle;
    default:
        return 0;
    }
}

// Returns the previous value, or 0 on failure; a previous value of 0 looks the same. A null
// procedure is refused.
intptr_t SetWindowLongPtr(HWND window, int index, intptr_t value)
{
    Window* w = Find(window);
    if (!w)
        return 0;
    intptr_t old = GetWindowLongPtr(window, index);
    switch (index) {
    case GWLP_WNDPROC:
        if (!value)
            return 0;
        w->proc = reinterpret_cast<WNDPROC>(value);
        break;
    case GWLP_USERDATA:
        w->userData = value;
        break;
    case GWL_ID:
        w->controlId = value;
        break;
    case GWL_STYLE:
        w->style = static_cast<uint32_t>(value);
        // The style decides the border and visibility, so a change calls for repainting.
        w->invalid = true;
        break;
    case GWL_EXSTYLE:
        w->exStyle = static_cast<uint32_t>(value);
        w->invalid = true;
        break;
    default:
        return 0;
    }
    return old;
}

bool GetWindowRect(HWND window, RECT& rect)
{
    Window* w = Find(window);
    if (!w)
        return false;
    if (!w->parent) {
        rect = w->rect;
        return true;
    }
    // A child's rectangle is shifted by its parent's client origin in the surface and then by the
    // top-level position. With a borderless top level at (100, 100), a direct child at (10, 20) is
    // reported at (110, 120).
    POINT origin{};
    RECT visible{};
    ClientPlacement(w->parent, origin, visible);
    Window* top = Find(TopLevelOf(window));
    int dx = top->rect.left + origin.x;
    int dy = top->rect.top + origin.y;
    rect = {w->rect.left + dx, w->rect.top + dy, w->rect.right + dx, w->rect.bottom + dy};
    return true;
}

bool GetClientRect(HWND window, RECT& rect)
{
    if (!window) {
        // The desktop window.
        Backend* backend = GetBackend();
        if (!backend)
            return false;
        rect = backend->Desktop();
        return true;
    }
    Window* w = Find(window);
    if (!w)
        return false;
    int inset = Inset(w);
    // The edge is taken off both sides, so a 100-wide window with a 2-pixel edge has a 96-wide
    // client area; windows smaller than their edges give 0.
    rect = {0, 0, std::max(0, w->rect.right - w->rect.left - 2 * inset),
            std::max(0, w->rect.bottom - w->rect.top - 2 * inset)};
    return true;
}

// Moves, resizes or both. The second handle is unused, so stacking order does not change.
bool SetWindowPos(HWND window, HWND, int x, int y, int width, int height, uint32_t flags)
{
    Window* w = Find(window);
    if (!w)
        return false;
    RECT r = w->rect;
    if (!(flags & SWP_NOMOVE)) {
        // Right and bottom are shifted while left and top still hold the old position. Going from
        // left 10, right 110 to x 30 gives right 130; setting left first would make the shift
        // zero.
        r.right += x - r.left;
        r.bottom += y - r.top;
        r.left = x;
        r.top = y;
    }
    if (!(flags & SWP_NOSIZE)) {
        r.right = r.left + std::max(width, 0);
        r.bottom = r.top + std::max(height, 0);
    }
    bool moved = r.left != w->rect.left || r.top != w->rect.top;
    bool sized = (r.right - r.left) != (w->rect.right - w->rect.left) || (r.bottom - r.top) != (w->rect.bottom - w->rect.top);
    // Stored before any message is sent, so WM_MOVE and WM_SIZE handlers read the new geometry.
    w->rect = r;
    if (Window* parent = Find(w->parent))
        parent->invalid = true;
    w->invalid = true;
    if (!w->parent) {
        // The new surface starts without the old picture; the invalid mark set above gets it
        // repainted.
        if (sized) {
            cairo_surface_destroy(w->surface);
            w->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max<int>(r.right - r.left, 1),
                                                    std::max<int>(r.bottom - r.top, 1));
        }
        if (GetBackend())
            GetBackend()->MoveTopLevel(window, r);
    }
    if (moved)
        SendMessage(window, WM_MOVE, 0, MAKELPARAM(r.left, r.top));
    if (sized && Find(window))
        SendMessage(window, WM_SIZE, SIZE_RESTORED, MAKELPARAM(r.right - r.left, r.bottom - r.top));
    return true;
}

// Returns whether the window was shown before, not whether the call succeeded. Commands other than
// SW_HIDE all mean show, and no message is sent if nothing changes.
bool ShowWindow(HWND window, int command)
{
    Window* w = Find(window);
    if (!w)
        return false;
    bool was = (w->style & WS_VISIBLE) != 0;
    bool show = command != SW_HIDE;
    if (was == show)
        return was;
    // Sent before the style bit changes, so the handler still sees the old visibility. It may
    // destroy the window, hence the lookup after it.
    SendMessage(window, WM_SHOWWINDOW, show ? 1 : 0, 0);
    if ((w = Find(window)) == nullptr)
        return was;
    w->style = show ? (w->style | WS_VISIBLE) : (w->style & ~uint32_t(WS_VISIBLE));
    w->invalid = true;
    if (Window* parent = Find(w->parent))
        parent->invalid = true;
    if (!w->parent && GetBackend())
        GetBackend()->ShowTopLevel(window, show);
    return was;
}

bool IsWindowVisible(HWND window)
{
    Window* w = Find(window);
    return w && Visible(w);
}

// The rectangle and erase flag are ignored and the whole window is marked. Drawing follows when
// the queue runs empty or UpdateWindow is called.
bool InvalidateRect(HWND window, const RECT*, bool)
{
    Window* w = Find(window);
    if (!w)
        return false;
    w->invalid = true;
    return true;
}

// Paints at once instead of waiting for an empty queue, and repaints the entire top-level window
// that contains the given one. False means it was hidden or had nothing invalid.
bool UpdateWindow(HWND window)
{
    HWND top = TopLevelOf(window);
    Window* w = Find(top);
    if (!w || !(w->style & WS_VISIBLE) || !AnyInvalid(w))
        return false;
    PaintWindow(top);
    if ((w = Find(top)) != nullptr && GetBackend())
        GetBackend()->Present(top, w->surface);
    return true;
}

bool SetWindowText(HWND window, std::u16string_view text)
{
    // A string view need not end in a terminator, but WM_SETTEXT carries a bare pointer, so a
    // terminated copy is sent.
    std::u16string copy(text);
    return SendMessage(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(copy.c_str())) != 0;
}

std::u16string GetWindowText(HWND window)
{
    int length = GetWindowTextLength(window);
    // One extra character leaves room for the terminator: "abc" needs a buffer of 4. The string is
    // then cut to the count the window reports.
    std::u16string text(static_cast<size_t>(length) + 1, u'\0');
    LRESULT n = SendMessage(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(std::max<LRESULT>(n, 0)));
    return text;
}

int GetWindowTextLength(HWND window) { return static_cast<int>(SendMessage(window, WM_GETTEXTLENGTH, 0, 0)); }

HWND SetFocus(HWND window)
{
    System& s = Sys();
    if (window && !Find(window))
        return nullptr;
    HWND old = s.focus;
    if (old == window)
        return old;
    // Changed before either message, so GetFocus in the handlers already names the new window.
    s.focus = window;
    if (old && Find(old))
        SendMessage(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
    // The WM_KILLFOCUS handler may have moved the focus or destroyed the new window; WM_SETFOCUS
    // is then withheld.
    if (window && Find(window) && s.focus == window)
        SendMessage(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    return old;
}

HWND GetFocus() { return Find(Sys().focus) ? Sys().focus : nullptr; }

// Returns the previous holder. The handle is stored unchecked; InjectMouse falls back to hit
// testing if it is no longer a window.
HWND SetCapture(HWND window)
{
    return std::exchange(Sys().capture, window);
}

void ReleaseCapture() { Sys().capture = nullptr; }

bool GetCursorPos(POINT& point)
{
    point = Sys().cursor;
    return true;
}

// Subtracts the screen position of the client origin, so points left of or above the client area
// come out negative.
bool ScreenToClient(HWND window, POINT& point)
{
    POINT origin{0, 0};
    if (!ClientToScreen(window, origin))
        return false;
    point.x -= origin.x;
    point.y -= origin.y;
    return true;
}

bool ClientToScreen(HWND window, POINT& point)
{
    POINT origin{};
    RECT visible{};
    if (!ClientPlacement(window, origin, visible))
        return false;
    Window* top = Find(TopLevelOf(window));
    point.x += top->rect.left + origin.x;
    point.y += top->rect.top + origin.y;
    return true;
}

HWND WindowFromPoint(POINT point)
{
    auto& tops = Sys().topLevels;
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
        Window* top = Find(*it);
        if (!top || !(top->style & WS_VISIBLE))
            continue;
        if (point.x >= top->rect.left && point.x < top->rect.right && point.y >= top->rect.top &&
            point.y < top->rect.bottom)
            return ChildAt(*it, point.x - top->rect.left, point.y - top->rect.top);
    }
    return nullptr;
}

void MessageBeep(uint32_t) {}

// Icons are held per window, so setting one does not affect other windows of the same class.
HICON GetClassIcon(HWND window, bool small)
{
    Window* w = Find(window);
    if (!w)
        return nullptr;
    return small ? w->iconSmall : w->icon;
}

void SetClassIcon(HWND window, bool small, HICON icon)
{
    if (Window* w = Find(window))
        (small ? w->iconSmall : w->icon) = icon;
}

// Routes a mouse event given in top-level coordinates. The message is queued, but parent
// notifications for a press are sent before this returns.
void InjectMouse(HWND topLevel, int x, int y, uint32_t message, int wheelDelta)
{
    Window* top = Find(topLevel);
    if (!top)
        return;
    System& s = Sys();
    s.cursor = {top->rect.left + x, top->rect.top + y};
    // A live capture holder receives the event wherever the pointer is; otherwise the deepest
    // visible window under it does.
    HWND target = s.capture && Find(s.capture) ? s.capture : ChildAt(topLevel, x, y);
    Window* w = Find(target);
    if (!w)
        return;
    if (message == WM_MOUSEWHEEL) {
        // The wheel goes to the focused window if there is one, not the one under the pointer,
        // with the delta in the high word and the position in screen coordinates.
        HWND to = GetFocus() ? GetFocus() : target;
        PostMessage(to, message, MAKEWPARAM(0, static_cast<uint32_t>(wheelDelta)), MAKELPARAM(s.cursor.x, s.cursor.y));
        return;
    }
    // Windows that are disabled, or inside a disabled one, take no clicks.
    for (Window* at = w; at; at = Find(at->parent))
        if (at->style & WS_DISABLED)
            return;
    bool press = message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN || message == WM_MBUTTONDOWN ||
                 message == WM_LBUTTONDBLCLK || message == WM_RBUTTONDBLCLK || message == WM_MBUTTONDBLCLK;
    // Ancestors are told of a double click as an ordinary press of the same button.
    if (press)
        DispatchParentNotify(w, message == WM_LBUTTONDBLCLK   ? WM_LBUTTONDOWN
                                : message == WM_RBUTTONDBLCLK ? WM_RBUTTONDOWN
                                : message == WM_MBUTTONDBLCLK ? WM_MBUTTONDOWN
                                                              : message);
    // A parent's notification handler may have destroyed the target.
    if (!Find(target))
        return;
    POINT p = s.cursor;
    ScreenToClient(target, p);
    PostMessage(target, message, 0, MAKELPARAM(p.x, p.y));
}

// The press is fully handled before the release is routed, so a capture taken by the press handler
// also receives the release.
void InjectClick(HWND topLevel, int x, int y)
{
    InjectMouse(topLevel, x, y, WM_LBUTTONDOWN);
    PumpMessages();
    InjectMouse(topLevel, x, y, WM_LBUTTONUP);
    PumpMessages();
}

// Pumping in between lets the key-down handler move the focus; the key-up then goes to the newly
// focused window.
void InjectKey(uint32_t virtualKey, char16_t character)
{
    InjectKeyDown(virtualKey, character);
    PumpMessages();
    InjectKeyUp(virtualKey);
    PumpMessages();
}

// Copies what was last painted, without painting anything itself, into rows with no padding: in a
// 3-wide image, pixel (2, 1) is at index 5. Size 0 by 0 and an empty vector mean there is no
// surface.
std::vector<uint32_t> CaptureWindow(HWND topLevel, int& width, int& height)
{
    width = height = 0;
    Window* w = Find(topLevel);
    if (!w || !w->surface)
        return {};
    // Cairo may hold drawing back, so it must be flushed before the pixel memory is read directly.
    cairo_surface_flush(w->surface);
    width = cairo_image_surface_get_width(w->surface);
    height = cairo_image_surface_get_height(w->surface);
    int stride = cairo_image_surface_get_stride(w->surface);
    const unsigned char* data = cairo_image_surface_get_data(w->surface);
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride)[x] & 0xFFFFFF;
    return pixels;
}

// Returns 0xFFFFFFFF for a missing surface or a point outside it; no pixel can give that value,
// since RGB fills only the low 24 bits.
COLORREF GetWindowPixel(HWND topLevel, int x, int y)
{
    Window* w = Find(topLevel);
    if (!w || !w->surface)
        return 0xFFFFFFFF;
    cairo_surface_flush(w->surface);
    if (x < 0 || y < 0 || x >= cairo_image_surface_get_width(w->surface) || y >= cairo_image_surface_get_height(w->surface))
        return 0xFFFFFFFF;
    const unsigned char* data = cairo_image_surface_get_data(w->surface);
    int stride = cairo_image_surface_get_stride(w->surface);
    uint32_t p = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride)[x];
    // The surface holds red in the high colour byte, so the parts are taken out and repacked in
    // COLORREF order: 0x112233 gives red 0x11, green 0x22 and blue 0x33.
    return RGB(static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p));
}

} // namespace gui
