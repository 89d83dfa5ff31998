#pragma once

#include "foundation/core/XStr.h"
#include "foundation/gui/XGdiResources.h"
#include "foundation/gui/XGui.h"

#include <cstdint>
#include <memory>
#include <vector>

// Position flags of a display-list coordinate; the low 16 bits are the offset.
enum : int32_t {
    kDisplayHalfExtent = 0x10000,  // add half the extent (width or height of the list)
    kDisplayFullExtent = 0x20000,  // add the extent
    kDisplayLessSize = 0x40000,    // subtract the item's size
    kDisplayLessHalfSize = 0x80000, // subtract half the item's size
    kDisplayNegative = 0x100000,   // the offset is negative
    kDisplayCentre = kDisplayHalfExtent | kDisplayLessHalfSize,
};

// The colour that paints nothing, as a fill or frame colour.
constexpr gui::COLORREF kDisplayNoColour = 0xEEFFFFFF;

struct XDisplayFill {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    gui::COLORREF colour = 0;
    uint32_t stateMask = 0;
    int32_t z = 0;
};

struct XDisplayRectangle {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    gui::COLORREF fillColour = 0;
    gui::COLORREF penColour = 0;
    uint32_t stateMask = 0;
    int32_t z = 0;
    int32_t cornerSize = 0; // 0: square corners
};

struct XDisplayFrame {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    gui::COLORREF colour = 0;
    uint8_t focus = 0; // draw a focus rectangle instead
    uint32_t stateMask = 0;
    int32_t z = 0;
};

struct XDisplayGradient {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    gui::COLORREF topLeft = 0, topRight = 0, bottomLeft = 0, bottomRight = 0;
    uint32_t stateMask = 0;
    int32_t z = 0;
    std::unique_ptr<XMemBitmap> cache; // the gradient at its last drawn size
    int32_t cachedWidth = 0;
    int32_t cachedHeight = 0;
    uint8_t dropCache = 0; // release the cache after each draw
};

struct XDisplayIcon {
    XIcon icon; // owned
    int32_t x = 0, y = 0;
    uint32_t stateMask = 0;
    int32_t z = 0;
    gui::HICON source = nullptr; // borrowed: a fresh duplicate is drawn each time
};

struct XDisplayText {
    int32_t x = 0, y = 0;
    XStr text;
    XStr face; // empty: the default face
    gui::COLORREF colour = 0;
    uint8_t bold = 0, italic = 0, underline = 0;
    int32_t fontHeight = 0; // 0: ScaleForDpi(13)
    int32_t maxWidth = 0;   // 0: no limit
    uint32_t stateMask = 0;
    int32_t z = 0;
};

// A retained list of drawing items, drawn any number of times at any origin.
// Coordinates may be tied to the list's width and height and to the item's
// own size (see the position flags), and a state mask shows or hides items.
class XDisplayList {
public:
    XDisplayList() = default;
    ~XDisplayList();
    XDisplayList(const XDisplayList&) = delete;
    XDisplayList& operator=(const XDisplayList&) = delete;

    // Each add copies the description, gives it the next z number and returns
    // the list's own record.
    XDisplayFill* AddFill(const XDisplayFill& item);
    XDisplayRectangle* AddRectangle(const XDisplayRectangle& item);
    XDisplayFrame* AddFrame(const XDisplayFrame& item);
    XDisplayGradient* AddGradient(const XDisplayGradient& item);
    // Keeps a duplicate of the description's icon; the source stays borrowed.
    XDisplayIcon* AddIcon(gui::HICON icon, int32_t x, int32_t y, uint32_t stateMask, gui::HICON source);
    XDisplayText* AddText(const XDisplayText& item);

    // Deletes every item; resets margins, minimum size, z numbers and state.
    void Clear();
    // The size the items need, plus margins, at least the minimum size.
    gui::SIZE Measure();
    // Draws the visible items with z number z at the origin.
    void Render(gui::HDC dc, int originX, int originY, int32_t z);

    std::vector<std::unique_ptr<XDisplayText>>& Texts() { return texts_; }

    int32_t width = 0;
    int32_t height = 0;
    uint8_t dirty = 0;
    int32_t marginWidth = 0;
    int32_t marginHeight = 0;
    int32_t minWidth = 0;
    int32_t minHeight = 0;
    int32_t nextZ = 0;
    uint32_t stateMask = 0;

private:
    int32_t TakeZ();
    bool Visible(uint32_t mask, int32_t z, int32_t wanted) const;

    std::vector<std::unique_ptr<XDisplayFill>> fills_;
    std::vector<std::unique_ptr<XDisplayRectangle>> rectangles_;
    std::vector<std::unique_ptr<XDisplayFrame>> frames_;
    std::vector<std::unique_ptr<XDisplayGradient>> gradients_;
    std::vector<std::unique_ptr<XDisplayIcon>> icons_;
    std::vector<std::unique_ptr<XDisplayText>> texts_;
};

// Resolves one coordinate against an extent, the item's size along the same
// axis and an origin.
int ResolveDisplayCoordinate(int32_t value, int extent, int size, int origin);

// Fills the rectangle, inclusive on all four sides, with a gradient between
// the four corner colours.
void DrawGradientRect(gui::HDC dc, const gui::RECT& rect, gui::COLORREF topLeft, gui::COLORREF topRight,
                      gui::COLORREF bottomLeft, gui::COLORREF bottomRight);
