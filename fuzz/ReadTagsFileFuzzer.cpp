#include "foundation/core/XStr.h"
#include "foundation/audio/TagFileReader.h"
#include "scanner/readtags/TagResult.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The tag-reader program reads every file of the music folders. Its work on
// one file, here on bytes in memory: the first byte picks the extension the
// file is named with, the rest is the file. A file it reads must give a
// result that the scanner's check accepts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char16_t* const kExtensions[] = {u".flac", u".mp3", u".ogg", u".opus", u".m4a", u".wav", u".aiff",
        u".ape", u".wv", u".mpc", u".wma", u".tta", u".dsf", u".dff", u".xyz"};
    constexpr size_t kCount = sizeof kExtensions / sizeof kExtensions[0];
    if (size == 0)
        return 0;
    const XStr extension(kExtensions[data[0] % kCount]);
    TagFileResult result;
    std::vector<std::string> errors;
    if (!ReadTagFileFromBytes(data + 1, size - 1, extension, result, errors)) {
        if (errors.empty())
            __builtin_trap(); // a refusal always says why
        return 0;
    }
    const std::string bytes = BuildTagResult(result.tags, result.properties, result.info);
    XTagList tags;
    XTagList properties;
    AudioInfo info{};
    if (ParseTagResult(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), tags, properties, info)
        != TagResultCheck::ok)
        __builtin_trap();
    return 0;
}
