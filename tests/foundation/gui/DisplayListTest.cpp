/*
 * Draws display lists into a white in-memory canvas and reads the pixels back. A test fills in
 * item structs, adds them to a list, gives the list a width and height, which relative coordinates
 * resolve against, and calls Render once for each z number it wants painted. Items take their z
 * from the list's nextZ counter in the order they are added, so looping z from 0 up to nextZ
 * paints them back to front. Coordinate resolving and gradient drawing are also called directly,
 * without a list. Colours are COLORREF values, with red in the low byte.
 */
#include "foundation/gui/XDisplayList.h"

#include "GuiTestSupport.h"

namespace {

// An item is drawn when all bits of its mask are set in the list's state; extra state bits do not
// matter. Mask 4 shows under state 13 (8 + 4 + 1), mask 33 (32 + 1) stays hidden under 32 because
// bit 1 is missing, and mask 0 requires nothing, so it shows under both 8 and 0.
TEST(DisplayList, StateMaskShowsAndHidesItems)
{
    struct Case {
        uint32_t itemMask;
        uint32_t listState;
        bool drawn;
    } const cases[] = {
        {4, 4, true}, {4, 13, true}, {4, 8, false}, {0, 8, true}, {0, 0, true}, {33, 32, false}, {33, 33, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.itemMask) + " in " + std::to_string(c.listState));
        TestCanvas canvas(20, 20);
        XDisplayList list;
        XDisplayFill fill;
        fill.right = fill.bottom = kDisplayFullExtent;
        fill.colour = 0x00FF00;
        fill.stateMask = c.itemMask;
        list.AddFill(fill);
        list.width = list.height = 10;
        list.stateMask = c.listState;

        list.Render(canvas.dc(), 0, 0, 0);

        EXPECT_EQ(canvas.Pixel(5, 5) == 0x00FF00u, c.drawn);
    }
}

// One integer carries the placement flags and the offset, and the offset's sign is a flag too. The
// far side case gives 300 - 50 - 4 = 246, the centred one halves the 37 - 16 = 21 spare pixels
// down to 10, and the origin is added last: 300 / 2 + 7 = 157.
TEST(DisplayList, CoordinatesResolveAgainstExtentAndSize)
{
    struct Case {
        const char* name;
        int32_t value;
        int extent, size, origin, expected;
    } const cases[] = {
        {"plain", 8, 300, 0, 0, 8},
        {"far edge", kDisplayFullExtent, 300, 0, 0, 300},
        {"far side inside the far edge", kDisplayFullExtent | kDisplayLessSize | kDisplayNegative | 4, 300, 50, 0, 246},
        {"centred", kDisplayCentre, 37, 16, 0, 10},
        {"negative offset", kDisplayNegative | 5, 300, 0, 0, -5},
        {"far edge less two", kDisplayFullExtent | kDisplayNegative | 2, 37, 0, 0, 35},
        {"ends at x", kDisplayLessSize | 100, 300, 30, 0, 70},
        {"origin added", kDisplayHalfExtent, 300, 0, 7, 157},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ResolveDisplayCoordinate(c.value, c.extent, c.size, c.origin), c.expected);
    }
}

TEST(DisplayList, FillCoversTheWholeExtent)
{
    // The canvas is larger than the list both ways, so a fill that ran too far would be counted.
    // The far edges are exclusive: at a width of 300, column 299 is the last one painted.
    TestCanvas canvas(320, 50);
    XDisplayList list;
    XDisplayFill fill;
    fill.right = fill.bottom = kDisplayFullExtent;
    fill.colour = 0xFF0000;
    list.AddFill(fill);
    list.width = 300;
    list.height = 37;

    list.Render(canvas.dc(), 0, 0, 0);

    EXPECT_EQ(canvas.Count(0xFF0000, 0, 0, 320, 50), 300 * 37);
    EXPECT_EQ(canvas.Pixel(299, 36), 0xFF0000u);
    EXPECT_EQ(canvas.Pixel(300, 36), 0xFFFFFFu);
}

