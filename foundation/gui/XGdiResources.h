#pragma once

#include "foundation/core/XStr.h"
#include "foundation/gui/XGui.h"

#include <cstdint>

// Small owners of drawing objects for the window classes: a window's device
// context, an off-screen bitmap with its memory context, one selected object,
// a font that draws, measures and shortens text, and an icon. They run on the
// thread that owns the windows and report failure only by 0 or false.

// length x screen DPI / 96, truncated towards zero. The DPI is read once.
int ScaleForDpi(int length);
// The same scaling for a given DPI.
int ScaleLengthForDpi(int length, int dpi);

// The device context of one window (or the screen) for a scope.
class XWindowDC {
public:
    explicit XWindowDC(gui::HWND window) : window(window), dc(gui::GetDC(window)) {}
    ~XWindowDC()
    {
        if (dc)
            gui::ReleaseDC(window, dc);
        dc = nullptr;
    }
    XWindowDC(const XWindowDC&) = delete;
    XWindowDC& operator=(const XWindowDC&) = delete;

    gui::HWND window;
    gui::HDC dc;
};

// An off-screen bitmap, optionally selected into a memory context it owns.
class XMemBitmap {
public:
    XMemBitmap() = default;
    ~XMemBitmap();
    XMemBitmap(const XMemBitmap&) = delete;
    XMemBitmap& operator=(const XMemBitmap&) = delete;

    // Replaces the bitmap by one of the given size (none when either is 0),
    // compatible with dc or the screen. The memory context is not touched.
    void Create(gui::HDC dc, int width, int height);
    // Drops the memory context; with a bitmap, makes a new one compatible
    // with dc and selects the bitmap into it.
    void SelectIntoDC(gui::HDC dc);
    // Drops context and bitmap, then Create and SelectIntoDC.
    void Recreate(gui::HDC dc, int width, int height);
    int GetWidth() const;
    int GetHeight() const;
    // Copies from the bitmap's origin to (x, y) of target; -1 stands for the
    // bitmap's own width or height. 0 without context, target or bitmap.
    int Draw(gui::HDC target, int x, int y, int width, int height, uint32_t rop) const;

    gui::HDC GetMemDC() const { return memDC_; }
    gui::HBITMAP GetBitmap() const { return bitmap_; }

private:
    void DropContext();

    gui::HBITMAP bitmap_ = nullptr;
    gui::HGDIOBJ previous_ = nullptr;
    gui::HDC memDC_ = nullptr;
    uint8_t ownsContext_ = 0;
};

// One drawing object (a brush in practice) selected into a context for a
// scope; deleted at the end unless it is shared.
class XGdiSelection {
public:
    XGdiSelection(gui::HDC dc, gui::HGDIOBJ object, bool shared);
    ~XGdiSelection();
    XGdiSelection(const XGdiSelection&) = delete;
    XGdiSelection& operator=(const XGdiSelection&) = delete;

private:
    gui::HGDIOBJ previous_ = nullptr;
    gui::HDC dc_ = nullptr;
    bool shared_ = false;
    gui::HGDIOBJ object_ = nullptr;
};

// A font with the state it changed in the context it is selected into.
class XFont {
public:
    XFont() = default;
    ~XFont();
    XFont(const XFont&) = delete;
    XFont& operator=(const XFont&) = delete;

    // Creates the font (face: UTF-8, "Tahoma" when null, empty or 32 bytes or
    // longer; height: the cell height) and selects it into dc when given.
    void Create(gui::HDC dc, const char* face, int height, gui::COLORREF textColour, bool bold, bool italic,
                bool underline);
    // Selects the font into dc with its text colour and background mode.
    void SelectInto(gui::HDC dc);
    // Draws text at (x, y), one line per carriage return.
    void DrawText(int x, int y, const XStr& text);
    // Width of text: the widest line with splitLines, else one run.
    int MeasureText(gui::HDC dc, const XStr& text, bool splitLines);
    // Height of text: lines x cell height of "Ay" plus the gaps between them.
    int MeasureHeight(gui::HDC dc, const XStr& text, bool splitLines);
    // Shortens text with "..." until it is narrower than maxWidth; true when
    // it was shortened.
    bool FitText(int maxWidth, XStr& text);

    gui::HFONT GetHandle() const { return font_; }
    const gui::LOGFONT& GetLogFont() const { return logFont_; }
    bool IsSelected() const { return selected_ != 0; }
    int lineGap = 0;
    uint8_t transparent = 1;

private:
    void Deselect();
    // Runs measure with the font selected into dc (or the context it is
    // selected into when dc is null); 0 when that is not possible.
    template <typename F>
    int WithContext(gui::HDC dc, F measure);
    int CellHeight(gui::HDC dc) const;

    uint8_t selected_ = 0;
    gui::HDC dc_ = nullptr;
    gui::HGDIOBJ previousFont_ = nullptr;
    gui::COLORREF savedTextColour_ = 0;
    int savedBackMode_ = 0;
    gui::HFONT font_ = nullptr;
    gui::LOGFONT logFont_;
    gui::COLORREF textColour_ = 0;
};

// One icon, destroyed with the object.
class XIcon {
public:
    XIcon() = default;
    explicit XIcon(gui::HICON icon) : icon(icon) {}
    ~XIcon();
    XIcon(const XIcon&) = delete;
    XIcon& operator=(const XIcon&) = delete;

    // Loads an icon file (PNG) at 32 x 32. Program files (".exe", ".dll")
    // carry no icons on this system and give none.
    void Load(const XStr& path);
    int GetWidth() const;
    int GetHeight() const;

    gui::HICON icon = nullptr;
};
