/*
 * Keeps drawing items of six kinds and paints or measures them on demand. The add methods copy a
 * description into a record of the list's own and stamp it with a number from TakeZ. Render draws
 * the items of one such number whose state mask matches, so the caller sets the stacking order by
 * calling it with rising numbers. Coordinates stay encoded in the records and are resolved on each
 * call against width and height, which the owner sets before rendering. Measure resolves the same
 * coordinates against a zero extent to find the room the items need.
 */
#include "foundation/gui/XDisplayList.h"

#include <algorithm>

namespace {

uint8_t Channel(gui::COLORREF c, int shift) { return static_cast<uint8_t>((c >> shift) & 0xff); }

// c0 + (c1 - c0) x d / n per channel, truncating towards zero.
gui::COLORREF Blend(gui::COLORREF c0, gui::COLORREF c1, int d, int n)
{
    gui::COLORREF out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        // With a = 200, b = 100, d = 1 and n = 3 the step is -100 / 3 = -33, giving 167. The
        // caller must pass a nonzero n and keep d within 0 to n, or a channel could leave its 8
        // bits and spill into its neighbours.
        int a = Channel(c0, shift);
        int b = Channel(c1, shift);
        out |= static_cast<gui::COLORREF>(a + (b - a) * d / n) << shift;
    }
    return out;
}

// Pair each call with ReleaseBrush and the same colour: the colour alone tells a created brush,
// which must be deleted, from the shared stock brush, which must not.
gui::HBRUSH BrushFor(gui::COLORREF colour)
{
    if (colour == kDisplayNoColour)
        return static_cast<gui::HBRUSH>(gui::GetStockObject(gui::NULL_BRUSH));
    return gui::CreateSolidBrush(colour);
}

void ReleaseBrush(gui::HBRUSH brush, gui::COLORREF colour)
{
    if (colour != kDisplayNoColour)
        gui::DeleteObject(brush);
}

struct Box {
    int left, top, right, bottom;
};

Box ResolveBox(int32_t l, int32_t t, int32_t r, int32_t b, int width, int height, int ox, int oy)
{
    // The size is the difference of the encoded values, so equal position flags on both edges
    // cancel out. With a width of 200, a left of kDisplayCentre and a right of kDisplayCentre + 50
    // give a size of 50 and edges at 100 - 25 = 75 and 125. The size matters only to edges that
    // carry one of the two size flags.
    int sx = r - l;
    int sy = b - t;
    return {ResolveDisplayCoordinate(l, width, sx, ox), ResolveDisplayCoordinate(t, height, sy, oy),
            ResolveDisplayCoordinate(r, width, sx, ox), ResolveDisplayCoordinate(b, height, sy, oy)};
}

// The font of the text items of one draw or measure call: made again only
// when an item needs other attributes than the one before it.
class TextFont {
public:
    // Measuring passes false for compareColour, as colour has no effect on a text's size; drawing
    // passes true, since the font is created with its colour. Heights are compared after the
    // default is filled in, so a height of 0 and an explicit ScaleForDpi(13) share one font. The
    // item must outlive the next call, because its address is kept for the comparison.
    void Prepare(gui::HDC dc, const XDisplayText& item, bool compareColour)
    {
        int height = item.fontHeight ? item.fontHeight : ScaleForDpi(13);
        bool same = last_ && item.face == last_->face && height == lastHeight_ && item.bold == last_->bold &&
                    item.italic == last_->italic && item.underline == last_->underline &&
                    (!compareColour || item.colour == last_->colour);
        last_ = &item;
        lastHeight_ = height;
        if (same)
            return;
        XStr face = item.face;
        font_.Create(dc, face.IsEmpty() ? nullptr : face.GetUtf8(), height, item.colour, item.bold, item.italic,
                     item.underline);
    }
    XFont& Font() { return font_; }

private:
    XFont font_;
    const XDisplayText* last_ = nullptr;
    int lastHeight_ = 0;
};

} // namespace

