// The entry points of a decoder plug-in, compiled into each decoder module.
// They hand every call to the plug-in's DecoderInstance and let no exception
// out: a failure of any kind is the entry point's "no" (0).
#include "plugins/common/DecoderInstance.h"
#include "plugins/common/PluginExports.h"

#include <new>

namespace {

DecoderInstance* Of(uint64_t instance)
{
    return reinterpret_cast<DecoderInstance*>(static_cast<uintptr_t>(instance));
}

template <typename Fn>
int32_t Guarded(uint64_t instance, Fn&& fn)
{
    if (instance == 0)
        return 0;
    try {
        return fn(*Of(instance));
    } catch (...) {
        return 0;
    }
}

} // namespace

TUNDO_PLUGIN_EXPORT uint64_t Create(const DebugLogContext* log)
{
    try {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(NewDecoderInstance(log)));
    } catch (...) {
        return 0;
    }
}

TUNDO_PLUGIN_EXPORT void Destroy(uint64_t instance)
{
    try {
        delete Of(instance);
    } catch (...) {
    }
}

TUNDO_PLUGIN_EXPORT int32_t Get(uint64_t instance, const char16_t* name, CodecProperty* property)
{
    if (!name || !property)
        return 0;
    return Guarded(instance, [&](DecoderInstance& decoder) { return decoder.Get(name, *property); });
}

TUNDO_PLUGIN_EXPORT int32_t Set(uint64_t instance, const char16_t* name, CodecProperty* property)
{
    if (!name || !property)
        return 0;
    return Guarded(instance, [&](DecoderInstance& decoder) { return decoder.Set(name, *property); });
}

TUNDO_PLUGIN_EXPORT int32_t Open(uint64_t instance, DecoderOpenRequest* request)
{
    if (!request)
        return 0;
    return Guarded(instance, [&](DecoderInstance& decoder) { return decoder.Open(*request); });
}

TUNDO_PLUGIN_EXPORT int32_t Close(uint64_t)
{
    return 1;
}

TUNDO_PLUGIN_EXPORT int32_t DecodeBlock(uint64_t instance, DecodedBlock* block)
{
    if (!block)
        return 0;
    return Guarded(instance, [&](DecoderInstance& decoder) { return decoder.DecodeBlock(*block); });
}

TUNDO_PLUGIN_EXPORT int32_t SetPosition(uint64_t instance, int64_t sample)
{
    return Guarded(instance, [&](DecoderInstance& decoder) { return decoder.SetPosition(sample); });
}

// Tags are replaced as a whole through "IDTags"; single tags are not deleted.
TUNDO_PLUGIN_EXPORT int32_t DeleteATag(uint64_t, const char16_t*, const char16_t*)
{
    return 0;
}
