#pragma once

#include "plugins/common/DecoderInstance.h"

#include <memory>

// The decoder plug-in on FFmpeg's libraries: FLAC, MP3 and MP2, AAC and
// ALAC in MP4 files, ADTS AAC, WAV, AIFF, Wave64, Vorbis, Opus, Monkey's
// Audio, Musepack SV7 and SV8, and WMA; files, and radio streams by their
// HTTP content type.
//
// FFmpeg opens nothing itself: it reads through our file reader or our URL
// reader, names no protocol, may open no further resource, and demuxes and
// decodes only the formats listed here.
//
// Every file decodes to exactly its "Sample Count" frames in one format:
// lossless sources as integer PCM (24-bit samples packed in 3 bytes), lossy
// ones as 32-bit float; the encoders' delay and padding are trimmed where the
// file records them; a seek lands on the exact frame.
class FfmpegDecoder : public DecoderInstance {
public:
    explicit FfmpegDecoder(const DebugLogContext* log);
    ~FfmpegDecoder() override;

protected:
    std::span<const DecodesEntry> Decodes() const override;
    std::span<const DecodesEntry> StreamingDecodes() const override;
    bool OpenSource(const XStr& path, int32_t flags, OpenedSource& source) override;
    bool NextBlock(const uint8_t*& data, uint32_t& length) override;
    void Seek(int64_t sample) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};
