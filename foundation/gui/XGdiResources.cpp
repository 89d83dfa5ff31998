/*
 * Scales lengths to the screen's DPI and manages the lifetime of GDI-style objects. SelectObject
 * hands back the object it replaces; the bitmap, selection and font classes keep that handle and
 * put it back before deleting their own object. An XMemBitmap needs Create and then SelectIntoDC
 * before Draw copies pixels. An XFont needs Create and a selected context before DrawText draws,
 * while its measuring methods can borrow another context for one call. XFont and XGdiSelection
 * store the caller's context handle, which must stay valid until they have restored it.
 */
#include "foundation/gui/XGdiResources.h"

#include "foundation/core/XStrList.h"

#include <algorithm>
#include <utility>

namespace {

// -1 means not read yet. The value is kept for the rest of the run, so a later DPI change has no
// effect.
int gScreenDpi = -1;

} // namespace

int ScaleLengthForDpi(int length, int dpi)
{
    // The product is formed in 64 bits so that a large length cannot overflow int before the
    // division. 17 at 120 DPI gives 2040 / 96 = 21.
    return static_cast<int>(static_cast<int64_t>(length) * dpi / 96);
}

int ScaleForDpi(int length)
{
    if (gScreenDpi < 0) {
        gui::HDC screen = gui::GetDC(nullptr);
        gScreenDpi = gui::GetDeviceCaps(screen, gui::LOGPIXELSX);
        gui::ReleaseDC(nullptr, screen);
    }
    return ScaleLengthForDpi(length, gScreenDpi);
}

// ---------------------------------------------------------------------------

XMemBitmap::~XMemBitmap()
{
    DropContext();
    if (bitmap_)
        gui::DeleteObject(bitmap_);
    bitmap_ = nullptr;
}

void XMemBitmap::DropContext()
{
    if (!memDC_)
        return;
    // Frees the bitmap from the context, so that the caller can delete or reselect it afterwards.
    if (previous_)
        gui::SelectObject(memDC_, previous_);
    previous_ = nullptr;
    if (ownsContext_)
        gui::DeleteDC(memDC_);
    memDC_ = nullptr;
    ownsContext_ = 0;
}

void XMemBitmap::Create(gui::HDC dc, int width, int height)
{
    // An unselected bitmap is deleted right here and the context survives; a refused deletion is
    // the signal to drop the context and try again.
    if (bitmap_ && !gui::DeleteObject(bitmap_)) {
        // Still selected into the memory context: release that first.
        DropContext();
        gui::DeleteObject(bitmap_);
    }
    bitmap_ = nullptr;
    if (width == 0 || height == 0)
        return;
    if (dc) {
        bitmap_ = gui::CreateCompatibleBitmap(dc, width, height);
    } else {
        gui::HDC screen = gui::GetDC(nullptr);
        bitmap_ = gui::CreateCompatibleBitmap(screen, width, height);
        gui::ReleaseDC(nullptr, screen);
    }
}

void XMemBitmap::SelectIntoDC(gui::HDC dc)
{
    DropContext();
    if (!bitmap_)
        return;
    // Set before the context exists. If creation fails, memDC_ stays null and DropContext returns
    // before it looks at this flag.
    ownsContext_ = 1;
    memDC_ = gui::CreateCompatibleDC(dc);
    if (memDC_)
        previous_ = gui::SelectObject(memDC_, bitmap_);
}

void XMemBitmap::Recreate(gui::HDC dc, int width, int height)
{
    DropContext();
    if (bitmap_)
        gui::DeleteObject(bitmap_);
    bitmap_ = nullptr;
    Create(dc, width, height);
    SelectIntoDC(dc);
}

int XMemBitmap::GetWidth() const
{
    gui::SIZE size{};
    return gui::GetBitmapSize(bitmap_, size) ? size.cx : 0;
}

int XMemBitmap::GetHeight() const
{
    gui::SIZE size{};
    return gui::GetBitmapSize(bitmap_, size) ? size.cy : 0;
}

