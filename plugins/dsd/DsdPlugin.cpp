// The module decoder/dsd.so: DSF and DSDIFF files.
#include "plugins/common/PluginExports.h"
#include "plugins/dsd/DsdDecoder.h"

namespace {

constexpr DecodesEntry kDecodes[] = {
    {u".dsf", u"DSD Stream File"},
    {u".dff", u"DSD Interchange File Format"},
};

class DsdFileDecoder : public DsdDecoder {
public:
    using DsdDecoder::DsdDecoder;

protected:
    std::span<const DecodesEntry> Decodes() const override { return kDecodes; }

    bool OpenSource(const XStr& path, int32_t flags, OpenedSource& source) override
    {
        std::string error;
        std::unique_ptr<DsdReader> reader = OpenDsdFile(path, source.fileSize, error);
        if (!reader) {
            Trace(XStr::Formatted(u"DSD file not opened: %s", XStr(error.c_str(), true)));
            return false;
        }
        return StartDsd(std::move(reader), source);
    }
};

} // namespace

DecoderInstance* NewDecoderInstance(const DebugLogContext* log)
{
    return new DsdFileDecoder(log);
}
