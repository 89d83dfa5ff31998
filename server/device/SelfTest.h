#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

class XTagList;

// The codec self-test and benchmark of the troubleshooting pages
// "/debug/selftest" and "/debug/benchmark": reference files (test vectors)
// are fetched once into a cache, decoded through the decoder plug-ins and
// compared with their manifests; tags and pictures are written and read
// back; MP3 encoding and the radio directory are tried. Every check returns
// an error text, empty on success. Runs synchronously on the page's request.

// One file the self-test may fetch: its name, byte count and SHA-256 (64
// lower-case hexadecimal digits). A name outside the table is never fetched.
struct TestVectorDigest {
    std::string name;
    uint64_t size = 0;
    std::string sha256;
};

// Where the self-test takes its files and codecs from.
struct SelfTestSources {
    // The folder the vectors are fetched from: an "https://" (or "http://")
    // folder address or a local folder, ending in '/'; the name of a file is
    // appended directly.
    XStr vectorFolderUrl;
    // The address of the OPML radio directory's "/Browse.ashx".
    XStr radioDirectoryUrl;
    // The files that may be fetched.
    std::vector<TestVectorDigest> digests;
    // The folder whose "decoder/" and "encoder/" hold the plug-ins.
    XStr programFolder;
};

// The build's choice: the vector folder of the build (TUNDO_TEST_VECTOR_URL,
// else "test-vectors/" beside the program), the radio directory's published
// address, the compiled-in digest table and the program folder.
SelfTestSources DefaultSelfTestSources();
// The sources the self-test uses from now on (the defaults until set).
void SetSelfTestSources(const SelfTestSources& sources);
SelfTestSources GetSelfTestSources();

// What a manifest expects of a decode, or what a decode produced.
struct DecodedAudioInfo {
    int64_t samples = 0;  // sample frames
    int64_t lengthMs = 0;
    XStr md5;             // of the decoded PCM bytes, hexadecimal
};

// Receives one report line.
using ReportCallback = std::function<void(const XStr& line)>;

// One row of the self-test: a display name and its test.
struct SelfTestEntry {
    XStr name;
    std::function<XStr()> test;
};

// The 32 rows, in their order.
std::vector<SelfTestEntry> SelfTestTable();

// The page texts: report lines joined with "\n".
XStr GetSelfTestReport();
XStr GetBenchmarkReport();

// Runs every row of the table in order, reporting "<name>: OK" or
// "<name>: FAIL" and the failure's text, then an empty line and "All OK." or
// "There were errors.". True when every row passed.
bool RunSelfTest(const ReportCallback& report);
bool RunSelfTest(const ReportCallback& report, std::span<const SelfTestEntry> table);

// The tests of the rows.
XStr TestInternetRadio();
XStr TestDecode(const XStr& name);
XStr TestTags(const XStr& name);
XStr TestEncodeMp3();

// Decodes one benchmark vector, timing it, and reports
// "Decoded <file> in <s> seconds, <f>x realtime".
XStr BenchmarkDecode(const XStr& name, const ReportCallback& report);

// The cached copy of a file (fetched first when missing or damaged); empty
// when it could not be had.
XStr AcquireTestVector(const XStr& name);
// Copies the body of url into file, refusing more than maxBytes; false when
// the source cannot be opened, fails before its end or is too long. A failure
// leaves no file.
[[nodiscard]] bool DownloadToFile(const XStr& url, const XStr& file, uint64_t maxBytes);
// The manifest of a vector; true when it gave a sample count or a length.
bool ReadTestManifest(const XStr& name, DecodedAudioInfo& info);
// Reads a manifest's text (its first 1023 bytes count).
bool ParseTestManifest(const std::string& bytes, DecodedAudioInfo& info);

// Decodes path with the decoder that codecPath's name chooses.
XStr DecodeAndDigest(const XStr& path, const XStr& codecPath, DecodedAudioInfo& info);
XStr CheckDecodedAudio(const XStr& path, const XStr& codecPath, const DecodedAudioInfo& expected);

XStr ReadFileTags(const XStr& path, const XStr& codecPath, XTagList& tags);
XStr WriteFileTags(const XStr& path, const XStr& codecPath, const XTagList& tags);
XStr CheckFileTags(const XStr& path, const XStr& codecPath, XTagList& expected);
