// The self-test's rows and reports, the decode and tag checks, the radio
// directory check and the decode benchmark.
#include "server/device/SelfTest.h"

#include "foundation/audio/CodecAbi.h"
#include "foundation/audio/CodecWrappers.h"
#include "foundation/audio/WaveFormat.h"
#include "foundation/core/MD5.h"
#include "foundation/core/XBuffer.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XPath.h"
#include "foundation/files/XTempFile.h"
#include "foundation/formats/XTagList.h"
#include "foundation/net/XUrlFile.h"
#include "server/device/internal/SelfTestDecode.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

// The decode rows, then the tag rows, in the table's order.
struct VectorRow {
    const char16_t* name;
    // The file name in the vector folder; its extension also decides which decoder is looked up.
    const char16_t* vector;
};

constexpr VectorRow kDecodeRows[] = {
    {u"Decode WavPack", u"WavPack.wv"},
    {u"Decode FLAC", u"FLAC.flac"},
    {u"Decode ALAC", u"ALAC.m4a"},
    {u"Decode MP3", u"MP3.mp3"},
    {u"Decode Vorbis", u"Vorbis.ogg"},
    {u"Decode Opus", u"Opus.opus"},
    {u"Decode AAC (M4A)", u"AAC.m4a"},
    {u"Decode HE-AAC (M4A)", u"HE-AAC.m4a"},
    {u"Decode AAC (ADTS)", u"AAC-ADTS.aac"},
    {u"Decode Musepack SV7", u"Musepack-SV7.mpc"},
    {u"Decode Musepack SV8", u"Musepack-SV8.mpc"},
    {u"Decode APE (1)", u"ape-1.ape"},
    {u"Decode APE (2)", u"ape-2.ape"},
    {u"Decode APE (3)", u"ape-3.ape"},
    {u"Decode Wave", u"Wave.wav"},
    {u"Decode Wave64", u"Wave64.w64"},
    {u"Decode AIFF", u"AIFF.aiff"},
    {u"Decode DSD", u"DSD.dsf"},
    {u"Decode DSD512", u"DSD512.dsf"},
};

// Each of these files is also a decode row, so a full run finds them already in the cache when
// their downloads succeeded.
constexpr VectorRow kTagRows[] = {
    {u"Tag M4A", u"AAC.m4a"},
    {u"Tag Wave", u"Wave.wav"},
    {u"Tag Wave64", u"Wave64.w64"},
    {u"Tag FLAC", u"FLAC.flac"},
    {u"Tag Vorbis", u"Vorbis.ogg"},
    {u"Tag Opus", u"Opus.opus"},
    {u"Tag WavPack", u"WavPack.wv"},
    {u"Tag AIFF", u"AIFF.aiff"},
    {u"Tag APE", u"ape-2.ape"},
    {u"Tag MP3", u"MP3.mp3"},
    {u"Tag DSD", u"DSD.dsf"},
};

constexpr const char16_t* kBenchmarkVectors[] = {u"fear.flac", u"fear.mp3", u"fear-aac.m4a"};

// The XML declaration a directory answer starts with (38 bytes).
constexpr char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// TestInternetRadio compares 38 bytes by a literal count; this keeps that count and the text in
// step.
static_assert(sizeof kXmlDeclaration - 1 == 38);

// Collects report lines.
struct LineCollector {
    XStrList lines;
    // The callback holds a pointer to this collector, so the collector must stay alive and in
    // place while the callback is in use.
    ReportCallback Callback()
    {
        return [this](const XStr& line) { lines.Add(line.GetText()); };
    }
};

