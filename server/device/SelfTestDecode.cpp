// The decoding steps the self-test's checks share.
#include "server/device/internal/SelfTestDecode.h"

#include "foundation/audio/CodecWrappers.h"
#include "foundation/audio/WaveFormat.h"
#include "server/device/SelfTest.h"

namespace selftest {

// Takes the plug-in folder from the current sources, so SetSelfTestSources also redirects the
// codec lookup.
bool FindDecoder(const XStr& codecPath, clTwDecoder& decoder)
{
    static constexpr DebugLogContext kNoLog{};
    return FindDecoderForFile(codecPath, decoder, &kNoLog, false, GetSelfTestSources().programFolder);
}

XStr OpenForDecoding(const XStr& path, const XStr& codecPath, clTwDecoder& decoder)
{
    if (!FindDecoder(codecPath, decoder))
        return XStr::Formatted(u"Codec not found for '%s'", path);
    DecoderOpenRequest request{};
    request.path = path.GetText();
    request.flags = kDecoderOpenForDecoding;
    if (!decoder.Open(decoder.instance, &request))
        return XStr::Formatted(u"Could not open file for decoding: '%s'", path);
    return {};
}

// Expects a decoder that OpenForDecoding has opened, and destroys its instance before returning,
// on success and on error alike. The caller must not use the decoder afterwards. Sample counts are
// added to run, so pass a fresh one.
XStr DecodeAllBlocks(clTwDecoder& decoder, const XStr& path, DecodeRun& run,
                     const std::function<XStr(DecodedBlock&)>& use)
{
    const XStr corrupted = XStr::Formatted(u"Unable to decode file '%s', is corrupted?", path);
    // Zero means no earlier block, so the first block sets the rate the later ones must keep.
    uint32_t earlierRate = 0;
    XStr error;
    for (bool first = true;; first = false) {
        DecodedBlock block{};
        if (!decoder.DecodeBlock(decoder.instance, &block)) {
            error = corrupted;
            break;
        }
        const WAVEFORMATEX& format = block.format.Format;
        if (earlierRate != 0 && format.nSamplesPerSec != earlierRate) {
            error = u"Sample rate changed in mid-file";
            break;
        }
        // Holds for the final block too, so a file that yields no audio is an error.
        if (!block.data || block.length == 0) {
            error = corrupted;
            break;
        }
        // Must precede the remainder and the division, which would otherwise divide by zero.
        if (format.nBlockAlign == 0) {
            error = u"Bad block align";
            break;
        }
        if (block.length % format.nBlockAlign != 0) {
            error = u"Unaligned data returned";
            break;
        }
        // At 4 bytes per frame, 4096 bytes count as 1024 samples; 4098 bytes were refused above.
        run.samples += block.length / format.nBlockAlign;
        run.sampleRate = format.nSamplesPerSec;
        if (first)
            run.firstRate = format.nSamplesPerSec;
        error = use(block);
        // Tested after use has run, so the last block is consumed as well.
        if (!error.IsEmpty() || block.last)
            break;
        earlierRate = format.nSamplesPerSec;
    }
    decoder.DestroyInstance();
    return error;
}

} // namespace selftest
