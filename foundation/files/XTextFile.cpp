/*
 * Opens line-based text files with a few retries and appends UTF-16LE lines, each built whole in
 * memory and passed to a single Write call.
 */
#include "foundation/files/XTextFile.h"

#include "foundation/core/XByteOrder.h"
#include "foundation/files/XPath.h"

#include <chrono>
#include <cstdint>
#include <thread>

bool OpenTextFileRetry(XTextReader& reader, const XStr& path)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A reader may be used again, so the flag of an earlier file is cleared before each
        // attempt.
        reader.wide = false;
        if (reader.OpenPath(path, XFile::kRead, XFileDisposition::OpenExisting)) {
            reader.wide = reader.HasUnicodeBom();
            return true;
        }
        // Only a file that is there but cannot be opened yet is waited for.
        if (path.IsEmpty() || !PathExists(path))
            return false;
        if (attempt < 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void AppendUtf16LeLine(std::string& bytes, std::u16string_view text)
{
    AppendUtf16LE(bytes, text);
    // The explicit length keeps the zero bytes, at which a C string would end.
    bytes.append("\r\0\n\0", 4);
}

bool WriteTextLine(XFile& file, const XStr& text)
{
    std::string bytes;
    AppendUtf16LeLine(bytes, text.View());
    return bytes.size() <= UINT32_MAX && file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), XFile::kEnd);
}