// The tag sets of the tag test for a vector of that upper-cased extension.
std::vector<XTagList> MakeTagSets(const XStr& extensionUpper, const XBuffer* jpeg, const XBuffer* png)
{
    // The comparison expects an upper-cased extension. M4A pictures are named by number alone, the
    // other formats also by a description, and CheckFileTags later looks the pictures up under
    // these same names.
    const bool mp4 = extensionUpper.Equals(u".M4A");
    const char16_t* first = mp4 ? u"_albumart_1" : u"_albumart_1_Front Album Cover";
    const char16_t* second = mp4 ? u"_albumart_2" : u"_albumart_2_Back Album Cover";
    // Sets 1, 2 and 4 hold text only. With pictures, set 3 gets both, set 5 the JPEG alone and set
    // 6 the PNG under the name the JPEG had, so the sequence adds, changes and drops pictures on
    // one file.
    std::vector<XTagList> sets(6);
    for (int n = 1; n <= 6; ++n) {
        XTagList& set = sets[static_cast<size_t>(n - 1)];
        set.Add(u"artist", XStr::Formatted(u"test artist %i", n).GetText());
        set.Add(u"title", XStr::Formatted(u"test title %i", n).GetText());
    }
    if (jpeg && png) {
        const auto add = [](XTagList& set, const char16_t* name, const XBuffer& picture) {
            set.AddBinary(name, picture.GetData(), picture.dataLength);
        };
        add(sets[2], first, *jpeg);
        add(sets[2], second, *png);
        add(sets[4], first, *jpeg);
        add(sets[5], first, *png);
    }
    return sets;
}

// Copies the vector onto the temporary file, writes and checks every tag set,
// then checks that the audio still decodes as the manifest says.
XStr RunTagSets(const XStr& temp, const XStr& vector, std::vector<XTagList>& sets, const DecodedAudioInfo& manifest)
{
    // A fresh copy for each call keeps the cached vector untouched; writing tags into the cache
    // would break its digest.
    if (!CopyFileByPath(vector, temp))
        return u"Could not copy test vector to temp";
    // The sets go onto the same file one after another, without a new copy between them, so each
    // write has to cope with the tags the previous one left. The numbered texts tell the sets
    // apart: "test artist 2" must be read back after "test artist 1".
    for (XTagList& set : sets) {
        XStr error = WriteFileTags(temp, vector, set);
        if (error.IsEmpty())
            error = CheckFileTags(temp, vector, set);
        if (!error.IsEmpty())
            return error;
    }
    // Decoding once after the last write shows whether any of the tag writes damaged the audio.
    return CheckDecodedAudio(temp, vector, manifest);
}

// A vector's manifest, then the vector; the row's text for what was missing.
XStr AcquireWithManifest(const XStr& name, DecodedAudioInfo& manifest, XStr& local, const char16_t* noManifest,
                         const char16_t* noVector)
{
    // The manifest comes first, so a vector without one is not downloaded for nothing. The caller
    // passes the two texts because the decode and tag rows word these failures differently.
    if (!ReadTestManifest(name, manifest))
        return noManifest;
    local = AcquireTestVector(name);
    if (local.IsEmpty())
        return noVector;
    return {};
}

bool ReadPicture(const XStr& path, XBuffer& buffer)
{
    // An empty picture counts as unreadable; CheckFileTags treats an item without bytes as text
    // and would not compare it as a picture.
    return ReadFileToBuffer(path, buffer) && buffer.dataLength > 0;
}

} // namespace

std::vector<SelfTestEntry> SelfTestTable()
{
    std::vector<SelfTestEntry> table;
    table.push_back({u"Internet Radio", [] { return TestInternetRadio(); }});
    // Building the table runs nothing: each entry stores its own copy of the file name, and the
    // test starts only when RunSelfTest calls it.
    for (const VectorRow& row : kDecodeRows)
        table.push_back({row.name, [vector = XStr(row.vector)] { return TestDecode(vector); }});
    for (const VectorRow& row : kTagRows)
        table.push_back({row.name, [vector = XStr(row.vector)] { return TestTags(vector); }});
    table.push_back({u"Encode MP3", [] { return TestEncodeMp3(); }});
    return table;
}

bool RunSelfTest(const ReportCallback& report, std::span<const SelfTestEntry> table)
{
    // A failed row only clears this flag; the rows after it still run, so one report shows all
    // failures.
    bool allPassed = true;
    for (const SelfTestEntry& entry : table) {
        const XStr error = entry.test();
        XStr line = entry.name;
        line.Append(u": ");
        if (error.IsEmpty()) {
            line.Append(u"OK");
        } else {
            line.Append(u"FAIL");
            allPassed = false;
        }
        report(line);
        if (!error.IsEmpty())
            report(error);
    }
    report(XStr());
    report(allPassed ? XStr(u"All OK.") : XStr(u"There were errors."));
    return allPassed;
}