int ResolveDisplayCoordinate(int32_t value, int extent, int size, int origin)
{
    // Each flag is applied independently and the results add up. For example, kDisplayFullExtent |
    // kDisplayLessSize | kDisplayNegative | 8 with extent 300, size 40 and origin 10 gives 300 -
    // 40 - 8 + 10 = 262, an item that ends 8 pixels before the far edge.
    uint32_t v = static_cast<uint32_t>(value);
    int base = 0;
    if (v & kDisplayHalfExtent) {
        base += extent / 2;
        v &= ~uint32_t(kDisplayHalfExtent);
    }
    if (v & kDisplayFullExtent) {
        base += extent;
        v &= ~uint32_t(kDisplayFullExtent);
    }
    if (v & kDisplayLessHalfSize) {
        base -= size / 2;
        v &= ~uint32_t(kDisplayLessHalfSize);
    }
    if (v & kDisplayLessSize) {
        base -= size;
        v &= ~uint32_t(kDisplayLessSize);
    }
    // The magnitude is limited to 65535 and its sign sits in a flag of its own. A plain negative
    // number must not be passed as a coordinate: -5 has all the flag bits set and would be read as
    // every flag at once with an offset of -65531.
    int offset = static_cast<int>(v & 0xffff);
    if (v & kDisplayNegative)
        offset = -offset;
    return offset + base + origin;
}

void DrawGradientRect(gui::HDC dc, const gui::RECT& rect, gui::COLORREF topLeft, gui::COLORREF topRight,
                      gui::COLORREF bottomLeft, gui::COLORREF bottomRight)
{
    // Equal colours down both sides mean the gradient runs only from left to right, so one
    // vertical line per column is enough.
    if (topLeft == bottomLeft && topRight == bottomRight) {
        // The sides are inclusive: left 0 and right 4 give n = 4 and five columns, the last with
        // exactly the right colour. The minimum of 1 avoids a division by zero when the rectangle
        // is a single column.
        int n = std::max(1, rect.right - rect.left);
        for (int x = rect.left; x <= rect.right; ++x) {
            gui::HPEN pen = gui::CreatePen(gui::PS_SOLID, 0, Blend(topLeft, topRight, x - rect.left, n));
            gui::HGDIOBJ previous = gui::SelectObject(dc, pen);
            gui::MoveToEx(dc, x, rect.top, nullptr);
            // LineTo leaves out its end point, so the line aims one pixel past the bottom.
            gui::LineTo(dc, x, rect.bottom + 1);
            // The pen is taken out of the DC before it is deleted, since a selected GDI object
            // must not be deleted.
            gui::SelectObject(dc, previous);
            gui::DeleteObject(pen);
        }
        return;
    }
    int n = std::max(1, rect.bottom - rect.top);
    for (int y = rect.top; y <= rect.bottom; ++y) {
        // Each row first gets its own two end colours, blended down the left and right sides, and
        // is then filled between them.
        gui::COLORREF left = Blend(topLeft, bottomLeft, y - rect.top, n);
        gui::COLORREF right = Blend(topRight, bottomRight, y - rect.top, n);
        if (left == right) {
            gui::HPEN pen = gui::CreatePen(gui::PS_SOLID, 0, left);
            gui::HGDIOBJ previous = gui::SelectObject(dc, pen);
            gui::MoveToEx(dc, rect.left, y, nullptr);
            gui::LineTo(dc, rect.right + 1, y);
            gui::SelectObject(dc, previous);
            gui::DeleteObject(pen);
        } else {
            gui::GradientFillH(dc, rect.left, y, left, rect.right + 1, y + 1, right);
        }
    }
}

XDisplayList::~XDisplayList() { Clear(); }

// Returns the number before the increment, so the first item of an empty list gets 0. It also
// marks the list dirty, which covers each add method.
int32_t XDisplayList::TakeZ()
{
    int32_t z = nextZ;
    // Wraps like the 32-bit counter it is; an overflow starts again at 1.
    nextZ = static_cast<int32_t>(static_cast<uint32_t>(nextZ) + 1u);
    // After 2147483647 the unsigned sum converts to a negative number, which this test turns into
    // 1. Adding in signed arithmetic would be undefined there.
    if (nextZ < 1)
        nextZ = 1;
    dirty = 1;
    return z;
}

