// The module decoder/capture.so.
#include "plugins/capture/CaptureDecoder.h"
#include "plugins/common/PluginExports.h"

// Nothing here keeps the new object, so the caller owns it.
DecoderInstance* NewDecoderInstance(const DebugLogContext* log)
{
    return new CaptureDecoder(log);
}
