#pragma once

#include "foundation/gui/XGui.h"
#include "foundation/gui/XWindow.h"

#include <gtest/gtest.h>

#include <string>

// The headless desktop every window test draws on: 1024 x 768, at the DPI
// named by TUNDO_TEST_DPI (96 when unset).
int TestDpi();

// A memory context with a bitmap of its own, filled white, for pixel facts.
class TestCanvas {
public:
    TestCanvas(int width, int height);
    ~TestCanvas();
    gui::HDC dc() const { return dc_; }
    gui::COLORREF Pixel(int x, int y) const { return gui::GetPixel(dc_, x, y); }
    void Fill(gui::COLORREF colour);
    // How many pixels of the rectangle have the colour.
    int Count(gui::COLORREF colour, int left, int top, int right, int bottom) const;

private:
    gui::HDC dc_;
    gui::HBITMAP bitmap_;
    gui::HGDIOBJ previous_;
    int width_, height_;
};

// A fresh temporary folder, removed at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// An icon of one colour.
gui::HICON SolidIcon(int width, int height, uint32_t argb);

// Puts a fake "xdg-open" first in PATH that appends its argument to a file;
// restores PATH at the end.
class FakeDesktopOpen {
public:
    FakeDesktopOpen();
    ~FakeDesktopOpen();
    // The arguments xdg-open got so far, waiting (a bounded while) for count of them.
    std::vector<std::string> Calls(size_t count) const;

private:
    TempFolder folder_;
    std::string oldPath_;
};