TEST(DisplayList, IconCentresVertically)
{
    TestCanvas canvas(60, 40);
    gui::HICON icon = SolidIcon(16, 16, 0xFF00FF00);
    XDisplayList list;
    list.AddIcon(icon, 4, kDisplayCentre, 0, nullptr);
    gui::DestroyIcon(icon); // the list keeps its own copy
    list.width = 60;
    list.height = 37;

    list.Render(canvas.dc(), 0, 0, 0);

    // 16 rows centred in 37 start at y = 10 and end at 25, and from x = 4 the icon spans columns 4
    // to 19. Probing the rows just outside catches a vertical shift of a single pixel.
    EXPECT_EQ(canvas.Pixel(4, 10), 0x00FF00u);
    EXPECT_EQ(canvas.Pixel(4, 9), 0xFFFFFFu);
    EXPECT_EQ(canvas.Pixel(19, 25), 0x00FF00u);
    EXPECT_EQ(canvas.Pixel(19, 26), 0xFFFFFFu);
}

TEST(DisplayList, TextAtTheFarSideEndsInsideTheEdge)
{
    TestCanvas canvas(300, 37);
    XDisplayList list;
    XDisplayText text;
    // The right end of the text lands at 300 - 4 = 296, so its left end depends on the measured
    // width.
    text.x = kDisplayFullExtent | kDisplayLessSize | kDisplayNegative | 4;
    text.y = kDisplayCentre;
    text.text = u"MMMM";
    text.fontHeight = 20;
    text.colour = 0x0000FF;
    list.AddText(text);
    list.width = 300;
    list.height = 37;

    list.Render(canvas.dc(), 0, 0, 0);

    // Both start values lie outside what the scan can find, so a canvas without any red leaves
    // rightmost at -1 and the assertion ends the test.
    int rightmost = -1;
    int leftmost = 300;
    for (int x = 0; x < 300; ++x)
        if (canvas.Count(0x0000FF, x, 0, x + 1, 37) > 0) {
            rightmost = std::max(rightmost, x);
            leftmost = std::min(leftmost, x);
        }
    ASSERT_GE(rightmost, 0) << "text drawn";
    EXPECT_LE(rightmost, 300 - 4 - 1);
    // The last pixel may fall anywhere from 290 to 295, which leaves room for the blank strip a
    // glyph can have on its right side.
    EXPECT_GE(rightmost, 300 - 4 - 6);
    EXPECT_GT(leftmost, 200);
}

TEST(DisplayList, MeasureAddsPaddingAndHonoursTheMinimum)
{
    XDisplayList list;
    XDisplayText text;
    text.x = 8;
    text.y = kDisplayCentre;
    text.text = u"Measured text";
    text.fontHeight = 15;
    list.AddText(text);
    TestCanvas canvas(10, 10);
    XFont font;
    // Same default face and height as the text item, so w and h are the figures Measure has to
    // reach. Create selects the font into the canvas, which is why the two measuring calls can
    // pass a null context.
    font.Create(canvas.dc(), nullptr, 15, 0, false, false, false);
    int w = font.MeasureText(nullptr, text.text, true);
    int h = font.MeasureHeight(nullptr, text.text, true);

    gui::SIZE plain = list.Measure();
    list.minWidth = 400;
    list.minHeight = 37;
    gui::SIZE bounded = list.Measure();
    // The margin is added to the content before the minimum is applied: 8 + w + 4 + 1000 already
    // exceeds 400. Added to the bounded width instead, it would give 1400.
    list.marginWidth = 1000;
    gui::SIZE margined = list.Measure();

    EXPECT_EQ(plain.cx, 8 + w + 4);
    // The centred y adds nothing to the height; only the text's own height and one pixel count.
    EXPECT_EQ(plain.cy, h + 1);
    EXPECT_EQ(bounded.cx, 400);
    EXPECT_EQ(bounded.cy, 37);
    EXPECT_EQ(margined.cx, 8 + w + 4 + 1000);
}

