#pragma once

#include "foundation/core/XStr.h"
#include "foundation/gui/XGui.h"
#include "foundation/threads/XMutex.h"

#include <cstdint>
#include <memory>
#include <vector>

// The base of our own top-level windows. Each window registers a class of its
// own, is found by its handle in a process-wide registry, and gets every
// message as a call of one virtual operation. OnMessage sees every message
// first and can take it over by setting the handled flag.
class XWindow {
public:
    XWindow();
    virtual ~XWindow();
    XWindow(const XWindow&) = delete;
    XWindow& operator=(const XWindow&) = delete;

    // Closes any window, registers a new class ("XWnd<n>-<ticks>") and
    // creates a visible pop-up window over the rectangle (screen pixels).
    // The handle stays null when that fails.
    void Create(const XStr& title, int left, int top, int right, int bottom);
    // Hides and destroys the window, unregisters the class, leaves the registry.
    void Close();
    // Moves the window, keeping its size; -12345 keeps that coordinate.
    void Move(int x, int y);
    static XWindow* FromHandle(gui::HWND window);
    void Attach(gui::HWND window);
    gui::LRESULT Dispatch(gui::HWND window, uint32_t message, gui::WPARAM wParam, gui::LPARAM lParam);

    gui::HWND GetHandle() const { return window_; }
    const XStr& GetClassName() const { return className_; }

    // The message operations. "Pass" operations clear the handled flag by
    // default, so the message goes on to the default window procedure.
    virtual void OnActivate(gui::HWND other, int minimized, int state) { handled = 0; }
    virtual void OnClose() { handled = 0; }
    virtual void OnContextMenu(gui::HWND window, int x, int y) { handled = 0; }
    virtual void OnCommand(int id, gui::HWND control, int code) {}
    virtual void OnCreate() { handled = 0; }
    virtual void OnDestroy() { handled = 0; }
    virtual void OnDeactivate(gui::HWND other, int minimized) { handled = 0; }
    virtual void OnDrawItem(gui::HWND control, int id, gui::DRAWITEMSTRUCT* item) { handled = 0; }
    virtual void OnEraseBackground(gui::HDC dc) { handled = 0; }
    virtual void OnHide(gui::LPARAM status) { handled = 0; }
    virtual void OnKeyDown(uint32_t key, gui::LPARAM data) { handled = 0; }
    virtual void OnKeyUp(uint32_t key, gui::LPARAM data) { handled = 0; }
    virtual void OnChar(char16_t character) { handled = 0; }
    virtual void OnMouseDown(int x, int y, uint32_t message, gui::WPARAM wParam) { handled = 0; }
    virtual void OnDoubleClick(int x, int y, uint32_t message, gui::WPARAM wParam) { handled = 0; }
    virtual void OnMouseUp(int x, int y, uint32_t message, gui::WPARAM wParam) { handled = 0; }
    virtual void OnMouseMove(int x, int y, gui::WPARAM wParam) { handled = 0; }
    virtual void OnMouseWheel(int x, int y, int delta, int keys) { handled = 0; }
    virtual void OnMove(int x, int y) { handled = 0; }
    virtual gui::LRESULT OnNotify(gui::NMHDR* header)
    {
        handled = 0;
        return 0;
    }
    virtual void OnPaint() { handled = 0; }
    virtual void OnShow(gui::LPARAM status) { handled = 0; }
    virtual void OnSize(int width, int height, int type) { handled = 0; }
    virtual void OnSysCommand(uint32_t command) {}
    virtual void OnTimer(uint32_t id, uint64_t value) { handled = 0; }
    virtual gui::HBRUSH OnCtlColorStatic()
    {
        handled = 0;
        return nullptr;
    }
    virtual gui::HBRUSH OnCtlColorDlg()
    {
        handled = 0;
        return nullptr;
    }
    virtual gui::LRESULT OnMessage(gui::HWND window, uint32_t message, gui::WPARAM wParam, gui::LPARAM lParam,
                                   int32_t& handledOut)
    {
        return 0;
    }
    virtual void OnOK() {}
    virtual void OnCancel() {}
    virtual void OnAbort() {}
    virtual void OnCloseButton() {}
    virtual void OnHelp() {}
    virtual void OnIgnore() {}
    virtual void OnNo() {}
    virtual void OnRetry() {}
    virtual void OnYes() {}

    // Set by the dispatcher before each operation; cleared to pass the
    // message on to the default window procedure.
    int32_t handled = 0;

protected:
    gui::HICON largeIcon_ = nullptr;
    gui::HICON smallIcon_ = nullptr;

private:
    struct TimerRecord {
        uint64_t id;
        uint64_t value;
    };

    gui::HWND window_ = nullptr;
    XStr className_;
    std::vector<std::unique_ptr<TimerRecord>> timers_;
    // Guards the timer records; unnamed, created by the constructor.
    XMutex windowMutex_;
};

// The window procedure of every class XWindow registers.
gui::LRESULT XWindowProc(gui::HWND window, uint32_t message, gui::WPARAM wParam, gui::LPARAM lParam);

// The base of a subclassed child control: its window procedure is replaced
// and every message reaches OnMessage first.
class XSubClassCtrl {
public:
    XSubClassCtrl() = default;
    virtual ~XSubClassCtrl();
    XSubClassCtrl(const XSubClassCtrl&) = delete;
    XSubClassCtrl& operator=(const XSubClassCtrl&) = delete;

    // Detaches from the current control, then (unless null) attaches to this one.
    void Attach(gui::HWND control);
    // Sees every message of the control; set handled to answer it here.
    virtual gui::LRESULT OnMessage(gui::HWND window, uint32_t message, gui::WPARAM wParam, gui::LPARAM lParam,
                                   int32_t& handled)
    {
        return 0;
    }

    gui::HWND GetControl() const { return control_; }
    gui::WNDPROC GetPreviousProc() const { return previousProc_; }

private:
    gui::WNDPROC previousProc_ = nullptr;
    gui::HWND control_ = nullptr;
};

gui::LRESULT XSubClassProc(gui::HWND window, uint32_t message, gui::WPARAM wParam, gui::LPARAM lParam);