bool RunSelfTest(const ReportCallback& report)
{
    // Kept in a local because the overload takes a span, which refers to these entries without
    // owning them.
    const std::vector<SelfTestEntry> table = SelfTestTable();
    return RunSelfTest(report, table);
}

XStr GetSelfTestReport()
{
    // The returned verdict can be dropped, as the last collected line states it in words.
    LineCollector collector;
    (void)RunSelfTest(collector.Callback());
    return collector.lines.Join(u"\n");
}

XStr GetBenchmarkReport()
{
    LineCollector collector;
    const ReportCallback report = collector.Callback();
    // A vector that fails adds its error text in place of a timing, and the next one is still
    // tried.
    for (const char16_t* name : kBenchmarkVectors) {
        const XStr error = BenchmarkDecode(name, report);
        if (!error.IsEmpty())
            report(error);
    }
    return collector.lines.Join(u"\n");
}

// Feeds every decoded block to MD5 as DecodeAllBlocks hands it over, so the whole audio is never
// held in memory. info is filled only after a complete decode; on an error it keeps what the
// caller put there.
XStr DecodeAndDigest(const XStr& path, const XStr& codecPath, DecodedAudioInfo& info)
{
    clTwDecoder decoder;
    XStr error = selftest::OpenForDecoding(path, codecPath, decoder);
    if (!error.IsEmpty())
        return error;
    MD5Context digest;
    MD5Init(digest);
    selftest::DecodeRun run;
    error = selftest::DecodeAllBlocks(decoder, path, run, [&](DecodedBlock& block) {
        MD5Update(digest, block.data, block.length);
        return XStr();
    });
    if (!error.IsEmpty())
        return error;
    const MD5Digest bytes = MD5Final(digest);
    info.samples = run.samples;
    info.md5 = XStr::HexFrom16Bytes(bytes.data());
    // Rounds to the nearest millisecond in integers: 1000 samples at 44100 Hz last 22.68 ms, and
    // (2000000 + 44100) / 88200 gives 23. A rate of 0 yields 0 instead of a division by zero.
    info.lengthMs = run.sampleRate == 0 ? 0 : (run.samples * 2000 + run.sampleRate) / (2 * int64_t{run.sampleRate});
    return {};
}

// Compares only what the manifest gave: a count or length below 1 and an empty MD5 mean there is
// no expectation. The sample count must match exactly and is checked first, so a wrong length is
// reported as such and not as an MD5 mismatch.
XStr CheckDecodedAudio(const XStr& path, const XStr& codecPath, const DecodedAudioInfo& expected)
{
    DecodedAudioInfo decoded;
    const XStr error = DecodeAndDigest(path, codecPath, decoded);
    if (!error.IsEmpty())
        return error;
    if (expected.samples >= 1 && expected.samples != decoded.samples)
        return XStr::Formatted(u"Decoded length mismatch: expected %s samples, got %s",
                               XStr::FromInt64(expected.samples), XStr::FromInt64(decoded.samples));
    if (expected.lengthMs >= 1) {
        const int64_t difference = decoded.lengthMs - expected.lengthMs;
        // The length may be off by 100 ms either way: for an expected 5000 ms, 4900 and 5100 pass
        // and 5101 fails.
        if (difference > 100 || difference < -100)
            return XStr::Formatted(u"Decoded length mismatch: expected %s ms, got %s",
                                   XStr::FromInt64(expected.lengthMs), XStr::FromInt64(decoded.lengthMs));
    }
    if (!expected.md5.IsEmpty() && !EqualsNoCase(expected.md5.GetText(), decoded.md5.GetText()))
        return XStr::Formatted(u"Decoded data mismatch: expected MD5 of %s, got %s", expected.md5, decoded.md5);
    return {};
}

XStr TestDecode(const XStr& name)
{
    DecodedAudioInfo manifest;
    XStr local;
    const XStr error = AcquireWithManifest(name, manifest, local, u"Could not read manifest",
                                           u"Could not download remote file");
    if (!error.IsEmpty())
        return error;
    // The cached file carries its real extension, so it serves both as the audio and as the name
    // that picks the decoder.
    return CheckDecodedAudio(local, local, manifest);
}

