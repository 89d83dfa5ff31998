// A codec plug-in for the tests of the plug-in wrappers and of their users
// (the scanner's extension table, streams, self-tests). Each variant is this
// file built with other definitions (tests/support/CMakeLists.txt,
// tundo_add_test_codec_plugin):
//   TEST_PLUGIN_NAME   its name in the event log
//   TEST_DECODES       "Decodes" entries, comma separated (".flac,.fla")
//   TEST_STREAMING     "StreamingDecodes" entries, comma separated
//   TEST_UNLISTED      answers "Unlisted"
//   TEST_NULL_CREATE   "Create" gives no instance
//   TEST_WITHOUT_DELETE_A_TAG, TEST_WITHOUT_END_CONVERSION leave out that entry point
//   TEST_ENCODER       an encoder plug-in instead of a decoder
//   TEST_FRAMES        the frames a decoder delivers (default 44100)
//   TEST_INPUTS        the capture inputs "WASAPI-INPUTS" lists, comma separated
// It writes one line per event ("load" when the system loader maps it,
// "create", "destroy", "open <path>", "set <property> <text>") to the file
// named by TUNDO_TEST_CODEC_LOG, so tests can count instances. Decoded audio is 16-bit stereo at 44100 Hz whose
// left sample is the frame number (mod 65536) and right sample its negation,
// in blocks of 4096 frames; SetPosition moves to any frame.
// Faults for the self-test's checks, chosen by the opened path: "undecodable"
// fails the first DecodeBlock, "unaligned" cuts a byte off the first block,
// "ratechange" gives the second block another rate, "blanktag" reads an empty
// artist, and "IDTags" refuses a path holding "notagwrite".
//
// It is plain C++ on the standard library only.
#include "foundation/audio/CodecAbi.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef TEST_PLUGIN_NAME
#define TEST_PLUGIN_NAME "test"
#endif
#ifndef TEST_DECODES
#define TEST_DECODES ""
#endif
#ifndef TEST_STREAMING
#define TEST_STREAMING ""
#endif
#ifndef TEST_INPUTS
#define TEST_INPUTS "Test input A,Test input B"
#endif
#ifndef TEST_FRAMES
#define TEST_FRAMES 44100
#endif

#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void LogEvent(const std::string& event)
{
    const char* path = std::getenv("TUNDO_TEST_CODEC_LOG");
    if (!path || !*path)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string line = event + " " TEST_PLUGIN_NAME "\n";
    [[maybe_unused]] ssize_t written = write(fd, line.data(), line.size());
    close(fd);
}

__attribute__((constructor)) void OnLoad()
{
    LogEvent("load");
}

