#pragma once

#include "foundation/audio/CodecAbi.h"
#include "foundation/core/XStr.h"

#include <cstdint>
#include <functional>

class clTwDecoder;

// The decoding steps the self-test's decode, encode and benchmark checks
// share, with the failure texts the pages show.
namespace selftest {

// Loads the decoder plug-in that the name of codecPath chooses, from the
// self-test's program folder, with a live instance.
[[nodiscard]] bool FindDecoder(const XStr& codecPath, clTwDecoder& decoder);

// Finds the decoder for codecPath and opens path for decoding; an error text.
XStr OpenForDecoding(const XStr& path, const XStr& codecPath, clTwDecoder& decoder);

// What a whole decode delivered.
struct DecodeRun {
    int64_t samples = 0;     // sample frames
    uint32_t firstRate = 0;  // the first block's sample rate
    uint32_t sampleRate = 0; // the last block's sample rate
};

// Decodes every block of an opened decoder, checking each one (the decoder
// fails, no data, the rate changes, a bad or unmet block align), counting
// frames and handing each checked block to use, whose error text ends the
// decode. The instance is destroyed at the end. An error text.
XStr DecodeAllBlocks(clTwDecoder& decoder, const XStr& path, DecodeRun& run,
                     const std::function<XStr(DecodedBlock&)>& use);

} // namespace selftest