int XMemBitmap::Draw(gui::HDC target, int x, int y, int width, int height, uint32_t rop) const
{
    if (!memDC_ || !target || !bitmap_)
        return 0;
    if (width == -1)
        width = GetWidth();
    if (height == -1)
        height = GetHeight();
    return gui::BitBlt(target, x, y, width, height, memDC_, 0, 0, rop) ? 1 : 0;
}

// ---------------------------------------------------------------------------

XGdiSelection::XGdiSelection(gui::HDC dc, gui::HGDIOBJ object, bool shared) : dc_(dc), shared_(shared), object_(object)
{
    // previous_ stays null when nothing was selected, and the destructor then has nothing to
    // restore.
    if (dc_ && object_)
        previous_ = gui::SelectObject(dc_, object_);
}

XGdiSelection::~XGdiSelection()
{
    // The old object goes back first, because a selected object must not be deleted.
    if (previous_)
        gui::SelectObject(dc_, previous_);
    if (object_ && !shared_)
        gui::DeleteObject(object_);
    object_ = nullptr;
    shared_ = false;
}

// ---------------------------------------------------------------------------

XFont::~XFont()
{
    if (font_) {
        Deselect();
        gui::DeleteObject(font_);
    }
}

void XFont::Deselect()
{
    // Lets Create, SelectInto and the destructor call this without knowing whether the font is
    // selected.
    if (!selected_)
        return;
    gui::SelectObject(dc_, previousFont_);
    gui::SetTextColor(dc_, savedTextColour_);
    gui::SetBkMode(dc_, savedBackMode_);
    selected_ = 0;
}

void XFont::Create(gui::HDC dc, const char* face, int height, gui::COLORREF textColour, bool bold, bool italic,
                   bool underline)
{
    // lineGap and transparent are reset here, so callers set them after Create. A changed
    // transparent takes effect at the next SelectInto.
    lineGap = 0;
    if (font_) {
        Deselect();
        gui::DeleteObject(font_);
        font_ = nullptr;
    }
    selected_ = 0;
    transparent = 1;
    textColour_ = textColour;
    std::u16string faceName = u"Tahoma";
    if (face && *face && std::char_traits<char>::length(face) < 32)
        faceName = XStr(face, false).View();
    logFont_ = gui::LOGFONT();
    logFont_.lfHeight = height;
    logFont_.lfWeight = bold ? 700 : 400;
    logFont_.lfItalic = italic ? 1 : 0;
    logFont_.lfUnderline = underline ? 1 : 0;
    // At most 31 units are copied, so the last element of the freshly zeroed array remains as
    // terminator.
    std::copy_n(faceName.begin(), std::min<size_t>(faceName.size(), 31), logFont_.lfFaceName);
    font_ = gui::CreateFontIndirect(logFont_);
    if (dc)
        SelectInto(dc);
}

void XFont::SelectInto(gui::HDC dc)
{
    // Must come before the saved values are overwritten below, or the earlier context could not be
    // restored.
    Deselect();
    if (!font_ || !dc)
        return;
    dc_ = dc;
    previousFont_ = gui::SelectObject(dc, font_);
    savedTextColour_ = gui::SetTextColor(dc, textColour_);
    savedBackMode_ = gui::SetBkMode(dc, transparent ? gui::TRANSPARENT : gui::OPAQUE);
    selected_ = 1;
}

int XFont::CellHeight(gui::HDC dc) const
{
    gui::SIZE size{};
    gui::GetTextExtentPoint32(dc, u"Ay", size);
    return size.cy;
}

void XFont::DrawText(int x, int y, const XStr& text)
{
    if (!font_ || !selected_)
        return;
    int lineHeight = CellHeight(dc_);
    XStrList lines;
    SplitLines(text.GetText(), lines);
    for (int64_t i = 0; i < lines.GetCount(); ++i) {
        gui::TabbedTextOut(dc_, x, y, lines.At(i).View());
        y += lineHeight + lineGap;
    }
}