TEST(DisplayList, ZNumbersCountFromZeroAfterClear)
{
    XDisplayList list;
    XDisplayFill fill;
    EXPECT_EQ(list.AddFill(fill)->z, 0);
    EXPECT_EQ(list.AddFill(fill)->z, 1);
    list.stateMask = 5;
    list.minWidth = 3;

    // Clear resets the state mask and the minimum size together with the counter, so code that
    // refills a list has to set them again.
    list.Clear();

    EXPECT_EQ(list.AddFill(fill)->z, 0);
    EXPECT_EQ(list.stateMask, 0u);
    EXPECT_EQ(list.minWidth, 0);
    EXPECT_EQ(list.dirty, 1);
}

TEST(DisplayList, ZNumberStartsAgainAtOneAfterOverflow)
{
    XDisplayList list;
    list.nextZ = INT32_MAX;
    XDisplayFill fill;

    EXPECT_EQ(list.AddFill(fill)->z, INT32_MAX);
    // Past INT32_MAX the counter continues at 1, which avoids a signed overflow and does not hand
    // out 0 again.
    EXPECT_EQ(list.nextZ, 1);
}

TEST(DisplayList, HorizontalGradientBlendsPerColumn)
{
    TestCanvas canvas(120, 10);

    DrawGradientRect(canvas.dc(), {0, 0, 100, 5}, 0xFFFFFF, 0x000000, 0xFFFFFF, 0x000000);

    EXPECT_EQ(canvas.Pixel(0, 0), 0xFFFFFFu);
    // Halfway across, each channel is 255 + (0 - 255) x 50 / 100 = 255 - 127 = 128, which is 0x80.
    EXPECT_EQ(canvas.Pixel(50, 3), 0x808080u);
    EXPECT_EQ(canvas.Pixel(100, 5), 0x000000u) << "the rectangle is inclusive";
    EXPECT_EQ(canvas.Pixel(101, 5), 0xFFFFFFu);
    EXPECT_EQ(canvas.Pixel(50, 6), 0xFFFFFFu);
}

TEST(DisplayList, VerticalGradientBlendsPerRow)
{
    TestCanvas canvas(10, 20);

    // The four colours are the top left, top right, bottom left and bottom right corners, so equal
    // pairs give a blend from top to bottom. The bottom edge is inclusive: rows 0 to 10 are
    // painted and row 10 has the full end colour.
    DrawGradientRect(canvas.dc(), {0, 0, 9, 10}, 0x0000FF, 0x0000FF, 0x000000, 0x000000);

    EXPECT_EQ(canvas.Pixel(3, 0), 0x0000FFu);
    EXPECT_EQ(canvas.Pixel(3, 5), 0x000080u); // 255 + (0 - 255) x 5 / 10 = 255 - 127
    EXPECT_EQ(canvas.Pixel(9, 10), 0x000000u);
}

