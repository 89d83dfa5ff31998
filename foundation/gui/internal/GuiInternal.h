#pragma once

// Shared between the parts of the window system: the window table, the
// drawing layer and the backends. Not for use outside foundation/.

#include "foundation/gui/XGui.h"

#include <cairo.h>

#include <memory>
#include <string>
#include <vector>

namespace gui::internal {

// What a backend does for the top-level windows.
class Backend {
public:
    virtual ~Backend() = default;
    virtual int Dpi() = 0;
    virtual RECT Desktop() = 0;
    // Creates the backend's window for a top-level window at rect (screen).
    virtual bool CreateTopLevel(HWND window, const RECT& rect, std::u16string_view title) = 0;
    virtual void DestroyTopLevel(HWND window) = 0;
    virtual void MoveTopLevel(HWND window, const RECT& rect) = 0;
    virtual void ShowTopLevel(HWND window, bool visible) = 0;
    virtual void SetTitle(HWND window, std::u16string_view title) = 0;
    // Shows what was painted into the window's surface.
    virtual void Present(HWND window, cairo_surface_t* surface) = 0;
    // Blocks until input arrived (delivered through the Inject functions);
    // false when no input will ever come.
    virtual bool WaitForInput() = 0;
};

// The X11 backend, or null when no display can be opened.
std::unique_ptr<Backend> CreateX11Backend();

// State kept by a built-in control class for its window.
struct ControlState {
    virtual ~ControlState() = default;
};
ControlState* GetControlState(HWND window);
void SetControlState(HWND window, std::unique_ptr<ControlState> state);
// The class procedures of the built-in controls.
LRESULT ListBoxProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
LRESULT EditProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
LRESULT ComboBoxProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
LRESULT ButtonProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);

// The top-level window a window belongs to (itself for a top-level one).
HWND TopLevelOf(HWND window);
// The image surface a top-level window paints into.
cairo_surface_t* WindowSurface(HWND topLevel);
// Where a window's client area lies in its top-level surface, and the part of
// it that is visible through its ancestors (surface coordinates).
bool ClientPlacement(HWND window, POINT& origin, RECT& visible);
// The key input the backend saw: down (with the character it types) and up.
void InjectKeyDown(uint32_t virtualKey, char16_t character);
void InjectKeyUp(uint32_t virtualKey);
// The window's class style (CS_DBLCLKS ...), 0 when unknown.
uint32_t ClassStyle(HWND window);
// The deepest visible window at a point of a top-level window's client area.
HWND ChildAt(HWND topLevel, int x, int y);
// A window close request from the backend (the window manager's close box).
void RequestClose(HWND topLevel);
// The top-level window whose contents the backend must show again.
void Invalidate(HWND topLevel);

// Colour parts of a COLORREF, 0..1.
inline double Red(COLORREF c) { return (c & 0xff) / 255.0; }
inline double Green(COLORREF c) { return ((c >> 8) & 0xff) / 255.0; }
inline double Blue(COLORREF c) { return ((c >> 16) & 0xff) / 255.0; }

// Answers WM_GETTEXT: copies as much of text as fits into a buffer of
// capacity units (the terminator included) and returns the units copied.
LRESULT CopyWindowText(std::u16string_view text, WPARAM capacity, LPARAM buffer);
// Answers LB_GETTEXT and CB_GETLBTEXT: copies the item at index with its
// terminator; error when there is no such item or no buffer.
LRESULT CopyItemText(const std::vector<std::u16string>& items, WPARAM index, LPARAM buffer, LRESULT error);

} // namespace gui::internal
