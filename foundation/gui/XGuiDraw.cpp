// GDI-style drawing over cairo (shapes, bitmaps, icons) and pango (text).
#include "foundation/core/XUtf8.h"
#include "foundation/gui/XGui.h"
#include "foundation/gui/internal/GuiInternal.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <utility>
#include <cmath>

namespace gui {

// Implements device contexts, drawing objects and icons on top of cairo surfaces, with pango
// laying out the text. A context comes from GetDC or CreateCompatibleDC, which choose its surface,
// origin and clip and then call Rebind to make the cairo context that the drawing functions share.
// SelectObject swaps the brush, pen, font or bitmap that later calls read from the context, and
// hands back the previous one. Objects are plain heap records released by DeleteObject, which
// refuses stock objects and bitmaps still selected somewhere. Icons are separate ARGB surfaces
// that DrawIconEx blends onto a context.
enum class ObjectKind { Brush, Pen, Font, Bitmap };

// One record serves brushes, pens, fonts and bitmaps; kind says which fields mean anything. The
// description and surface belong to the object and are freed with it in DeleteObject.
struct GdiObject {
    ObjectKind kind = ObjectKind::Brush;
    bool stock = false;
    bool none = false; // NULL_BRUSH: paints nothing
    COLORREF colour = 0;
    LOGFONT font;
    PangoFontDescription* description = nullptr;
    cairo_surface_t* surface = nullptr; // bitmaps
    int selections = 0;                 // device contexts holding this bitmap
};

// Owns its surface, whose colours are premultiplied by alpha. DestroyIcon releases both together.
struct IconImage {
    cairo_surface_t* surface = nullptr; // ARGB32
};

// Holds the selected objects by pointer without owning them, so DeleteDC frees none of them. What
// it does own is the cairo context and the scratch surface.
struct DeviceContext {
    HWND window = nullptr;
    bool memory = false;
    // Borrowed, so DeleteDC does not destroy it. It is null for screen contexts and for memory
    // contexts without a bitmap, and Rebind then falls back to scratch.
    cairo_surface_t* target = nullptr; // the window's or the selected bitmap's
    cairo_surface_t* scratch = nullptr; // owned: screen and empty memory contexts
    cairo_t* cr = nullptr;
    // Shift from the caller's coordinates to surface coordinates: with origin (100, 50), the point
    // (3, 4) lands on surface pixel (103, 54).
    POINT origin;
    RECT clip; // surface coordinates
    HBRUSH brush = nullptr;
    HPEN pen = nullptr;
    HFONT font = nullptr;
    HBITMAP bitmap = nullptr;
    COLORREF textColour = 0;
    COLORREF backColour = 0xFFFFFF;
    int backMode = OPAQUE;
    // Where the next LineTo starts; MoveToEx and LineTo both update it.
    POINT position;
};

namespace {

using namespace internal;

// Stock objects live in static storage, so the stock flag must stay true: it is what keeps
// DeleteObject from calling delete on them.
GdiObject gWhiteBrush{ObjectKind::Brush, true, false, 0xFFFFFF, {}, nullptr, nullptr, 0};
GdiObject gNullBrush{ObjectKind::Brush, true, true, 0, {}, nullptr, nullptr, 0};
GdiObject gBlackPen{ObjectKind::Pen, true, false, 0, {}, nullptr, nullptr, 0};

// Builds the fallback font on the first call and returns the same object from then on. NewContext
// selects it, and MakeLayout uses it when a context has no font.
HFONT DefaultFont()
{
    static HFONT font = [] {
        LOGFONT f;
        f.lfHeight = 16;
        f.lfWeight = 400;
        std::u16string_view face = u"Tahoma";
        // Copies the letters without a terminator, so the rest of the array has to be zero
        // already: CreateFontIndirect measures the name up to its first null.
        std::copy(face.begin(), face.end(), f.lfFaceName);
        HFONT created = CreateFontIndirect(f);
        // The font is shared by many contexts, so it is marked as stock to make DeleteObject
        // refuse it.
        created->stock = true;
        return created;
    }();
    return font;
}

void SetColour(cairo_t* cr, COLORREF c) { cairo_set_source_rgb(cr, Red(c), Green(c), Blue(c)); }

// (Re)creates the drawing context over the current target, with the context's
// origin and clip.
void Rebind(DeviceContext* dc)
{
    // A cairo context is tied to one surface for life, so a change of target needs a new one.
    // Colour, line width and other cairo state set on the old one are lost.
    if (dc->cr) {
        cairo_destroy(dc->cr);
        dc->cr = nullptr;
    }
    cairo_surface_t* target = dc->target ? dc->target : dc->scratch;
    dc->cr = cairo_create(target);
    // Keeps shape edges on whole pixels, as GDI does, instead of blending them with their
    // surroundings.
    cairo_set_antialias(dc->cr, CAIRO_ANTIALIAS_NONE);
    // The clip is in surface coordinates, so it must be applied before the translation below;
    // afterwards the origin would be added to it a second time.
    cairo_rectangle(dc->cr, dc->clip.left, dc->clip.top, dc->clip.right - dc->clip.left, dc->clip.bottom - dc->clip.top);
    cairo_clip(dc->cr);
    cairo_translate(dc->cr, dc->origin.x, dc->origin.y);
}

// Gives a context its default objects but no surface. The caller must set target or scratch, and
// the clip, and then call Rebind before anything is drawn.
HDC NewContext()
{
    auto* dc = new DeviceContext;
    dc->brush = &gWhiteBrush;
    dc->pen = &gBlackPen;
    dc->font = DefaultFont();
    return dc;
}

// Fills the half-open box from left, top up to but not including right, bottom. Empty or inverted
// boxes paint nothing, so callers such as LineTo need no check of their own.
void FillBox(HDC dc, double left, double top, double right, double bottom, COLORREF colour)
{
    if (right <= left || bottom <= top)
        return;
    SetColour(dc->cr, colour);
    cairo_rectangle(dc->cr, left, top, right - left, bottom - top);
    cairo_fill(dc->cr);
}

// Returns a new layout that the caller must release with g_object_unref. Measuring and drawing
// both go through here, so the size reported for a text matches what is painted.
PangoLayout* MakeLayout(HDC dc, std::u16string_view text)
{
    PangoLayout* layout = pango_cairo_create_layout(dc->cr);
    HFONT font = dc->font ? dc->font : DefaultFont();
    pango_layout_set_font_description(layout, font->description);
    // Keeps line breaks in the text from starting new lines, so the layout has the height of a
    // single line.
    pango_layout_set_single_paragraph_mode(layout, true);
    std::string utf8 = Utf16ToUtf8(text);
    pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
    // A pango font description has no underline setting, so it is added as a text attribute. The
    // layout takes its own reference to the list, which is why ours is dropped at once.
    if (font->font.lfUnderline) {
        PangoAttrList* attributes = pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        pango_layout_set_attributes(layout, attributes);
        pango_attr_list_unref(attributes);
    }
    return layout;
}

SIZE LayoutSize(PangoLayout* layout)
{
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    return {width, height};
}

} // namespace


// For a window, the context draws on the surface of its top-level window, shifted to the client
// area and clipped to the visible part. Returns null if the window cannot be placed; nothing but
// the bare context exists by then, so a plain delete is enough.
HDC GetDC(HWND window)
{
    HDC dc = NewContext();
    if (window) {
        RECT visible{};
        if (!ClientPlacement(window, dc->origin, visible)) {
            delete dc;
            return nullptr;
        }
        dc->window = window;
        dc->target = WindowSurface(TopLevelOf(window));
        dc->clip = visible;
        // Text starts out in the window's own font; a zero answer leaves the default from
        // NewContext in place.
        HFONT font = reinterpret_cast<HFONT>(SendMessage(window, WM_GETFONT, 0, 0));
        if (font)
            dc->font = font;
    } else {
        // The screen: a context to measure with.
        dc->scratch = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
        dc->clip = {0, 0, 1, 1};
    }
    Rebind(dc);
    return dc;
}

int ReleaseDC(HWND, HDC dc)
{
    if (!dc)
        return 0;
    DeleteDC(dc);
    return 1;
}

// The 1 x 1 scratch surface lets the context measure text before a bitmap is selected.
// SelectObject later replaces the target and widens the clip to the bitmap.
HDC CreateCompatibleDC(HDC)
{
    HDC dc = NewContext();
    dc->memory = true;
    dc->scratch = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    dc->clip = {0, 0, 1, 1};
    Rebind(dc);
    return dc;
}

// Gives up the hold on the selected bitmap, so that DeleteObject accepts it afterwards. The cairo
// context goes before the scratch surface it may be drawing on.
bool DeleteDC(HDC dc)
{
    if (!dc)
        return false;
    if (dc->bitmap)
        --dc->bitmap->selections;
    if (dc->cr)
        cairo_destroy(dc->cr);
    if (dc->scratch)
        cairo_surface_destroy(dc->scratch);
    delete dc;
    return true;
}

HBITMAP CreateCompatibleBitmap(HDC, int width, int height)
{
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
        return nullptr;
    auto* bitmap = new GdiObject;
    bitmap->kind = ObjectKind::Bitmap;
    bitmap->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    // Cairo reports failure through an error surface, not a null pointer, so the status has to be
    // checked and the surface still has to be destroyed.
    if (cairo_surface_status(bitmap->surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(bitmap->surface);
        delete bitmap;
        return nullptr;
    }
    return bitmap;
}

HBRUSH CreateSolidBrush(COLORREF colour)
{
    auto* brush = new GdiObject;
    brush->kind = ObjectKind::Brush;
    // Keeps the three colour bytes and drops the top one.
    brush->colour = colour & 0xFFFFFF;
    return brush;
}

HPEN CreatePen(int, int, COLORREF colour)
{
    auto* pen = new GdiObject;
    pen->kind = ObjectKind::Pen;
    pen->colour = colour & 0xFFFFFF;
    return pen;
}

HFONT CreateFontIndirect(const LOGFONT& font)
{
    auto* object = new GdiObject;
    object->kind = ObjectKind::Font;
    object->font = font;
    std::u16string_view face(font.lfFaceName, std::char_traits<char16_t>::length(font.lfFaceName));
    object->description = pango_font_description_new();
    pango_font_description_set_family(object->description, Utf16ToUtf8(face).c_str());
    // A positive height is the cell height (ascent plus descent), about 1.2
    // times the em size; a negative one is the em size itself.
    int height = font.lfHeight == 0 ? 16 : font.lfHeight;
    // Turns either form of height into an em size: 24 gives 24 / 1.2 = 20, -12 gives 12, and 0 was
    // replaced by 16 above, giving about 13.3.
    double em = height > 0 ? height / 1.2 : -height;
    // An absolute size is in device units, so pango does not scale it by the resolution as it
    // would a point size. The minimum of 1 keeps tiny heights from giving a vanishing font.
    pango_font_description_set_absolute_size(object->description, std::max(1.0, em) * PANGO_SCALE);
    pango_font_description_set_weight(object->description, font.lfWeight >= 600 ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(object->description, font.lfItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    return object;
}

HGDIOBJ GetStockObject(int object)
{
    return object == NULL_BRUSH ? &gNullBrush : &gWhiteBrush;
}

// The object's kind decides which slot is replaced. Brushes, pens and fonts just change a pointer
// that later drawing calls read, while a bitmap also changes the surface being drawn on.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object)
{
    if (!dc || !object)
        return nullptr;
    switch (object->kind) {
    case ObjectKind::Brush:
        return std::exchange(dc->brush, object);
    case ObjectKind::Pen:
        return std::exchange(dc->pen, object);
    case ObjectKind::Font:
        return std::exchange(dc->font, object);
    case ObjectKind::Bitmap: {
        // Only memory contexts take bitmaps; a window context must keep drawing on its window's
        // surface.
        if (!dc->memory)
            return nullptr;
        HBITMAP old = dc->bitmap;
        // Released before the new bitmap is counted, so selecting the same bitmap again leaves its
        // count unchanged.
        if (old)
            --old->selections;
        dc->bitmap = object;
        ++object->selections;
        dc->target = object->surface;
        // The clip must cover the new bitmap before Rebind applies it; otherwise drawing would
        // stay limited to the previous area, at first a single pixel.
        dc->clip = {0, 0, cairo_image_surface_get_width(object->surface), cairo_image_surface_get_height(object->surface)};
        Rebind(dc);
        // The empty context's own 1 x 1 bitmap stands for "none selected".
        return old ? old : reinterpret_cast<HGDIOBJ>(&gNullBrush);
    }
    }
    return nullptr;
}

// Returns false and leaves the object alone if it is null, stock, or a bitmap some context still
// has selected. Freeing such a bitmap would leave that context's target dangling.
bool DeleteObject(HGDIOBJ object)
{
    if (!object || object->stock || object->selections > 0)
        return false;
    if (object->description)
        pango_font_description_free(object->description);
    if (object->surface)
        cairo_surface_destroy(object->surface);
    delete object;
    return true;
}

bool GetBitmapSize(HBITMAP bitmap, SIZE& size)
{
    if (!bitmap || bitmap->kind != ObjectKind::Bitmap)
        return false;
    size = {cairo_image_surface_get_width(bitmap->surface), cairo_image_surface_get_height(bitmap->surface)};
    return true;
}

int GetDeviceCaps(HDC, int index) { return index == LOGPIXELSX ? GetScreenDpi() : 0; }

// Returns the previous colour so that the caller can put it back later.
COLORREF SetTextColor(HDC dc, COLORREF colour) { return dc ? std::exchange(dc->textColour, colour) : 0; }
COLORREF GetTextColor(HDC dc) { return dc ? dc->textColour : 0; }
int SetBkMode(HDC dc, int mode) { return dc ? std::exchange(dc->backMode, mode) : 0; }
int GetBkMode(HDC dc) { return dc ? dc->backMode : 0; }

int FillRect(HDC dc, const RECT& rect, HBRUSH brush)
{
    if (!dc || !brush)
        return 0;
    if (!brush->none)
        FillBox(dc, rect.left, rect.top, rect.right, rect.bottom, brush->colour);
    return 1;
}

// Draws the four edges as strips one pixel thick inside the rectangle. For 0, 0, 10, 5 the bottom
// strip covers row 4 and the right one column 9.
int FrameRect(HDC dc, const RECT& rect, HBRUSH brush)
{
    if (!dc || !brush)
        return 0;
    if (brush->none || rect.right <= rect.left || rect.bottom <= rect.top)
        return 1;
    FillBox(dc, rect.left, rect.top, rect.right, rect.top + 1, brush->colour);
    FillBox(dc, rect.left, rect.bottom - 1, rect.right, rect.bottom, brush->colour);
    FillBox(dc, rect.left, rect.top, rect.left + 1, rect.bottom, brush->colour);
    FillBox(dc, rect.right - 1, rect.top, rect.right, rect.bottom, brush->colour);
    return 1;
}

bool DrawFocusRect(HDC dc, const RECT& rect)
{
    if (!dc)
        return false;
    // A dotted frame that inverts what is below it, every other pixel.
    cairo_save(dc->cr);
    // The difference with white is one minus the existing colour, so drawing the same frame a
    // second time restores the original pixels.
    cairo_set_operator(dc->cr, CAIRO_OPERATOR_DIFFERENCE);
    cairo_set_source_rgb(dc->cr, 1, 1, 1);
    for (int x = rect.left; x < rect.right; x += 2) {
        cairo_rectangle(dc->cr, x, rect.top, 1, 1);
        if (rect.bottom - 1 > rect.top)
            cairo_rectangle(dc->cr, x, rect.bottom - 1, 1, 1);
    }
    // Starts two rows down and stops above the last row, because the loop above already handles
    // the top and bottom rows.
    for (int y = rect.top + 2; y < rect.bottom - 1; y += 2) {
        cairo_rectangle(dc->cr, rect.left, y, 1, 1);
        if (rect.right - 1 > rect.left)
            cairo_rectangle(dc->cr, rect.right - 1, y, 1, 1);
    }
    cairo_fill(dc->cr);
    cairo_restore(dc->cr);
    return true;
}

bool Rectangle(HDC dc, int left, int top, int right, int bottom)
{
    return RoundRect(dc, left, top, right, bottom, 0, 0);
}

bool RoundRect(HDC dc, int left, int top, int right, int bottom, int width, int height)
{
    if (!dc || right <= left || bottom <= top)
        return false;
    // Width and height are the full diameters of the corner ellipse, hence the halves, and the
    // smallest value wins so the corners fit. A 100 x 20 rectangle with corners 10 x 8 gets min(5,
    // 4, 50, 10) = 4.
    double radius = std::min({width / 2.0, height / 2.0, (right - left) / 2.0, (bottom - top) / 2.0});
    auto path = [&](double inset) {
        double l = left + inset, t = top + inset, r = right - inset, b = bottom - inset;
        if (radius <= 0) {
            cairo_rectangle(dc->cr, l, t, r - l, b - t);
            return;
        }
        // Without a fresh sub-path, cairo_arc would first draw a line from any current point.
        // After that this joining is useful: it supplies the straight sides between the four arcs.
        cairo_new_sub_path(dc->cr);
        cairo_arc(dc->cr, r - radius, t + radius, radius, -M_PI / 2, 0);
        cairo_arc(dc->cr, r - radius, b - radius, radius, 0, M_PI / 2);
        cairo_arc(dc->cr, l + radius, b - radius, radius, M_PI / 2, M_PI);
        cairo_arc(dc->cr, l + radius, t + radius, radius, M_PI, 3 * M_PI / 2);
        cairo_close_path(dc->cr);
    };
    if (dc->brush && !dc->brush->none) {
        SetColour(dc->cr, dc->brush->colour);
        path(0);
        cairo_fill(dc->cr);
    }
    if (dc->pen) {
        // A one-pixel outline along the inside of the rectangle.
        SetColour(dc->cr, dc->pen->colour);
        cairo_set_line_width(dc->cr, 1);
        // The stroke is centred on its path, so half a pixel of inset puts it on whole pixels:
        // with left at 10 the path runs at 10.5 and covers column 10.
        path(0.5);
        cairo_stroke(dc->cr);
    }
    return true;
}

bool MoveToEx(HDC dc, int x, int y, POINT* previous)
{
    if (!dc)
        return false;
    if (previous)
        *previous = dc->position;
    dc->position = {x, y};
    return true;
}

bool LineTo(HDC dc, int x, int y)
{
    if (!dc)
        return false;
    POINT from = dc->position;
    COLORREF colour = dc->pen ? dc->pen->colour : 0;
    // The end point itself is not drawn.
    if (from.x == x) {
        // Straight lines are filled as boxes one pixel thick, which avoids stroking. If start and
        // end coincide the box is empty and nothing is drawn.
        FillBox(dc, x, std::min(from.y, y), x + 1, std::max(from.y, y), colour);
    } else if (from.y == y) {
        FillBox(dc, std::min(from.x, x), y, std::max(from.x, x), y + 1, colour);
    } else {
        SetColour(dc->cr, colour);
        cairo_set_line_width(dc->cr, 1);
        // Adding a half moves both ends to pixel centres.
        cairo_move_to(dc->cr, from.x + 0.5, from.y + 0.5);
        cairo_line_to(dc->cr, x + 0.5, y + 0.5);
        cairo_stroke(dc->cr);
    }
    dc->position = {x, y};
    return true;
}

bool GradientFillH(HDC dc, int x0, int y0, COLORREF left, int x1, int y1, COLORREF right)
{
    if (!dc || x1 <= x0 || y1 <= y0)
        return false;
    // The pattern spans x0 to x1 in the context's own coordinates, so the colour depends on x
    // alone and halfway across is the mean of the two ends.
    cairo_pattern_t* pattern = cairo_pattern_create_linear(x0, 0, x1, 0);
    cairo_pattern_add_color_stop_rgb(pattern, 0, Red(left), Green(left), Blue(left));
    cairo_pattern_add_color_stop_rgb(pattern, 1, Red(right), Green(right), Blue(right));
    cairo_set_source(dc->cr, pattern);
    cairo_rectangle(dc->cr, x0, y0, x1 - x0, y1 - y0);
    cairo_fill(dc->cr);
    // The cairo context holds its own reference to the pattern, so this only drops ours.
    cairo_pattern_destroy(pattern);
    return true;
}

// Copies pixels between contexts. The source must have a real target, so a memory context without
// a bitmap makes this return false.
bool BitBlt(HDC target, int x, int y, int width, int height, HDC source, int sx, int sy, uint32_t)
{
    if (!target || !source || !source->target || width <= 0 || height <= 0)
        return false;
    cairo_surface_flush(source->target);
    cairo_save(target->cr);
    // Replaces the destination pixels instead of blending over them; the restore below brings back
    // normal drawing.
    cairo_set_operator(target->cr, CAIRO_OPERATOR_SOURCE);
    // Places the source surface so that its pixel for (sx, sy) falls on (x, y). With x = 10, sx =
    // 4 and a source origin of 100, the surface starts at -94 and its column 104 lands on 10.
    cairo_set_source_surface(target->cr, source->target, x - sx - source->origin.x, y - sy - source->origin.y);
    cairo_rectangle(target->cr, x, y, width, height);
    cairo_fill(target->cr);
    cairo_restore(target->cr);
    return true;
}

bool GetTextExtentPoint32(HDC dc, std::u16string_view text, SIZE& size)
{
    if (!dc)
        return false;
    PangoLayout* layout = MakeLayout(dc, text);
    size = LayoutSize(layout);
    g_object_unref(layout);
    return true;
}

// Draws with (x, y) as the top left corner of the text, not its baseline. Returns the size packed
// into one number, width in the low word and height in the high word: 50 x 16 gives 16 * 65536 +
// 50 = 1048626.
int32_t TabbedTextOut(HDC dc, int x, int y, std::u16string_view text)
{
    if (!dc)
        return 0;
    PangoLayout* layout = MakeLayout(dc, text);
    SIZE size = LayoutSize(layout);
    // The background must go down before the text, or it would cover it.
    if (dc->backMode == OPAQUE)
        FillBox(dc, x, y, x + size.cx, y + size.cy, dc->backColour);
    cairo_save(dc->cr);
    cairo_set_antialias(dc->cr, CAIRO_ANTIALIAS_GRAY);
    SetColour(dc->cr, dc->textColour);
    cairo_move_to(dc->cr, x, y);
    pango_cairo_show_layout(dc->cr, layout);
    cairo_restore(dc->cr);
    g_object_unref(layout);
    return static_cast<int32_t>(MAKELPARAM(size.cx, size.cy));
}

int DrawText(HDC dc, std::u16string_view text, RECT& rect, uint32_t format)
{
    if (!dc)
        return 0;
    SIZE size{};
    GetTextExtentPoint32(dc, text, size);
    // Measures only: the rectangle is resized to fit the text from its top left corner, and
    // nothing is painted.
    if (format & DT_CALCRECT) {
        rect.right = rect.left + size.cx;
        rect.bottom = rect.top + size.cy;
        return size.cy;
    }
    TabbedTextOut(dc, rect.left, rect.top, text);
    return size.cy;
}

COLORREF GetPixel(HDC dc, int x, int y)
{
    if (!dc || !dc->target)
        return 0xFFFFFFFF;
    int sx = x + dc->origin.x;
    int sy = y + dc->origin.y;
    // Points outside the clip return the same marker as a missing target. The check also comes
    // before the raw memory access below, which has no bounds check of its own.
    if (sx < dc->clip.left || sy < dc->clip.top || sx >= dc->clip.right || sy >= dc->clip.bottom)
        return 0xFFFFFFFF;
    // Pending drawing must reach the pixel memory before it is read directly.
    cairo_surface_flush(dc->target);
    const unsigned char* data = cairo_image_surface_get_data(dc->target);
    int stride = cairo_image_surface_get_stride(dc->target);
    // Rows are stride bytes apart, which need not equal four times the width, so the row is found
    // in bytes and the column in 32-bit pixels.
    uint32_t p = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(sy) * stride)[sx];
    return RGB(static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p));
}

// A width or height of zero or less means the image's own size in that direction. Returns null if
// the PNG cannot be read; otherwise the caller owns the icon.
HICON LoadIconFromPng(const std::string& path, int width, int height)
{
    cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        return nullptr;
    }
    int w = width > 0 ? width : cairo_image_surface_get_width(image);
    int h = height > 0 ? height : cairo_image_surface_get_height(image);
    auto* icon = new IconImage;
    icon->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(icon->surface);
    // Must be set before the source surface, which is placed using the scale in force at that
    // moment. A 32-pixel image loaded at 16 is drawn at 0.5.
    cairo_scale(cr, static_cast<double>(w) / cairo_image_surface_get_width(image),
                static_cast<double>(h) / cairo_image_surface_get_height(image));
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(image);
    return icon;
}

// Expects width * height pixels, row by row without padding, with alpha in the top byte and
// colours not yet multiplied by it.
HICON CreateIconFromPixels(int width, int height, const uint32_t* argb)
{
    if (width <= 0 || height <= 0 || !argb)
        return nullptr;
    auto* icon = new IconImage;
    icon->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_surface_flush(icon->surface);
    unsigned char* data = cairo_image_surface_get_data(icon->surface);
    int stride = cairo_image_surface_get_stride(icon->surface);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Cairo keeps premultiplied alpha.
            uint32_t p = argb[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
            uint32_t a = p >> 24;
            // Adding 127 rounds to the nearest value: 201 at alpha 128 gives (25728 + 127) / 255 =
            // 101. Alpha 255 leaves a colour unchanged and alpha 0 turns it into 0.
            auto scale = [a](uint32_t c) { return (c * a + 127) / 255; };
            uint32_t q = (a << 24) | (scale((p >> 16) & 0xff) << 16) | (scale((p >> 8) & 0xff) << 8) | scale(p & 0xff);
            reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride)[x] = q;
        }
    // Tells cairo that the pixels were changed behind its back, so it does not go on using
    // anything it cached from them.
    cairo_surface_mark_dirty(icon->surface);
    return icon;
}

