// The module decoder/dsd.so: DSF and DSDIFF files.
#include "plugins/common/PluginExports.h"
#include "plugins/dsd/DsdDecoder.h"

DecoderInstance* NewDecoderInstance(const DebugLogContext* log)
{
    return new DsdFileDecoder(log);
}
