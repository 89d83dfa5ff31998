// The module decoder/ffmpeg.so.
#include "plugins/common/PluginExports.h"
#include "plugins/ffmpeg/FfmpegDecoder.h"

// The caller receives a raw pointer and owns the new decoder.
DecoderInstance* NewDecoderInstance(const DebugLogContext* log)
{
    return new FfmpegDecoder(log);
}