// path is the file that is opened, while codecPath only lends its name to the decoder lookup. This
// lets TestTags read a temporary file whose extension says nothing about its format.
XStr ReadFileTags(const XStr& path, const XStr& codecPath, XTagList& tags)
{
    clTwDecoder decoder;
    if (!selftest::FindDecoder(codecPath, decoder))
        return u"No matching decoder found";
    DecoderOpenRequest request{};
    request.path = path.GetText();
    request.flags = kDecoderOpenForTags;
    if (!decoder.Open(decoder.instance, &request))
        return u"TwDecoder.Open failed";
    // The decoder's Open has put the tag block and its length into the request; no audio is
    // decoded for this.
    ParseTagList(tags, request.tags, request.tagsLength);
    return {};
}

// Writes without opening the file for decoding first: the target path travels inside the property,
// next to the serialized tags. The property only points at block and path, so both must live until
// Set returns.
XStr WriteFileTags(const XStr& path, const XStr& codecPath, const XTagList& tags)
{
    clTwDecoder decoder;
    if (!selftest::FindDecoder(codecPath, decoder))
        return u"No matching decoder found";
    XBuffer block;
    SerializeTagList(tags, block);
    CodecProperty property{};
    property.text1 = path.GetText();
    property.data = block.GetData();
    property.dataLength = static_cast<uint32_t>(block.dataLength);
    if (!decoder.Set(decoder.instance, kPropertyIdTags, &property))
        return u"Writing tags failed";
    return {};
}

// Walks the expected tags and looks each up by name in the file. Tags the file has beyond those
// are not reported, so a format may carry extra ones.
XStr CheckFileTags(const XStr& path, const XStr& codecPath, XTagList& expected)
{
    XTagList read;
    const XStr error = ReadFileTags(path, codecPath, read);
    if (!error.IsEmpty())
        return error;
    for (int64_t i = 0; i < expected.GetCount(); ++i) {
        const XTagItem& want = *expected.At(i);
        const XTagItem* got = read.Find(want.name.GetText());
        if (!got)
            return XStr::Formatted(u"Tag not found: %s", want.name);
        // An item with bytes is compared as binary, any other as text. The sizes are compared
        // before the contents, so memcmp never runs past the shorter buffer.
        if (want.data.GetSize() > 0) {
            const uint64_t wantBytes = want.data.GetSize();
            const uint64_t gotBytes = got->data.GetSize();
            if (wantBytes != gotBytes)
                return XStr::Formatted(u"Binary data mismatch on %s, %u vs %u bytes", want.name,
                                       static_cast<uint32_t>(wantBytes), static_cast<uint32_t>(gotBytes));
            if (std::memcmp(want.data.GetData(), got->data.GetData(), wantBytes) != 0)
                return XStr::Formatted(u"Binary data content mismatch on %s", want.name);
        } else if (want.value != got->value) {
            // An empty value is shown as "[blank]", so the message does not end in nothing.
            return XStr::Formatted(u"Expected %s=%s, got %s", want.name, want.value,
                                   got->value.IsEmpty() ? XStr(u"[blank]") : got->value);
        }
    }
    return {};
}

XStr TestTags(const XStr& name)
{
    DecodedAudioInfo manifest;
    XStr local;
    XStr error = AcquireWithManifest(name, manifest, local, u"Could not load manifest", u"Could not acquire test vector");
    if (!error.IsEmpty())
        return error;
    const XStr extension = GetExtensionUpper(local);
    // For these two extensions the sets carry text tags only, and the picture files are not even
    // fetched.
    const bool pictures = !extension.Equals(u".W64") && !extension.Equals(u".CAF");
    XBuffer jpeg;
    XBuffer png;
    if (pictures) {
        const XStr jpegPath = AcquireTestVector(u"JPEG.jpeg");
        const XStr pngPath = AcquireTestVector(u"PNG.png");
        if (jpegPath.IsEmpty() || pngPath.IsEmpty())
            return u"Could not acquire picture files";
        if (!ReadPicture(jpegPath, jpeg) || !ReadPicture(pngPath, png))
            return u"Could not load picture files";
    }
    // Null pictures tell MakeTagSets to leave the picture items out of every set.
    std::vector<XTagList> sets = MakeTagSets(extension, pictures ? &jpeg : nullptr, pictures ? &png : nullptr);

    // Pass one on a file of the vector's own extension, pass two on one whose
    // extension names no format: the decoder is chosen by the vector's name
    // both times, so tagging must not depend on the file's own extension.
    XTempFile own;
    if (!own.Create(nullptr, GetExtension(local).ToUtf8().c_str()))
        return u"Could not copy test vector to temp";
    // local is passed as the codec path while the temporary file is the one written and read.
    error = RunTagSets(own.path, local, sets, manifest);
    if (!error.IsEmpty())
        return error;
    XTempFile plain;
    if (!plain.Create(nullptr, "._"))
        return u"Could not copy test vector to temp";
    return RunTagSets(plain.path, local, sets, manifest);
}

