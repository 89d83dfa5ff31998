// The module decoder/wavpack.so.
#include "plugins/common/PluginExports.h"
#include "plugins/wavpack/WavpackDecoder.h"

// Creates a WavPack decoder and hands it over as a raw pointer.
DecoderInstance* NewDecoderInstance(const DebugLogContext* log)
{
    return new WavpackDecoder(log);
}
