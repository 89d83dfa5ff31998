// The module encoder/"mp3 (Lame).so": the encoder entry points over
// LameEncoder. No exception leaves an entry point.
#include "plugins/common/PluginExports.h"
#include "plugins/lame/LameEncoder.h"

namespace {

// The handle is the object's address widened to 64 bits, so it must come from ENC_Create and not
// yet have been destroyed.
LameEncoder* Of(uint64_t instance)
{
    return reinterpret_cast<LameEncoder*>(static_cast<uintptr_t>(instance));
}

} // namespace

TUNDO_PLUGIN_EXPORT uint64_t ENC_Create(const DebugLogContext*)
{
    try {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(new LameEncoder));
    } catch (...) {
        // 0 is the failure value; the conversion and encoding entry points turn it away.
        return 0;
    }
}

TUNDO_PLUGIN_EXPORT void ENC_Destroy(uint64_t instance)
{
    // Deleting null does nothing, so a handle of 0 is harmless here.
    delete Of(instance);
}

// The encoder has no properties and no configuration of its own.
TUNDO_PLUGIN_EXPORT int32_t ENC_Get(uint64_t, const char16_t*, CodecProperty*)
{
    return 0;
}

TUNDO_PLUGIN_EXPORT int32_t ENC_Set(uint64_t, const char16_t*, CodecProperty*)
{
    return 0;
}

TUNDO_PLUGIN_EXPORT int32_t ENC_ShowConfigBit(uint64_t, const char16_t*)
{
    return 0;
}

TUNDO_PLUGIN_EXPORT int32_t ENC_RemoveConfigBit(uint64_t, const char16_t*)
{
    return 0;
}

TUNDO_PLUGIN_EXPORT int32_t ENC_BeginConversion(uint64_t instance, EncoderConversion* conversion)
{
    if (instance == 0 || !conversion)
        return 0;
    try {
        return Of(instance)->Begin(*conversion) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Nothing is released here: the stream's tail comes out with the last block, and the LAME handle
// stays until the next Begin or ENC_Destroy.
TUNDO_PLUGIN_EXPORT int32_t ENC_EndConversion(uint64_t)
{
    return 1;
}

TUNDO_PLUGIN_EXPORT int32_t ENC_EncodeBlock(uint64_t instance, DecodedBlock* block)
{
    if (instance == 0 || !block)
        return 0;
    try {
        return Of(instance)->Encode(*block) ? 1 : 0;
    } catch (...) {
        // Growing a buffer can throw; the block then ends up empty, as after Encode's own
        // refusals.
        block->data = nullptr;
        block->length = 0;
        return 0;
    }
}
