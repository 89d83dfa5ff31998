#include "LibraryTestSupport.h"

#include "foundation/core/XUtf8.h"
#include "server/common/SettingsStore.h"

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

fs::path LibraryTest::Instance() const
{
    fs::create_directories(InstanceDir(0));
    return InstanceDir(0);
}

void LibraryTest::WriteSettings(const std::vector<std::pair<const char16_t*, const char16_t*>>& values)
{
    Instance();
    SettingsMap map;
    for (const auto& [key, value] : values)
        map.Set(key, value);
    ASSERT_TRUE(SaveSettingsFile(map));
}

void LibraryTest::WriteList(const char* name, const std::vector<std::u16string>& lines)
{
    std::u16string text;
    for (const auto& line : lines)
        text += line + u"\r\n";
    WriteBytes(Instance() / name, "\xFF\xFE" + Utf16Le(text));
}

std::u16string LibraryTest::ReadUtf16(const fs::path& path) const
{
    const std::string bytes = ReadBytes(path);
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    if (!text.empty() && text[0] == 0xFEFF)
        text.erase(0, 1);
    return text;
}

std::string LibraryTest::DebugLogText() const
{
    return Utf16ToUtf8(ReadUtf16(DebugLogPath()));
}

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}
