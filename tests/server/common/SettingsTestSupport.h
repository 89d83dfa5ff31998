#pragma once

#include "foundation/core/XStr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ControlListener.h"

// A fresh home for every test: HOME and the XDG folders point into a new
// temporary folder, the current instance is 0 and the process-wide settings,
// trace and debug-log state start over.
// The music folder the tests' user-dirs.dirs names; the default media folder
// list of a new instance holds it.
inline constexpr const char* kTestMusicFolder = "/srv/tundo-music";

class SettingsTestBase : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The data folder and the folder of instance n.
    std::filesystem::path DataDir() const { return dataHome_ / "Tonewright" / "Ferndex-r8"; }
    std::filesystem::path InstanceDir(int n) const { return n == 0 ? DataDir() : DataDir() / std::to_string(n); }
    std::filesystem::path OlderDir() const { return dataHome_ / "Tonewright" / "Ferndex"; }
    const std::filesystem::path& Root() const { return root_; }

    std::filesystem::path root_;
    std::filesystem::path dataHome_;
};

std::string ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);
XStr PathText(const std::filesystem::path& path);
std::u16string Text(const XStr& s);
// UTF-16LE bytes of a text.
std::string Utf16Le(std::u16string_view text);

// SettingsTestBase with a control listener running through every test, so
// that every message the code posts is received (and can be checked).
class SettingsTestWithListener : public SettingsTestBase {
protected:
    void SetUp() override
    {
        SettingsTestBase::SetUp();
        listener_.emplace();
    }
    void TearDown() override
    {
        listener_.reset();
        SettingsTestBase::TearDown();
    }

    std::optional<ControlListener> listener_;
};