// Copies the pixels into a new surface, so either icon can be destroyed without affecting the
// other.
HICON DuplicateIcon(HICON icon)
{
    if (!icon)
        return nullptr;
    int w = cairo_image_surface_get_width(icon->surface);
    int h = cairo_image_surface_get_height(icon->surface);
    auto* copy = new IconImage;
    copy->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(copy->surface);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, icon->surface, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    return copy;
}

bool DestroyIcon(HICON icon)
{
    if (!icon)
        return false;
    cairo_surface_destroy(icon->surface);
    delete icon;
    return true;
}

SIZE GetIconSize(HICON icon)
{
    if (!icon)
        return {};
    return {cairo_image_surface_get_width(icon->surface), cairo_image_surface_get_height(icon->surface)};
}

bool DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height)
{
    if (!dc || !icon)
        return false;
    SIZE size = GetIconSize(icon);
    int w = width > 0 ? width : size.cx;
    int h = height > 0 ? height : size.cy;
    cairo_save(dc->cr);
    // Moving before scaling keeps x and y in the context's own units; the other way round they
    // would be multiplied by the icon's scale.
    cairo_translate(dc->cr, x, y);
    cairo_scale(dc->cr, static_cast<double>(w) / size.cx, static_cast<double>(h) / size.cy);
    cairo_set_source_surface(dc->cr, icon->surface, 0, 0);
    // Blends by the icon's alpha, so transparent parts leave the background visible.
    cairo_paint(dc->cr);
    cairo_restore(dc->cr);
    return true;
}

} // namespace gui