bool XDisplayList::Visible(uint32_t mask, int32_t z, int32_t wanted) const
{
    // An item needs all the bits of its mask: mask 3 is hidden while stateMask is 1 and shown when
    // it is 7. A mask of 0 shows in every state.
    return z == wanted && (mask == 0 || (stateMask & mask) == mask);
}

XDisplayFill* XDisplayList::AddFill(const XDisplayFill& item)
{
    // The vector holds pointers, so the returned record keeps its address when later items make
    // the vector grow; it is valid until Clear or the list's end. Any z in the description is
    // replaced.
    fills_.push_back(std::make_unique<XDisplayFill>(item));
    fills_.back()->z = TakeZ();
    return fills_.back().get();
}

XDisplayRectangle* XDisplayList::AddRectangle(const XDisplayRectangle& item)
{
    rectangles_.push_back(std::make_unique<XDisplayRectangle>(item));
    rectangles_.back()->z = TakeZ();
    return rectangles_.back().get();
}

XDisplayFrame* XDisplayList::AddFrame(const XDisplayFrame& item)
{
    frames_.push_back(std::make_unique<XDisplayFrame>(item));
    frames_.back()->z = TakeZ();
    return frames_.back().get();
}

XDisplayGradient* XDisplayList::AddGradient(const XDisplayGradient& item)
{
    // Copied field by field because the record owns its cache through a unique_ptr and cannot be
    // copied. The new record starts without a cache, and the first draw builds it.
    auto record = std::make_unique<XDisplayGradient>();
    record->left = item.left;
    record->top = item.top;
    record->right = item.right;
    record->bottom = item.bottom;
    record->topLeft = item.topLeft;
    record->topRight = item.topRight;
    record->bottomLeft = item.bottomLeft;
    record->bottomRight = item.bottomRight;
    record->stateMask = item.stateMask;
    record->dropCache = item.dropCache;
    record->z = TakeZ();
    gradients_.push_back(std::move(record));
    return gradients_.back().get();
}

XDisplayIcon* XDisplayList::AddIcon(gui::HICON icon, int32_t x, int32_t y, uint32_t mask, gui::HICON source)
{
    auto record = std::make_unique<XDisplayIcon>();
    // A null icon leaves the record empty. With a source that is no loss, as Render and Measure
    // replace the icon with a fresh duplicate anyway.
    if (icon)
        record->icon.icon = gui::DuplicateIcon(icon);
    record->x = x;
    record->y = y;
    record->stateMask = mask;
    record->source = source;
    record->z = TakeZ();
    icons_.push_back(std::move(record));
    return icons_.back().get();
}

XDisplayText* XDisplayList::AddText(const XDisplayText& item)
{
    texts_.push_back(std::make_unique<XDisplayText>(item));
    texts_.back()->z = TakeZ();
    return texts_.back().get();
}

// Pointers returned by the add methods dangle after this. The width and height stay as they were.
void XDisplayList::Clear()
{
    fills_.clear();
    rectangles_.clear();
    frames_.clear();
    gradients_.clear();
    icons_.clear();
    texts_.clear();
    dirty = 1;
    marginWidth = marginHeight = 0;
    minWidth = minHeight = 0;
    nextZ = 0;
    stateMask = 0;
}

