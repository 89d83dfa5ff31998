/*
 * Ties FFmpeg's codec contexts, frames, packets and resamplers to unique_ptr deleters, so each is
 * released when its owner is reset or destroyed.
 */
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswresample/swresample.h>
}

#include <memory>

// Owners of FFmpeg's objects, freed by FFmpeg's own functions.
struct AvCodecContextFree {
    // FFmpeg nulls the pointer whose address it is given; here that is just the by-value
    // parameter.
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct AvFrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct AvPacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwrContextFree {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
using AvCodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextFree>;
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameFree>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextFree>;
