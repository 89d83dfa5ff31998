/*
 * Builds DSF and DSDIFF files as strings, appending each field in file order. The two formats
 * differ in byte order and in what a chunk length counts, so MakeDsf writes its headers directly
 * with PutLE, while MakeDff nests calls of Chunk, which uses PutBE. Tests patch these files at
 * absolute offsets, so adding, resizing or reordering fields breaks them.
 */
#include "tests/scanner/readtags/DsdTestFiles.h"

namespace {

void PutLE(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>(value >> (8 * i)));
}

void PutBE(std::string& out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>(value >> (8 * i)));
}

// A DSDIFF chunk: id, big-endian 64-bit length, data, a pad byte when odd.
std::string Chunk(const char* id, const std::string& data)
{
    std::string out(id, 4);
    PutBE(out, data.size(), 8);
    out += data;
    // The length written above leaves the pad out: an uncompressed CMPR holds 4 + 1 + 14 = 19
    // bytes, states 19 and takes up 20.
    if (data.size() % 2)
        out.push_back('\0');
    return out;
}

} // namespace

std::string MakeDsf(uint32_t channels, uint32_t sampleRate, uint64_t samplesPerChannel, const std::string& id3)
{
    const uint64_t blockBytes = 4096;
    const uint64_t bytesPerChannel = (samplesPerChannel + 7) / 8;
    // Rounds up to whole blocks: 28224 samples are 3528 bytes, hence one block per channel and
    // 8192 data bytes for stereo.
    const uint64_t blocks = (bytesPerChannel + blockBytes - 1) / blockBytes;
    const uint64_t dataBytes = blocks * blockBytes * channels;
    const uint64_t total = 28 + 52 + 12 + dataBytes + id3.size();

    std::string out("DSD ");
    PutLE(out, 28, 8);
    PutLE(out, total, 8);
    // The tag follows the sound data directly; a pointer of 0 says there is none.
    PutLE(out, id3.empty() ? 0 : 28 + 52 + 12 + dataBytes, 8);
    out += "fmt ";
    PutLE(out, 52, 8);
    PutLE(out, 1, 4);                      // version
    PutLE(out, 0, 4);                      // raw DSD
    PutLE(out, channels == 1 ? 1 : 2, 4);  // channel type
    PutLE(out, channels, 4);
    PutLE(out, sampleRate, 4);
    PutLE(out, 1, 4);                      // bits per sample
    PutLE(out, samplesPerChannel, 8);
    PutLE(out, blockBytes, 4);
    PutLE(out, 0, 4);
    out += "data";
    // Unlike in Chunk, the length includes the chunk's own 12-byte header.
    PutLE(out, 12 + dataBytes, 8);
    out.append(dataBytes, static_cast<char>(0x69)); // the DSD silence pattern
    out += id3;
    return out;
}

std::string MakeDff(uint16_t channels, uint32_t sampleRate, uint64_t samplesPerChannel, const std::string& id3,
    uint32_t dstFrames)
{
    std::string fs;
    PutBE(fs, sampleRate, 4);
    std::string chnl;
    PutBE(chnl, channels, 2);
    static const char* kIds[] = {"SLFT", "SRGT", "C   ", "LFE ", "LS  ", "RS  "};
    for (uint16_t i = 0; i < channels; ++i)
        chnl += kIds[i % 6];
    std::string cmpr(dstFrames > 0 ? "DST " : "DSD ");
    const std::string name = dstFrames > 0 ? "DST Encoded" : "not compressed";
    // The name is preceded by its length in one byte.
    cmpr.push_back(static_cast<char>(name.size()));
    cmpr += name;
    std::string prop = "SND " + Chunk("FS  ", fs) + Chunk("CHNL", chnl) + Chunk("CMPR", cmpr);

    std::string version;
    PutBE(version, 0x01050000, 4);
    std::string body = "DSD " + Chunk("FVER", version) + Chunk("PROP", prop);
    if (dstFrames > 0) {
        std::string frte;
        PutBE(frte, dstFrames, 4);
        PutBE(frte, 75, 2);
        body += Chunk("DST ", Chunk("FRTE", frte) + Chunk("DSTF", std::string(64, '\x5a')));
    } else {
        // The division drops a remainder, so samplesPerChannel should be a multiple of 8; 28224 in
        // stereo gives 7056 bytes.
        body += Chunk("DSD ", std::string(samplesPerChannel / 8 * channels, static_cast<char>(0x69)));
    }
    if (!id3.empty())
        body += Chunk("ID3 ", id3);
    std::string out("FRM8");
    // Counts the form type and the chunks, but not these first 12 bytes.
    PutBE(out, body.size(), 8);
    return out + body;
}