void XDisplayList::Render(gui::HDC dc, int ox, int oy, int32_t z)
{
    // Items that share a z number, which a caller can arrange through the returned records, are
    // drawn in the order of these loops: fills, rectangles, gradients, frames, icons, texts.
    // Within one kind the order is that of adding.
    for (auto& item : fills_) {
        if (!Visible(item->stateMask, item->z, z))
            continue;
        Box b = ResolveBox(item->left, item->top, item->right, item->bottom, width, height, ox, oy);
        gui::HBRUSH brush = BrushFor(item->colour);
        gui::FillRect(dc, {b.left, b.top, b.right, b.bottom}, brush);
        ReleaseBrush(brush, item->colour);
    }
    for (auto& item : rectangles_) {
        if (!Visible(item->stateMask, item->z, z))
            continue;
        Box b = ResolveBox(item->left, item->top, item->right, item->bottom, width, height, ox, oy);
        gui::HBRUSH brush = BrushFor(item->fillColour);
        gui::HPEN pen = gui::CreatePen(gui::PS_SOLID, 0, item->penColour);
        gui::HGDIOBJ oldBrush = gui::SelectObject(dc, brush);
        gui::HGDIOBJ oldPen = gui::SelectObject(dc, pen);
        if (item->cornerSize)
            gui::RoundRect(dc, b.left, b.top, b.right, b.bottom, item->cornerSize, item->cornerSize);
        else
            gui::Rectangle(dc, b.left, b.top, b.right, b.bottom);
        // Both old objects go back into the DC before the pen and brush are released.
        gui::SelectObject(dc, oldPen);
        gui::SelectObject(dc, oldBrush);
        gui::DeleteObject(pen);
        ReleaseBrush(brush, item->fillColour);
    }
    for (auto& item : gradients_) {
        if (!Visible(item->stateMask, item->z, z))
            continue;
        Box b = ResolveBox(item->left, item->top, item->right, item->bottom, width, height, ox, oy);
        int w = b.right - b.left;
        int h = b.bottom - b.top;
        // Only a change of size rebuilds the bitmap, so new corner colours in a record that is
        // already cached do not show until its size changes or the cache is dropped. The size is
        // noted before the bitmap is made; if that fails, it is not tried again at the same size
        // while dropCache is off.
        if (w != item->cachedWidth || h != item->cachedHeight) {
            item->cachedWidth = w;
            item->cachedHeight = h;
            item->cache.reset();
            if (w != 0 && h != 0) {
                auto bitmap = std::make_unique<XMemBitmap>();
                bitmap->Create(nullptr, w, h);
                gui::HDC screen = gui::GetDC(nullptr);
                bitmap->SelectIntoDC(screen);
                gui::ReleaseDC(nullptr, screen);
                if (bitmap->GetMemDC()) {
                    DrawGradientRect(bitmap->GetMemDC(), {0, 0, w, h}, item->topLeft, item->topRight, item->bottomLeft,
                                     item->bottomRight);
                    item->cache = std::move(bitmap);
                }
            }
        }
        if (item->cache)
            item->cache->Draw(dc, b.left, b.top, -1, -1, gui::SRCCOPY);
        if (item->dropCache == 1) {
            item->cache.reset();
            // Zeroing the sizes makes the next draw see a difference and build the bitmap again;
            // with the old sizes left in place it would find no cache and draw nothing.
            item->cachedWidth = item->cachedHeight = 0;
        }
    }
    for (auto& item : frames_) {
        if (!Visible(item->stateMask, item->z, z))
            continue;
        Box b = ResolveBox(item->left, item->top, item->right, item->bottom, width, height, ox, oy);
        gui::RECT rect{b.left, b.top, b.right, b.bottom};
        if (item->focus) {
            gui::DrawFocusRect(dc, rect);
        } else {
            gui::HBRUSH brush = BrushFor(item->colour);
            gui::FrameRect(dc, rect, brush);
            ReleaseBrush(brush, item->colour);
        }
    }
    for (auto& item : icons_) {
        if (!Visible(item->stateMask, item->z, z))
            continue;
        // The duplicate is taken before the position is resolved, because the size flags need the
        // icon's width and height. An earlier duplicate is destroyed first so that it does not
        // leak.
        if (item->source) {
            if (item->icon.icon)
                gui::DestroyIcon(item->icon.icon);
            item->icon.icon = gui::DuplicateIcon(item->source);
        }
        int x = ResolveDisplayCoordinate(item->x, width, item->icon.GetWidth(), ox);
        int y = ResolveDisplayCoordinate(item->y, height, item->icon.GetHeight(), oy);
        if (item->icon.icon)
            gui::DrawIconEx(dc, x, y, item->icon.icon, 0, 0);
        if (item->source) {
            gui::DestroyIcon(item->icon.icon);
            // Cleared so that neither the record's XIcon nor the next draw destroys the handle a
            // second time.
            item->icon.icon = nullptr;
        }
    }
    TextFont font;
    for (auto& item : texts_) {
        if (!Visible(item->stateMask, item->z, z))
            continue;
        font.Prepare(dc, *item, true);
        // FitText works on a copy, so the item keeps its full text for later draws.
        XStr text = item->text;
        if (item->maxWidth)
            (void)font.Font().FitText(item->maxWidth, text);
        int w = font.Font().MeasureText(nullptr, text, true);
        int h = font.Font().MeasureHeight(nullptr, text, true);
        // The fitted text is measured first because the position may depend on it: kDisplayCentre
        // in a width of 200 puts a text 60 wide at 100 - 30 = 70.
        int x = ResolveDisplayCoordinate(item->x, width, w, ox);
        int y = ResolveDisplayCoordinate(item->y, height, h, oy);
        font.Font().DrawText(x, y, text);
    }
}

