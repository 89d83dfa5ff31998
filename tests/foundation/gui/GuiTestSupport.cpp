#include "GuiTestSupport.h"

#include <cairo.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

// Fontconfig keeps its pattern caches until the process ends; under the leak
// checker those allocations look lost. Only fontconfig's own are excused.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

class HeadlessDesktop : public ::testing::Environment {
public:
    void SetUp() override { gui::UseHeadlessBackend(1024, 768, TestDpi()); }
};

// The variable exists so that the registration runs before main. The framework takes ownership of
// the environment, so nothing here deletes it.
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new HeadlessDesktop);

} // namespace

int TestDpi()
{
    const char* value = getenv("TUNDO_TEST_DPI");
    // atoi gives 0 for text that is not a number, so such a value falls back to 96, as a negative
    // one does.
    return value && atoi(value) > 0 ? atoi(value) : 96;
}

TestCanvas::TestCanvas(int width, int height) : width_(width), height_(height)
{
    dc_ = gui::CreateCompatibleDC(nullptr);
    bitmap_ = gui::CreateCompatibleBitmap(dc_, width, height);
    previous_ = gui::SelectObject(dc_, bitmap_);
    // White is what the tests count as untouched, so the bitmap must not start with undefined
    // content.
    Fill(0xFFFFFF);
}

TestCanvas::~TestCanvas()
{
    // The bitmap has to be out of the context before it can be deleted, hence this order.
    gui::SelectObject(dc_, previous_);
    gui::DeleteDC(dc_);
    gui::DeleteObject(bitmap_);
}

void TestCanvas::Fill(gui::COLORREF colour)
{
    gui::HBRUSH brush = gui::CreateSolidBrush(colour);
    gui::FillRect(dc_, {0, 0, width_, height_}, brush);
    gui::DeleteObject(brush);
}

int TestCanvas::Count(gui::COLORREF colour, int left, int top, int right, int bottom) const
{
    // right and bottom are exclusive, so neighbouring areas can share an edge without counting a
    // pixel twice.
    int n = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            n += Pixel(x, y) == colour;
    return n;
}

TempFolder::TempFolder()
{
    // A writable array, because mkdtemp replaces the X characters in place. If it fails, path_
    // stays empty and the destructor removes nothing.
    char pattern[] = "/tmp/tundo-gui-XXXXXX";
    if (mkdtemp(pattern))
        path_ = pattern;
}

TempFolder::~TempFolder()
{
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

gui::HICON SolidIcon(int width, int height, uint32_t argb)
{
    std::vector<uint32_t> pixels(static_cast<size_t>(width * height), argb);
    return gui::CreateIconFromPixels(width, height, pixels.data());
}

FakeDesktopOpen::FakeDesktopOpen()
{
    const char* path = getenv("PATH");
    oldPath_ = path ? path : "";
    std::string script = folder_.path() + "/xdg-open";
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // is made executable.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << folder_.path() << "/calls.txt\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    setenv("PATH", (folder_.path() + ":" + oldPath_).c_str(), 1);
}

FakeDesktopOpen::~FakeDesktopOpen() { setenv("PATH", oldPath_.c_str(), 1); }

std::vector<std::string> FakeDesktopOpen::Calls(size_t count) const
{
    std::vector<std::string> lines;
    for (int attempt = 0; attempt < 1200; ++attempt) { // at least 30 s
        // The file is read from the start on each attempt, so earlier lines have to go. After the
        // last attempt the result may be shorter than count, and callers check its size.
        lines.clear();
        std::ifstream in(folder_.path() + "/calls.txt");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        if (lines.size() >= count)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return lines;
}
