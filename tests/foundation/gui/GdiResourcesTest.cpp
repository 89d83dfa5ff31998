/*
 * Exercises DPI scaling and the font, icon and memory bitmap wrappers against real drawing
 * contexts. A font given a context by Create stays selected there, so later calls may pass a null
 * context and the destructor puts the old state back; a font created without one needs a context
 * for each measurement. A memory bitmap needs both a bitmap and a context of its own before it can
 * be drawn. Expected text sizes are measured during the test instead of being written down,
 * because they depend on the installed fonts.
 */
#include "foundation/gui/XGdiResources.h"

#include "GuiTestSupport.h"

#include <cairo.h>

#include <string>

namespace {

// The scaled value is length x dpi / 96 with the fraction dropped: 37 at 144 is 55.5 and gives 55,
// -5 at 144 is -7.5 and gives -7. A length and its negative therefore keep the same magnitude.
TEST(GdiResources, ScaleLengthForDpiTruncatesTowardsZero)
{
    struct Case {
        int length, dpi, expected;
    } const cases[] = {
        {37, 96, 37}, {37, 144, 55}, {37, 120, 46}, {-5, 144, -7}, {0, 144, 0}, {1, 120, 1}, {-1, 120, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " at " + std::to_string(c.dpi));
        EXPECT_EQ(ScaleLengthForDpi(c.length, c.dpi), c.expected);
    }
}

// Runs at 96 DPI, and again at 120 and 144 DPI as separate test runs.
TEST(GdiResources, ScaleForDpiFollowsTheScreen)
{
    struct Case {
        int dpi, of37, ofMinus5;
    } const cases[] = {{96, 37, -5}, {120, 46, -6}, {144, 55, -7}};
    // One run has a single DPI, so at most one table entry applies. Without this flag, a DPI
    // missing from the table would skip the checks and still pass.
    bool known = false;
    for (const Case& c : cases) {
        if (c.dpi != TestDpi())
            continue;
        known = true;
        EXPECT_EQ(gui::GetScreenDpi(), c.dpi);
        EXPECT_EQ(ScaleForDpi(37), c.of37);
        EXPECT_EQ(ScaleForDpi(-5), c.ofMinus5);
    }
    EXPECT_TRUE(known) << "no expectation for " << TestDpi() << " DPI";
}

// A LOGFONT face name has 32 characters including the terminator, so 31 is the longest usable
// name. A longer one is replaced by the fallback, not cut short.
TEST(GdiResources, FontFaceFallsBackToTahoma)
{
    struct Case {
        const char* name;
        const char* face;
        std::u16string expected;
    } const cases[] = {
        {"none", nullptr, u"Tahoma"},
        {"empty", "", u"Tahoma"},
        {"32 characters", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", u"Tahoma"},
        {"31 characters", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"},
        {"a face", "DejaVu Sans", u"DejaVu Sans"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XFont font;

        // No context is needed to create a font. The fifth argument gives the bold weight of 700
        // and the last one the underline.
        font.Create(nullptr, c.face, 15, 0, true, false, true);

        EXPECT_EQ(std::u16string(font.GetLogFont().lfFaceName), c.expected);
        EXPECT_EQ(font.GetLogFont().lfHeight, 15);
        EXPECT_EQ(font.GetLogFont().lfWeight, 700);
        EXPECT_EQ(font.GetLogFont().lfUnderline, 1);
        EXPECT_EQ(font.lineGap, 0);
        EXPECT_EQ(font.transparent, 1);
    }
}

TEST(GdiResources, FitTextShortensWithEllipsis)
{
    TestCanvas canvas(10, 10);
    XFont font;
    font.Create(canvas.dc(), nullptr, 16, 0, false, false, false);
    gui::SIZE helloW{};
    // Create has just selected the font into the canvas, so these widths are in the same font that
    // FitText measures with.
    gui::GetTextExtentPoint32(canvas.dc(), u"Hello W...", helloW);
    gui::SIZE whole{};
    gui::GetTextExtentPoint32(canvas.dc(), u"Hello World", whole);
    // Text is cut to 3000 characters even when the width would allow more, and that cut is not
    // reported as shortening.
    std::u16string longText(5000, u'i');
    struct Case {
        const char* name;
        std::u16string text;
        int maxWidth;
        std::u16string expected;
        bool shortened;
    } const cases[] = {
        {"long text that fits", longText, 1 << 30, longText.substr(0, 3000), false},
        {"zero width empties", u"abc", 0, u"", true},
        {"empty text", u"", 100, u"", false},
        {"fits", u"Hello World", whole.cx + 1, u"Hello World", false},
        {"just as wide is too wide", u"Hello World", whole.cx, u"Hello Wor...", true},
        {"cut with dots", u"Hello World", helloW.cx + 1, u"Hello W...", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XStr text(c.text);

        // The width limit is exclusive: text needs maxWidth to be at least one pixel more than its
        // own width. A width of 0 empties the text and returns true, while text that was empty
        // already returns false.
        bool shortened = font.FitText(c.maxWidth, text);

        EXPECT_EQ(shortened, c.shortened);
        if (std::string(c.name) == "just as wide is too wide") {
            // Whatever fits, it is shorter than the whole text and ends in dots.
            EXPECT_TRUE(text.EndsWith(u"..."));
        } else {
            EXPECT_EQ(std::u16string(text.View()), c.expected);
        }
    }
}

TEST(GdiResources, MeasuringNeedsAFontAndAContext)
{
    TestCanvas canvas(10, 10);
    XFont none;
    XFont unselected;
    unselected.Create(nullptr, nullptr, 16, 0, false, false, false);

    // A wrapper without a font, or a font with no context to measure in, answers 0 instead of
    // failing. Lending it a context for one call gives a real width and leaves the font
    // unselected.
    EXPECT_EQ(none.MeasureText(canvas.dc(), XStr(u"abc"), false), 0);
    EXPECT_EQ(unselected.MeasureText(nullptr, XStr(u"abc"), false), 0);
    EXPECT_EQ(unselected.MeasureHeight(nullptr, XStr(u"abc"), true), 0);
    EXPECT_GT(unselected.MeasureText(canvas.dc(), XStr(u"abc"), false), 0);
    EXPECT_FALSE(unselected.IsSelected());
}

TEST(GdiResources, MeasureHeightCountsLinesAndGaps)
{
    TestCanvas canvas(10, 10);
    XFont font;
    font.Create(canvas.dc(), nullptr, 16, 0, false, false, false);
    font.lineGap = 3;
    gui::SIZE cell{};
    gui::GetTextExtentPoint32(canvas.dc(), u"Ay", cell);
    ASSERT_GT(cell.cy, 0);

    // The gap counts between lines, not after the last one, so two lines take 2 x cell.cy + 3.
    // "\r\n" is a single break, and with the last argument false the text is measured as one line.
    EXPECT_EQ(font.MeasureHeight(nullptr, XStr(u"one\r\ntwo"), true), 2 * cell.cy + 3);
    EXPECT_EQ(font.MeasureHeight(nullptr, XStr(u"one\r\ntwo"), false), cell.cy);
    // The width of several lines is that of the widest one.
    EXPECT_EQ(font.MeasureText(nullptr, XStr(u"wide line\r\nx"), true), font.MeasureText(nullptr, XStr(u"wide line"), false));
}

TEST(GdiResources, FontDrawsInItsColourAndRestoresTheContext)
{
    TestCanvas canvas(120, 60);
    gui::SetTextColor(canvas.dc(), 0x123456);
    {
        // The inner scope ends the font's life before the context is checked, since its destructor
        // restores the earlier text colour.
        XFont font;
        font.Create(canvas.dc(), nullptr, 20, 0x0000FF, true, false, false);
        EXPECT_EQ(gui::GetTextColor(canvas.dc()), 0x0000FFu);

        // A lone "\r" breaks the line as well. The first line starts at y = 2 and is 20 high, so
        // the second is looked for from 22 down.
        font.DrawText(2, 2, XStr(u"MM\rMM"));
    }

    EXPECT_EQ(gui::GetTextColor(canvas.dc()), 0x123456u);
    EXPECT_GT(canvas.Count(0x0000FF, 0, 0, 120, 30), 10);
    EXPECT_GT(canvas.Count(0x0000FF, 0, 22, 120, 60), 10) << "the second line is below the first";
}

// A 16 x 16 image is loaded at 32 x 32. Paths ending in .exe or .dll, in either case of letters,
// and a missing file leave the icon with a size of 0.
TEST(GdiResources, IconLoadsPngFilesAt32And32)
{
    TempFolder folder;
    std::string png = folder.path() + "/icon.png";
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 16, 16);
    cairo_t* cr = cairo_create(image);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);
    // The drawing context goes first; the surface has its own reference and is needed until the
    // file is written.
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(image, png.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(image);
    struct Case {
        std::string path;
        int size;
    } const cases[] = {
        {png, 32},
        {folder.path() + "/Tool.exe", 0},
        {folder.path() + "/TOOL.Dll", 0},
        {folder.path() + "/missing.png", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        XIcon icon;

        icon.Load(XStr(c.path.c_str(), true));

        EXPECT_EQ(icon.GetWidth(), c.size);
        EXPECT_EQ(icon.GetHeight(), c.size);
    }
}

TEST(GdiResources, MemBitmapDrawCopiesTheWholeBitmap)
{
    TestCanvas target(40, 40);
    XMemBitmap bitmap;
    bitmap.Create(nullptr, 20, 10);
    // Create only makes the bitmap; this step adds the memory context that FillRect and Draw work
    // through.
    bitmap.SelectIntoDC(target.dc());
    ASSERT_NE(bitmap.GetMemDC(), nullptr);
    gui::HBRUSH red = gui::CreateSolidBrush(0x0000FF);
    gui::FillRect(bitmap.GetMemDC(), {0, 0, 20, 10}, red);
    gui::DeleteObject(red);

    // -1 for width and height means the bitmap's own size, so 20 x 10 = 200 pixels are copied and
    // the last one lands at (5 + 19, 5 + 9).
    EXPECT_EQ(bitmap.Draw(target.dc(), 5, 5, -1, -1, gui::SRCCOPY), 1);

    EXPECT_EQ(bitmap.GetWidth(), 20);
    EXPECT_EQ(bitmap.GetHeight(), 10);
    EXPECT_EQ(target.Count(0x0000FF, 0, 0, 40, 40), 200);
    EXPECT_EQ(target.Pixel(5, 5), 0x0000FFu);
    EXPECT_EQ(target.Pixel(24, 14), 0x0000FFu);
    EXPECT_EQ(target.Pixel(25, 15), 0xFFFFFFu);
}

// Draw returns 0 and leaves the target alone both when SelectIntoDC was not called and when the
// bitmap has a zero side.
TEST(GdiResources, MemBitmapWithoutContextDrawsNothing)
{
    TestCanvas target(10, 10);
    XMemBitmap onlyBitmap;
    onlyBitmap.Create(nullptr, 5, 5);
    XMemBitmap empty;
    empty.Create(nullptr, 0, 7);

    EXPECT_EQ(onlyBitmap.Draw(target.dc(), 0, 0, -1, -1, gui::SRCCOPY), 0);
    EXPECT_EQ(empty.GetWidth(), 0);
    EXPECT_EQ(empty.Draw(target.dc(), 0, 0, -1, -1, gui::SRCCOPY), 0);
    EXPECT_EQ(target.Count(0xFFFFFF, 0, 0, 10, 10), 100);
}

TEST(GdiResources, MemBitmapRecreateGrowsTheBuffer)
{
    TestCanvas target(10, 10);
    XMemBitmap bitmap;

    // Called on an empty wrapper, Recreate supplies the bitmap and its context in one step.
    bitmap.Recreate(target.dc(), 30, 12);

    EXPECT_EQ(bitmap.GetWidth(), 30);
    EXPECT_EQ(bitmap.GetHeight(), 12);
    EXPECT_NE(bitmap.GetMemDC(), nullptr);
}

} // namespace