std::u16string Wide(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

std::vector<std::u16string> SplitList(const char* list)
{
    std::vector<std::u16string> items;
    std::string text(list);
    size_t start = 0;
    while (!text.empty() && start <= text.size()) {
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        items.push_back(Wide(text.substr(start, end - start)));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return items;
}

// The items of a comma-separated list joined by carriage returns.
std::u16string CarriageReturnList(const char* list)
{
    std::u16string joined;
    for (const std::u16string& item : SplitList(list))
        joined += (joined.empty() ? u"" : u"\r") + item;
    return joined;
}

std::string Narrow(const char16_t* text)
{
    std::string out;
    for (; text && *text; ++text)
        out.push_back(static_cast<char>(*text));
    return out;
}

void AppendLe32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void AppendText(std::vector<uint8_t>& out, const std::u16string& text)
{
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

// A tag block of text items.
[[maybe_unused]] std::vector<uint8_t> TagBlock(const std::vector<std::pair<std::u16string, std::u16string>>& items)
{
    std::vector<uint8_t> block;
    AppendLe32(block, static_cast<uint32_t>(items.size()));
    for (const auto& [name, value] : items) {
        std::vector<uint8_t> item;
        AppendText(item, name);
        AppendText(item, value);
        AppendLe32(block, static_cast<uint32_t>(item.size() + 4));
        block.insert(block.end(), item.begin(), item.end());
    }
    return block;
}

constexpr uint32_t kRate = 44100;
constexpr uint16_t kChannels = 2;
constexpr uint32_t kBlockFrames = 4096;

struct Instance {
    std::vector<std::u16string> decodes = SplitList(TEST_DECODES);
    std::vector<std::u16string> descriptions;
    std::vector<std::u16string> streaming = SplitList(TEST_STREAMING);
    std::u16string inputs = CarriageReturnList(TEST_INPUTS);
    std::vector<uint8_t> tags;
    std::vector<uint8_t> properties;
    std::vector<int16_t> samples;
    int64_t frame = 0;
    int64_t frames = TEST_FRAMES;
    bool opened = false;
    std::string path;
};

Instance* Of(uint64_t handle)
{
    return reinterpret_cast<Instance*>(static_cast<uintptr_t>(handle));
}

uint64_t CreateInstance()
{
#ifdef TEST_NULL_CREATE
    LogEvent("create-refused");
    return 0;
#else
    LogEvent("create");
    auto* instance = new Instance;
    for (const std::u16string& extension : instance->decodes)
        instance->descriptions.push_back(u"Test audio " + extension);
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(instance));
#endif
}

void DestroyInstance(uint64_t handle)
{
    LogEvent("destroy");
    delete Of(handle);
}

int32_t GetProperty(uint64_t handle, const char16_t* name, CodecProperty* property)
{
    Instance* instance = Of(handle);
    const std::u16string key(name ? name : u"");
    if (key == u"Unlisted") {
#ifdef TEST_UNLISTED
        return 1;
#else
        return 0;
#endif
    }
    if (key == u"Decodes" || key == u"StreamingDecodes") {
        const auto& list = key == u"Decodes" ? instance->decodes : instance->streaming;
        if (property->index < 0 || static_cast<size_t>(property->index) >= list.size())
            return 0;
        property->text1 = list[property->index].c_str();
        property->text2 = key == u"Decodes" ? instance->descriptions[property->index].c_str() : u"Test stream";
        return 1;
    }
    if (key == u"WASAPI-INPUTS") {
        property->text1 = instance->inputs.c_str();
        return 1;
    }
    return 0;
}

} // namespace

#ifndef TEST_ENCODER

TEST_EXPORT uint64_t Create(const DebugLogContext*)
{
    return CreateInstance();
}

TEST_EXPORT void Destroy(uint64_t handle)
{
    DestroyInstance(handle);
}

TEST_EXPORT int32_t Get(uint64_t handle, const char16_t* name, CodecProperty* property)
{
    return GetProperty(handle, name, property);
}

TEST_EXPORT int32_t Set(uint64_t, const char16_t* name, CodecProperty* property)
{
    LogEvent("set " + Narrow(name) + " " + Narrow(property->text1));
    if (Narrow(name) == "IDTags" && Narrow(property->text1).find("notagwrite") != std::string::npos)
        return 0;
    return 1;
}

TEST_EXPORT int32_t Open(uint64_t handle, DecoderOpenRequest* request)
{
    Instance* instance = Of(handle);
    const std::string path = Narrow(request->path);
    LogEvent("open " + path);
    if (path.find("unopenable") != std::string::npos)
        return 0;
    AudioInfo& audio = request->audio;
    audio.formatTag = 1;
    audio.channels = kChannels;
    audio.samplesPerSec = kRate;
    audio.bitsPerSample = 16;
    audio.blockAlign = kChannels * 2;
    audio.avgBytesPerSec = kRate * audio.blockAlign;
    audio.bitrate = audio.avgBytesPerSec * 8;
    audio.lengthMs = instance->frames * 1000 / kRate;
    const bool blankArtist = path.find("blanktag") != std::string::npos;
    instance->tags = TagBlock({{u"title", Wide("Test " TEST_PLUGIN_NAME)}, {u"artist", blankArtist ? u"" : u"Tester"}});
    instance->properties = TagBlock({{u"Sample Count", Wide(std::to_string(instance->frames))}});
    request->tags = instance->tags.data();
    request->tagsLength = static_cast<uint32_t>(instance->tags.size());
    request->properties = instance->properties.data();
    request->propertiesLength = static_cast<uint32_t>(instance->properties.size());
    instance->frame = 0;
    instance->opened = true;
    instance->path = path;
    return 1;
}

TEST_EXPORT int32_t Close(uint64_t)
{
    return 1;
}

TEST_EXPORT int32_t DecodeBlock(uint64_t handle, DecodedBlock* block)
{
    Instance* instance = Of(handle);
    if (!instance->opened || instance->frame >= instance->frames)
        return 0;
    const bool firstBlock = instance->frame == 0;
    if (firstBlock && instance->path.find("undecodable") != std::string::npos)
        return 0;
    const int64_t count = std::min<int64_t>(kBlockFrames, instance->frames - instance->frame);
    instance->samples.resize(static_cast<size_t>(count) * kChannels);
    for (int64_t i = 0; i < count; ++i) {
        const auto value = static_cast<int16_t>(static_cast<uint16_t>(instance->frame + i));
        instance->samples[2 * i] = value;
        instance->samples[2 * i + 1] = static_cast<int16_t>(-value);
    }
    instance->frame += count;
    block->data = reinterpret_cast<const uint8_t*>(instance->samples.data());
    block->length = static_cast<uint32_t>(count * kChannels * 2);
    block->format.Format = {1, kChannels, kRate, kRate * kChannels * 2, kChannels * 2, 16, 0};
    if (firstBlock && instance->path.find("unaligned") != std::string::npos)
        block->length -= 1;
    if (!firstBlock && instance->path.find("ratechange") != std::string::npos)
        block->format.Format.nSamplesPerSec = 48000;
    block->last = instance->frame >= instance->frames ? 1 : 0;
    return 1;
}

TEST_EXPORT int32_t SetPosition(uint64_t handle, int64_t sample)
{
    Instance* instance = Of(handle);
    instance->frame = std::max<int64_t>(0, std::min(sample, instance->frames));
    return 1;
}

#ifndef TEST_WITHOUT_DELETE_A_TAG
TEST_EXPORT int32_t DeleteATag(uint64_t, const char16_t*, const char16_t*)
{
    return 0;
}
#endif

#else // TEST_ENCODER

TEST_EXPORT uint64_t ENC_Create(const DebugLogContext*)
{
    return CreateInstance();
}

TEST_EXPORT void ENC_Destroy(uint64_t handle)
{
    DestroyInstance(handle);
}

TEST_EXPORT int32_t ENC_Get(uint64_t handle, const char16_t* name, CodecProperty* property)
{
    return GetProperty(handle, name, property);
}

TEST_EXPORT int32_t ENC_Set(uint64_t, const char16_t*, CodecProperty*)
{
    return 0;
}

TEST_EXPORT int32_t ENC_ShowConfigBit(uint64_t, const char16_t*)
{
    return 0;
}

TEST_EXPORT int32_t ENC_RemoveConfigBit(uint64_t, const char16_t*)
{
    return 0;
}

TEST_EXPORT int32_t ENC_BeginConversion(uint64_t, EncoderConversion* conversion)
{
    LogEvent("begin " + Narrow(conversion->settings));
    return 1;
}

#ifndef TEST_WITHOUT_END_CONVERSION
TEST_EXPORT int32_t ENC_EndConversion(uint64_t)
{
    return 1;
}
#endif

// Hands the input back as its own "encoded" bytes.
TEST_EXPORT int32_t ENC_EncodeBlock(uint64_t, DecodedBlock*)
{
    return 1;
}

#endif