gui::SIZE XDisplayList::Measure()
{
    int savedWidth = width;
    int savedHeight = height;
    // With no extent, an edge tied to the list's far side adds no size of its own. The state mask
    // is not consulted, so hidden items count too and the result does not change with the state.
    width = height = 0;
    gui::SIZE result{};
    auto raise = [&](int x, int y) {
        result.cx = std::max(result.cx, x);
        result.cy = std::max(result.cy, y);
    };
    auto box = [&](int32_t l, int32_t t, int32_t r, int32_t b) {
        Box resolved = ResolveBox(l, t, r, b, 0, 0, 0, 0);
        // Edges before the origin count as 0: a right edge 8 pixels short of the full extent
        // resolves to -8 and asks for no room.
        raise(std::max({resolved.left, resolved.right, 0}), std::max({resolved.top, resolved.bottom, 0}));
    };
    for (auto& item : fills_)
        box(item->left, item->top, item->right, item->bottom);
    for (auto& item : rectangles_)
        box(item->left, item->top, item->right, item->bottom);
    for (auto& item : frames_)
        box(item->left, item->top, item->right, item->bottom);
    for (auto& item : gradients_)
        box(item->left, item->top, item->right, item->bottom);
    for (auto& item : icons_) {
        if (item->source) {
            if (item->icon.icon)
                gui::DestroyIcon(item->icon.icon);
            item->icon.icon = gui::DuplicateIcon(item->source);
        }
        int w = item->icon.GetWidth();
        int h = item->icon.GetHeight();
        // Clamping the start keeps the whole icon in the sum: one aligned to the far edge and 32
        // wide resolves to -32, is moved to 0 and still asks for 32.
        int x = std::max(0, ResolveDisplayCoordinate(item->x, 0, w, 0));
        int y = std::max(0, ResolveDisplayCoordinate(item->y, 0, h, 0));
        raise(x + w, y + h);
        if (item->source) {
            gui::DestroyIcon(item->icon.icon);
            item->icon.icon = nullptr;
        }
    }
    gui::HDC screen = gui::GetDC(nullptr);
    {
        // This block ends the font's life before the screen DC that it was created with is
        // released.
        TextFont font;
        for (auto& item : texts_) {
            font.Prepare(screen, *item, false);
            XStr text = item->text;
            if (item->maxWidth)
                (void)font.Font().FitText(item->maxWidth, text);
            int w = font.Font().MeasureText(nullptr, text, true);
            int h = font.Font().MeasureHeight(nullptr, text, true);
            int x = std::max(0, ResolveDisplayCoordinate(item->x, 0, w, 0));
            int y = std::max(0, ResolveDisplayCoordinate(item->y, 0, h, 0));
            // Texts ask for 4 pixels more in width and 1 more in height than measured: a text 50
            // wide at x = 10 raises the width to 64.
            raise(x + w + 4, y + h + 1);
        }
    }
    gui::ReleaseDC(nullptr, screen);
    // The margin is added before the minimum is applied, so the minimum includes it: 90 plus a
    // margin of 20 gives 110, which a minimum of 120 raises to 120.
    result.cx = std::max(result.cx + marginWidth, minWidth);
    result.cy = std::max(result.cy + marginHeight, minHeight);
    width = savedWidth;
    height = savedHeight;
    return result;
}