// With a context given, the font is selected just for the call. dc_, selected_ and the saved
// colours are not touched, so a selection made by SelectInto stays in force.
template <typename F>
int XFont::WithContext(gui::HDC dc, F measure)
{
    if (!font_)
        return 0;
    if (!dc) {
        if (!selected_)
            return 0;
        return measure(dc_);
    }
    gui::HGDIOBJ previous = gui::SelectObject(dc, font_);
    int result = measure(dc);
    gui::SelectObject(dc, previous);
    return result;
}

int XFont::MeasureText(gui::HDC dc, const XStr& text, bool splitLines)
{
    return WithContext(dc, [&](gui::HDC context) {
        if (!splitLines) {
            gui::SIZE size{};
            gui::GetTextExtentPoint32(context, text.View(), size);
            return static_cast<int>(size.cx);
        }
        XStrList lines;
        SplitLines(text.GetText(), lines);
        int widest = 0;
        for (int64_t i = 0; i < lines.GetCount(); ++i) {
            // DT_CALCRECT makes DrawText write the needed size into the empty rectangle instead of
            // drawing.
            gui::RECT rect{};
            gui::DrawText(context, lines.At(i).View(), rect, gui::DT_CALCRECT | gui::DT_EXPANDTABS);
            widest = std::max(widest, static_cast<int>(rect.right - rect.left));
        }
        return widest;
    });
}

int XFont::MeasureHeight(gui::HDC dc, const XStr& text, bool splitLines)
{
    return WithContext(dc, [&](gui::HDC context) {
        int lines = 1;
        if (splitLines) {
            XStrList list;
            SplitLines(text.GetText(), list);
            lines = static_cast<int>(list.GetCount());
        }
        // Three lines of 16 with a gap of 2 give 48 + 4 = 52. A strongly negative lineGap could
        // push the sum below zero, hence the max.
        return std::max(0, lines * CellHeight(context) + (lines - 1) * lineGap);
    });
}

bool XFont::FitText(int maxWidth, XStr& text)
{
    // The loop below measures the whole string again for each character it drops, so this cap
    // bounds the work.
    if (text.GetLength() > 3000)
        text = text.Mid(1, 3000);
    if (text.IsEmpty())
        return false;
    bool removed = false;
    while (!text.IsEmpty()) {
        XStr candidate = text;
        // The dots go into the copy, so that RemoveCharAt below takes a character of the text and
        // not a dot.
        if (removed)
            candidate.Append(u"...");
        // Without a selected font the width stays 0 and the text counts as fitting for a positive
        // maxWidth.
        int width = 0;
        if (font_ && selected_) {
            gui::SIZE size{};
            gui::GetTextExtentPoint32(dc_, candidate.View(), size);
            width = size.cx;
        }
        if (width < maxWidth) {
            if (!removed)
                return false;
            text.Append(u"...");
            return true;
        }
        text.RemoveCharAt(XStr::kLastPosition);
        removed = true;
    }
    // Nothing fitted: text is now empty and gets no dots.
    return true;
}

// ---------------------------------------------------------------------------

XIcon::~XIcon()
{
    if (icon)
        gui::DestroyIcon(icon);
}

void XIcon::Load(const XStr& path)
{
    if (icon)
        gui::DestroyIcon(icon);
    icon = nullptr;
    std::u16string_view text = path.View();
    size_t slash = text.find_last_of(u"/\\");
    size_t dot = text.rfind(u'.');
    std::u16string extension;
    // A dot before the last slash belongs to a directory name: "/a.exe/icon" has no extension.
    // ASCII letters are raised so that the test below ignores case.
    if (dot != std::u16string_view::npos && (slash == std::u16string_view::npos || dot > slash))
        for (char16_t c : text.substr(dot))
            extension += (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
    if (extension == u".EXE" || extension == u".DLL")
        return;
    icon = gui::LoadIconFromPng(path.ToUtf8(), 32, 32);
}

int XIcon::GetWidth() const { return gui::GetIconSize(icon).cx; }

int XIcon::GetHeight() const { return gui::GetIconSize(icon).cy; }