XStr TestInternetRadio()
{
    XUrlFile source;
    if (!source.OpenUrl(GetSelfTestSources().radioDirectoryUrl))
        return u"Could not fetch content";
    const XStr& type = source.GetContentType();
    if (!type.Equals(u"text/xml"))
        return XStr::Formatted(u"Got content type of \"%s\", expected \"text/xml\"", type);
    // With no announced length, the first 128 bytes stand for the answer: enough for the
    // declaration, but a shorter answer then fails as "Premature EOF".
    int64_t length = source.Connection().GetContentLength();
    if (length < 1)
        length = 128;
    // Read takes its count as int32_t, so a greater length could not be passed on below.
    if (length > std::numeric_limits<int32_t>::max())
        return u"Nonsensical content-length";
    // The size comes from the server, so the allocation uses nothrow and a failure becomes a
    // report line, not an exception.
    std::unique_ptr<uint8_t[]> body(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
    if (!body)
        return u"Memory allocation error";
    int64_t filled = 0;
    // One read may return less than asked, so the loop goes on until the buffer is full; an end or
    // an error leaves filled short, which the next check reports.
    while (filled < length) {
        const int32_t count = source.Read(body.get() + filled, static_cast<int32_t>(length - filled));
        if (count <= 0)
            break;
        filled += count;
    }
    if (filled < length)
        return u"Premature EOF";
    // Must stay ahead of the comparison, which reads 38 bytes: a complete answer of 20 bytes gets
    // this far and would be read past its end.
    if (length <= 37)
        return u"Returned content too short";
    if (std::memcmp(body.get(), kXmlDeclaration, 38) != 0)
        return u"Expected XML header not found";
    return {};
}

// The factor is audio time over decoding time: 1323000 samples at 44100 Hz are 30 seconds, and
// decoding them in 0.5 seconds reports 60x. No manifest is needed, since the decoded data is not
// compared with anything.
XStr BenchmarkDecode(const XStr& name, const ReportCallback& report)
{
    const XStr local = AcquireTestVector(name);
    if (local.IsEmpty())
        return u"Could not acquire test vector";
    clTwDecoder decoder;
    XStr error = selftest::OpenForDecoding(local, local, decoder);
    if (!error.IsEmpty())
        return error;
    // The monotonic clock counts nanoseconds: a frequency of 10^9.
    using Clock = std::chrono::steady_clock;
    // The clock starts after the fetch and the opening, so neither a download nor the codec lookup
    // counts as decoding time.
    const Clock::time_point start = Clock::now();
    selftest::DecodeRun run;
    // The callback accepts each block and does nothing with it; DecodeAllBlocks still checks the
    // blocks and counts the samples.
    error = selftest::DecodeAllBlocks(decoder, local, run, [](DecodedBlock&) { return XStr(); });
    if (!error.IsEmpty())
        return error;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Guards the division below; written as a negation, it would also catch a value that is not a
    // number.
    if (!(seconds > 0))
        return u"Timer error";
    // A rate of 0 makes the factor infinite, which FromDouble shows as 0.
    const double factor = static_cast<double>(run.samples) / run.firstRate / seconds;
    report(XStr::Formatted(u"Decoded %s in %s seconds, %sx realtime", GetFileName(local),
                           XStr::FromDouble(seconds, 3, false), XStr::FromDouble(factor, 3, false)));
    return {};
}