TEST(DisplayList, GradientItemIsCachedAndEmptyOneDrawsNothing)
{
    TestCanvas canvas(50, 20);
    XDisplayList list;
    XDisplayGradient gradient;
    gradient.right = kDisplayFullExtent;
    gradient.bottom = kDisplayFullExtent;
    gradient.topLeft = gradient.bottomLeft = 0x0000FF;
    gradient.topRight = gradient.bottomRight = 0x0000FF;
    // The returned pointer refers to the item stored in the list and is still used after another
    // item has been added.
    XDisplayGradient* cached = list.AddGradient(gradient);
    XDisplayGradient empty;
    empty.left = 10;
    empty.right = 10;
    empty.bottom = kDisplayFullExtent;
    empty.topLeft = empty.topRight = empty.bottomLeft = empty.bottomRight = 0x00FF00;
    XDisplayGradient* none = list.AddGradient(empty);
    list.width = 40;
    list.height = 20;

    list.Render(canvas.dc(), 0, 0, 0);
    // Taken between two renders of z 0 at an unchanged size, so an equal pointer afterwards shows
    // that the bitmap was reused.
    XMemBitmap* first = cached->cache.get();
    list.Render(canvas.dc(), 0, 0, 0);
    list.Render(canvas.dc(), 0, 0, 1);

    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cached->cache.get(), first);
    EXPECT_EQ(cached->cachedWidth, 40);
    EXPECT_EQ(canvas.Count(0x0000FF, 0, 0, 50, 20), 40 * 20);
    // left and right are both 10, so the item has no width and no bitmap is made for it.
    EXPECT_EQ(none->cache, nullptr);
    EXPECT_EQ(canvas.Count(0x00FF00, 0, 0, 50, 20), 0);
}

TEST(DisplayList, RenderDrawsOnlyTheRequestedZ)
{
    TestCanvas canvas(10, 10);
    XDisplayList list;
    XDisplayFill first;
    first.right = first.bottom = kDisplayFullExtent;
    first.colour = 0x0000FF;
    XDisplayFill second = first;
    second.colour = 0x00FF00;
    list.AddFill(first);
    list.AddFill(second);
    list.width = list.height = 10;

    // Rendering z 1 alone has to give green without z 0 having been painted; the loop afterwards
    // puts red down first and green over it.
    list.Render(canvas.dc(), 0, 0, 1);
    gui::COLORREF afterSecond = canvas.Pixel(1, 1);
    for (int32_t z = 0; z < list.nextZ; ++z)
        list.Render(canvas.dc(), 0, 0, z);

    EXPECT_EQ(afterSecond, 0x00FF00u);
    EXPECT_EQ(canvas.Pixel(1, 1), 0x00FF00u) << "items are drawn in the order added";
}

TEST(DisplayList, FramesRectanglesAndNoColour)
{
    TestCanvas canvas(30, 30);
    XDisplayList list;
    XDisplayRectangle rectangle;
    rectangle.left = 2;
    rectangle.top = 2;
    rectangle.right = 12;
    rectangle.bottom = 12;
    rectangle.fillColour = 0x00FF00;
    rectangle.penColour = 0x0000FF;
    list.AddRectangle(rectangle);
    XDisplayFrame frame;
    frame.left = 15;
    frame.top = 15;
    frame.right = 25;
    frame.bottom = 25;
    frame.colour = 0xFF0000;
    list.AddFrame(frame);
    // Added last and spanning the whole list, so if it painted anything it would overwrite the
    // pixels checked below.
    XDisplayFill nothing;
    nothing.right = nothing.bottom = kDisplayFullExtent;
    nothing.colour = kDisplayNoColour;
    list.AddFill(nothing);
    list.width = list.height = 30;

    for (int32_t z = 0; z < list.nextZ; ++z)
        list.Render(canvas.dc(), 0, 0, z);

    EXPECT_EQ(canvas.Pixel(2, 2), 0x0000FFu);
    // For both shapes the far edges are exclusive: the rectangle's outline ends at 11 and the
    // frame's at 24. The frame leaves its inside untouched, while the rectangle fills it.
    EXPECT_EQ(canvas.Pixel(11, 11), 0x0000FFu);
    EXPECT_EQ(canvas.Pixel(6, 6), 0x00FF00u);
    EXPECT_EQ(canvas.Pixel(12, 12), 0xFFFFFFu);
    EXPECT_EQ(canvas.Pixel(15, 20), 0xFF0000u);
    EXPECT_EQ(canvas.Pixel(24, 20), 0xFF0000u);
    EXPECT_EQ(canvas.Pixel(20, 20), 0xFFFFFFu);
    EXPECT_EQ(canvas.Pixel(28, 28), 0xFFFFFFu);
}

} // namespace
