#pragma once

#include "plugins/dsd/DsdDecoder.h"

#include <memory>

// The WavPack decoder plug-in on libwavpack: ".wv" files of integer or
// float PCM, decoded to the file's own sample format (24-bit samples packed
// in 3 bytes), and DSD files, decoded as the DSD plug-in decodes (DSD over
// PCM with "ForceDOP", PCM at 176400 Hz otherwise). A hybrid file's
// correction file is not read: such files decode to their lossy part.
class WavpackDecoder : public DsdDecoder {
public:
    explicit WavpackDecoder(const DebugLogContext* log);
    ~WavpackDecoder() override;

protected:
    std::span<const DecodesEntry> Decodes() const override;
    bool OpenSource(const XStr& path, int32_t flags, OpenedSource& source) override;
    bool NextBlock(const uint8_t*& data, uint32_t& length) override;
    void Seek(int64_t sample) override;

private:
    struct Pcm;
    std::unique_ptr<Pcm> pcm_;
};
