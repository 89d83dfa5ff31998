// The codec self-test and benchmark: the whole report against the build's
// reference files on a loopback HTTPS server with the real plug-ins, the
// fetching and its cache, manifests, decode checks and faults through the
// test plug-in, and the radio directory check against fake directories.
#include "server/device/SelfTest.h"

#include "foundation/core/MD5.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XTagList.h"
#include "server/common/DataFolder.h"
#include "tests/support/CodecPluginFolder.h"
#include "tests/support/FilesTestSupport.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/NetTestServer.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nettest::CertificateSet;
using nettest::Connection;
using nettest::ScopedEnv;
using nettest::Server;

// Path without a trailing slash, so each use below adds its own before a file name.
const std::string kVectorSet = TUNDO_TEST_VECTOR_SET;

// The text is handed over as a bare char pointer, so an embedded NUL would end it early.
XStr X(const std::string& text)
{
    return XStr(text.c_str(), true);
}

std::string U8(const XStr& text)
{
    return text.ToUtf8();
}

// A missing file gives the same empty string as an empty one, because nothing is copied from a
// stream that did not open. Callers that must tell them apart have to check for the file first.
std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces whatever the file held. The stream closes on return, so a following read sees the new
// bytes.
void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Gives 64 lower-case hex digits, two for each of the 32 digest bytes, the high half first: a byte
// 0xA3 gives kHex[10] and kHex[3], "a3".
std::string Sha256(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 15]);
    }
    return hex;
}

// The digest list the build's script wrote beside its files.
std::vector<TestVectorDigest> ReadDigestList(const std::string& folder)
{
    // Each entry is three fields split by white space, in the order digest, size, name, so a name
    // cannot hold a blank. Reading stops at the first entry that is incomplete or whose size is
    // not a number. A missing list reads as empty text and so gives an empty table.
    std::vector<TestVectorDigest> digests;
    std::istringstream lines(ReadBytes(folder + "/digests.txt"));
    TestVectorDigest digest;
    while (lines >> digest.sha256 >> digest.size >> digest.name)
        digests.push_back(digest);
    return digests;
}

// A private home, data folder and temporary folder, and the self-test's
// sources restored afterwards.
class SelfTestFixture : public ::testing::Test {
protected:
    // Must run before a test acquires a vector, so that cached files land under the temporary
    // folder and CacheFolder() finds them there.
    void SetUp() override { SetTonewrightAppDataFolder(X(temp.Path("data/Tonewright"))); }
    // The sources and the data folder are process-wide settings. Without this reset the next test
    // in the same process would still point at a folder that goes away with this fixture.
    void TearDown() override
    {
        SetSelfTestSources(DefaultSelfTestSources());
        SetTonewrightAppDataFolder(XStr());
    }
    // Where the tests expect a fetched vector, directly under its table name, for example
    // FLAC.flac.
    std::string CacheFolder() const { return temp.Path("data/Tonewright/TestVectors"); }
    // A folder of files named by the test, as a local vector source with its
    // digest table.
    SelfTestSources LocalSource(const std::map<std::string, std::string>& files, const std::string& programFolder)
    {
        const std::string folder = temp.Folder("source");
        SelfTestSources sources;
        for (const auto& [name, bytes] : files) {
            WriteBytes(folder + "/" + name, bytes);
            // Size and digest are taken from the bytes just written, so even nonsense content
            // matches its table entry. Such a file passes the download check, and any failure then
            // comes from a later step.
            sources.digests.push_back({name, bytes.size(), Sha256(bytes)});
        }
        // The slash at the end belongs to the value, just as the HTTPS source's URL ends in one.
        // The radio URL is left as SelfTestSources sets it.
        sources.vectorFolderUrl = X(folder + "/");
        sources.programFolder = X(programFolder);
        return sources;
    }

    // Declared before the environment because that is built from it. Members are destroyed in
    // reverse order, so the environment goes first, while the folder still exists.
    testsupport::TempFolder temp;
    filestest::IsolatedEnvironment environment{temp};
};

// The test plug-in's audio: 44100 frames of 16-bit stereo, left the frame
// number, right its negation.
std::string TestPluginMd5()
{
    // Computes the digest independently of the code under test, by hashing the samples themselves:
    // 44100 frames of 4 bytes, 176400 bytes in all, in the machine's own byte order.
    MD5Context context;
    MD5Init(context);
    for (int frame = 0; frame < 44100; ++frame) {
        // The frame number wraps at 16 bits: frame 32767 stays 32767, frame 32768 becomes -32768
        // and frame 40000 becomes -25536.
        const auto left = static_cast<int16_t>(static_cast<uint16_t>(frame));
        // The negation is done in int and then narrowed, so 40000, stored as -25536 on the left,
        // gives 25536 on the right. For frame 32768 the result 32768 does not fit and wraps back
        // to -32768, making both channels equal.
        const int16_t pair[2] = {left, static_cast<int16_t>(-left)};
        MD5Update(context, pair, sizeof pair);
    }
    const MD5Digest digest = MD5Final(context);
    return U8(XStr::HexFrom16Bytes(digest.data()));
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 can have.
std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Runs the report over tables made here, so rows, failure texts and the verdict are checked
// without files, plug-ins or a network. A row passes when its function returns an empty string;
// other text is the reason for its failure.
TEST(SelfTestReport, RowsAndVerdictOverAnInjectedTable)
{
    struct Case {
        const char* name;
        std::vector<SelfTestEntry> table;
        bool passed;
        const char16_t* report;
    };
    const Case cases[] = {
        {.name = "all pass",
         .table = {{u"First", [] { return XStr(); }}, {u"Second", [] { return XStr(); }}},
         .passed = true,
         .report = u"First: OK\nSecond: OK\n\nAll OK."},
        {.name = "one failure",
         .table = {{u"First", [] { return XStr(u"Broken here"); }}, {u"Second", [] { return XStr(); }}},
         .passed = false,
         .report = u"First: FAIL\nBroken here\nSecond: OK\n\nThere were errors."},
        {.name = "a failure does not stop the rest",
         .table = {{u"A", [] { return XStr(u"a"); }}, {u"B", [] { return XStr(u"b"); }}},
         .passed = false,
         .report = u"A: FAIL\na\nB: FAIL\nb\n\nThere were errors."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Collects what the callback receives. Joining with newlines compares the whole text, so
        // it does not matter whether a failure and its reason come in one call or in two.
        std::vector<std::string> lines;

        const bool passed = RunSelfTest([&](const XStr& line) { lines.push_back(U8(line)); }, c.table);

        EXPECT_EQ(passed, c.passed);
        // The newline goes only between entries, so an extra empty line at the end of the report
        // would show up as a trailing newline and fail the comparison.
        std::string joined;
        for (size_t i = 0; i < lines.size(); ++i)
            joined += (i ? "\n" : "") + lines[i];
        EXPECT_EQ(joined, U8(XStr(c.report)));
    }
}

// A manifest counts as read once it gives a sample count or a length. An MD5 alone is still
// stored, but the result is false.
TEST_F(SelfTestFixture, ManifestTable)
{
    struct Case {
        const char* name;
        std::string text;
        bool read;
        int64_t samples;
        int64_t lengthMs;
        const char* md5;
    };
    // In the last case 1020 blanks and a newline fill 1021 bytes, so only "nu" of "numSamples:9"
    // lies within the first 1023 and no key is recognised. In the "12x3" case the number ends at
    // the x and gives 12.
    const Case cases[] = {
        {"LF", "numSamples:44100\nlenMS:1000\nmd5:ABCD\n", true, 44100, 1000, "ABCD"},
        {"CRLF", "numSamples:44100\r\nlenMS:1000\r\nmd5:ABCD\r\n", true, 44100, 1000, "ABCD"},
        {"md5 alone", "md5:ABCD\n", false, 0, 0, "ABCD"},
        {"spaces around the line, value untrimmed", "  lenMS: 250  \n", true, 0, 250, ""},
        {"a later line replaces", "numSamples:1\nnumSamples:2\n", true, 2, 0, ""},
        {"keys compared exactly", "NUMSAMPLES:5\nnumsamples:6\n", false, 0, 0, ""},
        {"lines without a colon ignored", "garbage\nlenMS:7", true, 0, 7, ""},
        {"digits up to the first other character", "numSamples:12x3\n", true, 12, 0, ""},
        {"only the first 1023 bytes", std::string(1020, ' ') + "\nnumSamples:9\n", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case: the zeros and empty MD5 expected for absent keys are its
        // initial values, and a reused one would carry over the last case's numbers.
        DecodedAudioInfo info;

        const bool read = ParseTestManifest(c.text, info);

        EXPECT_EQ(read, c.read);
        EXPECT_EQ(info.samples, c.samples);
        EXPECT_EQ(info.lengthMs, c.lengthMs);
        EXPECT_EQ(U8(info.md5), c.md5);
    }
}

// Walks through the stages of a row in order: the manifest must be listed and readable, then the
// vector must be obtainable, and only then is anything decoded. Each source file is built to stop
// at a different stage.
TEST_F(SelfTestFixture, DecodeRowsNeedAManifestAndTheVector)
{
    const std::string program = testsupport::MakeProgramFolder(temp.Path("program"), {"test_decoder_flac"});
    // The audio in Good.flac is not FLAC at all. The row can still pass because the test plug-in
    // delivers its own fixed audio, and Good.txt describes exactly that, with the MD5 in lower
    // case to show that case is ignored.
    SetSelfTestSources(LocalSource({{"OnlyMd5.txt", "md5:ABCD\n"},
                                    {"Missing.txt", "numSamples:44100\n"},
                                    {"Good.txt", "numSamples:44100\nlenMS:1000\nmd5:" + Lower(TestPluginMd5()) + "\n"},
                                    {"Good.flac", "not really flac"}},
                                   program));

    // OnlyMd5.txt is fetched, but it has neither a sample count nor a length, so it is rejected
    // like the unlisted manifest on the next line.
    EXPECT_EQ(U8(TestDecode(u"OnlyMd5.flac")), "Could not read manifest");
    EXPECT_EQ(U8(TestDecode(u"Unlisted.flac")), "Could not read manifest");
    // Missing.txt is in the table and readable, while Missing.flac has no entry, so the failure
    // moves on from the manifest to the vector.
    EXPECT_EQ(U8(TestDecode(u"Missing.flac")), "Could not download remote file");
    EXPECT_EQ(U8(TestDecode(u"Good.flac")), "");
    // The tag rows go through the same stages with texts of their own. Good.flac gets furthest and
    // stops at the picture files, which this source does not list.
    EXPECT_EQ(U8(TestTags(u"OnlyMd5.flac")), "Could not load manifest");
    EXPECT_EQ(U8(TestTags(u"Missing.flac")), "Could not acquire test vector");
    EXPECT_EQ(U8(TestTags(u"Good.flac")), "Could not acquire picture files");
    EXPECT_EQ(U8(TestEncodeMp3()), "Could not get test vector");
}

// Damaged files that still match their table (a maker's broken set) fail
// their rows with the check's texts through the real plug-ins.
TEST_F(SelfTestFixture, DamagedVectorsFailTheirRowsWithoutHarm)
{
    const std::string flac = ReadBytes(kVectorSet + "/FLAC.flac");
    const std::string wave = ReadBytes(kVectorSet + "/Wave.wav");
    const std::string manifest = ReadBytes(kVectorSet + "/FLAC.txt");
    std::string flipped = flac;
    // XOR with a non-zero value always changes the byte, and the middle of the file lies away from
    // its opening header.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    // The table is made from the damaged bytes, so the files are accepted and the decoders meet
    // the damage. WavPack.wv holds altered FLAC data, Wave.wav keeps only 44 bytes, and MP3.mp3 is
    // one byte value repeated 5000 times. Opus.opus is intact, but its manifest asks for 1 sample;
    // the explicit length 15 keeps the bytes after the embedded NUL in the string.
    SetSelfTestSources(LocalSource({{"FLAC.flac", flac.substr(0, flac.size() / 2)},
                                    {"FLAC.txt", manifest},
                                    {"WavPack.wv", flipped},
                                    {"WavPack.txt", manifest},
                                    {"Wave.wav", wave.substr(0, 44)},
                                    {"Wave.txt", manifest},
                                    {"MP3.mp3", std::string(5000, '\x5a')},
                                    {"MP3.txt", manifest},
                                    {"Opus.opus", ReadBytes(kVectorSet + "/Opus.opus")},
                                    {"Opus.txt", std::string("numSamples:1\n\0\xff\xfe", 15)}},
                                   testsupport::BuiltPluginFolder()));
    // Which check trips first depends on the decoder, so any of the four texts is accepted.
    // regex_match must cover the whole string, so an empty result, meaning the row passed, fails
    // the test.
    const std::regex failure("Could not open file for decoding: '.*'|Unable to decode file '.*', is corrupted\\?|"
                             "Decoded length mismatch: expected .*|Decoded data mismatch: expected MD5 of .*");
    for (const char16_t* name : {u"FLAC.flac", u"WavPack.wv", u"Wave.wav", u"MP3.mp3", u"Opus.opus"}) {
        SCOPED_TRACE(U8(XStr(name)));

        const std::string error = U8(TestDecode(name));

        EXPECT_TRUE(std::regex_match(error, failure)) << error;
    }
}

// The test plug-in delivers 44100 samples lasting 1000 ms, and the table varies only what is
// expected of them. A zero count, a zero length or an empty MD5 means that value is not compared.
TEST_F(SelfTestFixture, DecodedAudioChecks)
{
    const std::string program = testsupport::MakeProgramFolder(temp.Path("program"), {"test_decoder_flac"});
    SetSelfTestSources(LocalSource({}, program));
    const std::string md5 = TestPluginMd5();
    struct Case {
        const char* name;
        DecodedAudioInfo expected;
        std::string error;
    };
    // The length may differ by up to 100 ms either way: 900 and 1100 pass against 1000, and 1101
    // fails. The sample count must match exactly and is compared first, so the case with both 3
    // samples and 5000 ms reports the samples.
    const Case cases[] = {
        {"all match, md5 in lower case", {44100, 1000, X(Lower(md5))}, ""},
        {"nothing expected", {0, 0, XStr()}, ""},
        {"length 100 ms away passes", {0, 1100, XStr()}, ""},
        {"length 100 ms below passes", {0, 900, XStr()}, ""},
        {"length 101 ms away fails", {0, 1101, XStr()}, "Decoded length mismatch: expected 1101 ms, got 1000"},
        {"samples differ", {44101, 1000, XStr()}, "Decoded length mismatch: expected 44101 samples, got 44100"},
        {"samples checked before the length", {3, 5000, XStr()}, "Decoded length mismatch: expected 3 samples, got 44100"},
        {"md5 differs", {44100, 1000, X("00112233445566778899AABBCCDDEEFF")},
         "Decoded data mismatch: expected MD5 of 00112233445566778899AABBCCDDEEFF, got " + md5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const XStr error = CheckDecodedAudio(u"/music/track.flac", u"/music/track.flac", c.expected);

        EXPECT_EQ(U8(error), c.error);
    }
}

// The test plug-in chooses its fault by the file name, so the paths are signals and no files are
// made for them.
TEST_F(SelfTestFixture, DecoderFaultsGiveTheirTexts)
{
    const std::string program = testsupport::MakeProgramFolder(temp.Path("program"), {"test_decoder_flac"});
    SetSelfTestSources(LocalSource({}, program));
    struct Case {
        const char* name;
        const char16_t* path;
        std::string error;
    };
    const Case cases[] = {
        {"unaligned block", u"/m/unaligned.flac", "Unaligned data returned"},
        {"first block fails", u"/m/undecodable.flac", "Unable to decode file '/m/undecodable.flac', is corrupted?"},
        {"rate changes", u"/m/ratechange.flac", "Sample rate changed in mid-file"},
        {"open fails", u"/m/unopenable.flac", "Could not open file for decoding: '/m/unopenable.flac'"},
        {"no decoder", u"/m/track.xyz", "Codec not found for '/m/track.xyz'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedAudioInfo info;

        EXPECT_EQ(U8(DecodeAndDigest(c.path, c.path, info)), c.error);
    }
    DecodedAudioInfo info;
    // The two paths differ here: the first has no extension and decoding still works, so it is the
    // second one that selects the decoder.
    EXPECT_EQ(U8(DecodeAndDigest(u"/m/plain", u"/m/track.flac", info)), "");
    EXPECT_EQ(info.samples, 44100);
    EXPECT_EQ(info.lengthMs, 1000);
    EXPECT_EQ(U8(info.md5), TestPluginMd5());
}

// The plug-in reports the artist "Tester" for an ordinary name and changes its behaviour for
// special names such as blanktag, unopenable and notagwrite.
TEST_F(SelfTestFixture, TagChecksGiveTheirTexts)
{
    const std::string program = testsupport::MakeProgramFolder(temp.Path("program"), {"test_decoder_flac"});
    SetSelfTestSources(LocalSource({}, program));
    // Builds an expected tag list from name and value pairs, so each case fits on one line.
    const auto list = [](std::vector<std::pair<const char16_t*, const char16_t*>> items) {
        XTagList tags;
        for (const auto& [name, value] : items)
            tags.Add(name, value);
        return tags;
    };
    struct Case {
        const char* name;
        const char16_t* path;
        XTagList expected;
        std::string error;
    };
    // "ARTIST" and "artist" both reach the same tag, so names match without regard to case. A tag
    // that is present but blank is reported as a wrong value, while an absent one gets its own
    // text.
    Case cases[] = {
        {"what the file holds", u"/m/a.flac", list({{u"ARTIST", u"Tester"}}), ""},
        {"blank value read back", u"/m/blanktag.flac", list({{u"artist", u"Someone"}}), "Expected artist=Someone, got [blank]"},
        {"other value", u"/m/a.flac", list({{u"artist", u"Someone"}}), "Expected artist=Someone, got Tester"},
        {"missing item", u"/m/a.flac", list({{u"album", u"X"}}), "Tag not found: album"},
        {"open fails", u"/m/unopenable.flac", list({}), "TwDecoder.Open failed"},
        {"no decoder", u"/m/a.xyz", list({}), "No matching decoder found"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(U8(CheckFileTags(c.path, c.path, c.expected)), c.error);
    }
    // A binary item is compared by its bytes, not as text. The file has no binary data under this
    // name, hence 3 bytes expected against 0 found.
    XTagList picture;
    const uint8_t bytes[] = {1, 2, 3};
    picture.AddBinary(u"title", bytes, sizeof bytes);
    EXPECT_EQ(U8(CheckFileTags(u"/m/a.flac", u"/m/a.flac", picture)), "Binary data mismatch on title, 3 vs 0 bytes");
    const XTagList tags = list({{u"artist", u"x"}});
    // The first path is the file written to, and its name makes the write fail. The second only
    // selects the decoder, as the last check shows: the same good target fails once the second
    // path ends in .xyz.
    EXPECT_EQ(U8(WriteFileTags(u"/m/notagwrite.flac", u"/m/a.flac", tags)), "Writing tags failed");
    EXPECT_EQ(U8(WriteFileTags(u"/m/fine.flac", u"/m/a.flac", tags)), "");
    EXPECT_EQ(U8(WriteFileTags(u"/m/fine.flac", u"/m/a.xyz", tags)), "No matching decoder found");
}

// A fake radio directory per case, plain HTTP on 127.0.0.1.
TEST(SelfTestRadio, DirectoryAnswerChecks)
{
    // The declaration is 38 bytes long, and the size cases below are built around that number.
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const std::string document = declaration + "<opml version=\"1\"><body></body></opml>";
    // Without a Content-Length header the body of this HTTP/1.0 answer ends where the connection
    // closes, so the reader cannot know its size beforehand.
    const auto answer = [](const std::string& head, const std::string& body, bool length) {
        std::string response = "HTTP/1.0 200 OK\r\n" + head;
        if (length)
            response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return response + "\r\n" + body;
    };
    struct Case {
        const char* name;
        std::string response;
        std::string error;
    };
    // 37 bytes is one short of the declaration. Without a length 128 bytes are wanted: the
    // document alone has 76 and ends too early, and with 100 blanks added it has 176. The
    // single-quoted declaration is long enough but differs byte for byte. The content type must
    // match exactly, so even a charset parameter is refused.
    const Case cases[] = {
        {"the declaration", answer("Content-Type: text/xml\r\n", document, true), ""},
        {"a charset parameter", answer("Content-Type: text/xml; charset=utf-8\r\n", document, true),
         "Got content type of \"text/xml; charset=utf-8\", expected \"text/xml\""},
        {"no type", answer("", document, true), "Got content type of \"\", expected \"text/xml\""},
        {"37 bytes", answer("Content-Type: text/xml\r\n", declaration.substr(0, 37), true), "Returned content too short"},
        {"no length reads 128 bytes", answer("Content-Type: text/xml\r\n", document + std::string(100, ' '), false), ""},
        {"no length and less than 128 bytes", answer("Content-Type: text/xml\r\n", document, false), "Premature EOF"},
        {"another declaration",
         answer("Content-Type: text/xml\r\n", "<?xml version='1.0' encoding='UTF-8'?><opml></opml>", true),
         "Expected XML header not found"},
        {"not found", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", "Could not fetch content"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(nettest::Reply(c.response));
        // Starts from the current sources and replaces only the radio URL, which differs per case
        // because each case has its own server.
        SelfTestSources sources = GetSelfTestSources();
        sources.radioDirectoryUrl = X(server.Url("/Browse.ashx"));
        SetSelfTestSources(sources);

        EXPECT_EQ(U8(TestInternetRadio()), c.error);
    }
    // This test has no fixture to reset the sources, so it does so itself. Otherwise later tests
    // would ask a server that has already gone.
    SetSelfTestSources(DefaultSelfTestSources());
}

// The build's reference files on an HTTPS folder "/beta/test-vectors/" of
// "localhost", with ways to damage one file or to serve names only with
// ".bin" appended.
class VectorSite {
public:
    // FlipByte keeps the size and changes the content. CutShort still announces the full size but
    // sends half of it. Oversized announces and sends more than the table allows.
    enum class Fault { None, FlipByte, CutShort, Oversized };

    // The handler captures this and uses the other members, so it may only run once they exist.
    // The order of the members at the end of the class ensures that.
    VectorSite(CertificateSet& certificates, std::string folder)
        : folder_(std::move(folder)),
          server_([this](Server& server, Connection& connection, int) { Serve(server, connection); },
                  certificates.ServerContext("localhost", -1, 30, true))
    {
    }

    // The host name must be "localhost", as in the certificate made above, or the TLS name check
    // would refuse the site.
    std::string Url() const { return server_.Url("/beta/test-vectors/", true, "localhost"); }
    std::vector<std::string> Requests() { return server_.Requests(); }
    // Only one file can be damaged at a time: a new call replaces the last one, and an empty name
    // with None turns damage off. The lock keeps name and fault together for a request being
    // served meanwhile.
    void Damage(const std::string& name, Fault damage)
    {
        std::lock_guard guard(lock_);
        damagedName_ = name;
        damage_ = damage;
    }
    void BinOnly(bool value) { binOnly_ = value; }

private:
    void Serve(Server& server, Connection& connection)
    {
        // An empty head means the connection brought no request, so there is nothing to record or
        // answer.
        const std::string head = connection.ReadHead();
        if (head.empty())
            return;
        // Recorded before the file is looked up, so requests answered with 404 count too. The
        // tests rely on this to see the plain name tried before the .bin one.
        server.Record(head.substr(0, head.find("\r\n")));
        // Skips the four characters of "GET " and takes all up to the next blank. For "GET /a
        // HTTP/1.0" the blank is at 6, so 6 - 4 = 2 characters, "/a", remain.
        std::string path = head.substr(4, head.find(' ', 4) - 4);
        const std::string prefix = "/beta/test-vectors/";
        std::string name = path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : "";
        // The size check keeps a bare ".bin" from becoming an empty name.
        const bool bin = name.size() > 4 && name.ends_with(".bin");
        if (bin)
            name.resize(name.size() - 4);
        const std::string file = folder_ + "/" + name;
        // In .bin mode a plain name gets 404 and the suffixed one is served; otherwise it is the
        // other way round. A name with a slash is refused, so only files directly in the folder
        // can be reached.
        if (name.empty() || name.find('/') != std::string::npos || bin != binOnly_.load() ||
            !std::filesystem::is_regular_file(file)) {
            connection.Write("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        std::string body = ReadBytes(file);
        // Taken before any damage, so a body cut short is still announced at its full size and the
        // client sees the connection end too soon.
        size_t announced = body.size();
        {
            std::lock_guard guard(lock_);
            if (name == damagedName_) {
                switch (damage_) {
                case Fault::None:
                    break;
                case Fault::FlipByte:
                    body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x40);
                    break;
                case Fault::CutShort:
                    body.resize(body.size() / 2);
                    break;
                case Fault::Oversized:
                    body += "trailing bytes";
                    // The larger size is announced as well, so the transfer itself is complete and
                    // only the comparison with the table can reject the file.
                    announced = body.size();
                    break;
                }
            }
        }
        connection.Write("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                         std::to_string(announced) + "\r\n\r\n" + body);
    }

    std::string folder_;
    std::mutex lock_;
    std::string damagedName_;
    Fault damage_ = Fault::None;
    std::atomic<bool> binOnly_{false};
    // Must stay the last member: it is built after the lock and the settings its handler uses, and
    // destroyed before them.
    Server server_;
};

class SelfTestHttps : public SelfTestFixture {
protected:
    // The digests come from the original set and not from what the site sends, so a file damaged
    // on the way no longer matches its entry.
    SelfTestSources SiteSource(const VectorSite& site, const std::string& radioUrl)
    {
        SelfTestSources sources;
        sources.vectorFolderUrl = X(site.Url());
        sources.radioDirectoryUrl = X(radioUrl);
        sources.digests = ReadDigestList(kVectorSet);
        sources.programFolder = X(testsupport::BuiltPluginFolder());
        return sources;
    }
    static std::string RadioAnswer()
    {
        const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><opml version=\"1\"><body></body></opml>";
        return "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    // Must come before trustedFile, whose initialiser asks it for the CA file.
    CertificateSet certificates;
    ScopedEnv trustedFile{"SSL_CERT_FILE", certificates.CaFile()};
    // With a certificate folder that does not exist, OpenSSL's default lookup has only the test CA
    // file to go by, not the system's certificates.
    ScopedEnv trustedDir{"SSL_CERT_DIR", "/nonexistent-tundo-test-dir"};
};

// The whole expected text. The FAIL rows are the ones for which the build's set has no manifest,
// so "There were errors." is the correct verdict here. A vector added to the set changes its row,
// and this text has to change with it.
const char kGoldenReport[] =
    "Internet Radio: OK\n"
    "Decode WavPack: OK\n"
    "Decode FLAC: OK\n"
    "Decode ALAC: OK\n"
    "Decode MP3: OK\n"
    "Decode Vorbis: OK\n"
    "Decode Opus: OK\n"
    "Decode AAC (M4A): OK\n"
    "Decode HE-AAC (M4A): FAIL\n"
    "Could not read manifest\n"
    "Decode AAC (ADTS): OK\n"
    "Decode Musepack SV7: FAIL\n"
    "Could not read manifest\n"
    "Decode Musepack SV8: OK\n"
    "Decode APE (1): FAIL\n"
    "Could not read manifest\n"
    "Decode APE (2): FAIL\n"
    "Could not read manifest\n"
    "Decode APE (3): FAIL\n"
    "Could not read manifest\n"
    "Decode Wave: OK\n"
    "Decode Wave64: OK\n"
    "Decode AIFF: OK\n"
    "Decode DSD: OK\n"
    "Decode DSD512: OK\n"
    "Tag M4A: OK\n"
    "Tag Wave: OK\n"
    "Tag Wave64: OK\n"
    "Tag FLAC: OK\n"
    "Tag Vorbis: OK\n"
    "Tag Opus: OK\n"
    "Tag WavPack: OK\n"
    "Tag AIFF: OK\n"
    "Tag APE: FAIL\n"
    "Could not load manifest\n"
    "Tag MP3: OK\n"
    "Tag DSD: OK\n"
    "Encode MP3: OK\n"
    "\n"
    "There were errors.";

TEST_F(SelfTestHttps, WholeReportThenTheSameFromTheCache)
{
    Server radio(nettest::Reply(RadioAnswer()), certificates.ServerContext("localhost", -1, 30, true));
    const std::string radioUrl = radio.Url("/Browse.ashx", true, "localhost");
    std::string report;
    {
        // The inner block ends the site's life before the second report, while the radio server
        // outside it stays up because the radio row is fetched again.
        VectorSite site(certificates, kVectorSet);
        SetSelfTestSources(SiteSource(site, radioUrl));

        report = U8(GetSelfTestReport());

        EXPECT_EQ(report, kGoldenReport);
        // Shows that the first report really went to the site, so the second one, made without it,
        // says something about the cache.
        EXPECT_FALSE(site.Requests().empty());
    }
    // A finished download must leave no .temp file behind, and each cached file must be readable
    // and writable by its owner alone (0600). The mask limits the comparison to the nine
    // permission bits.
    for (const auto& entry : std::filesystem::directory_iterator(CacheFolder())) {
        SCOPED_TRACE(entry.path().string());
        EXPECT_NE(entry.path().extension(), ".temp");
        EXPECT_EQ(std::filesystem::status(entry.path()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    EXPECT_EQ(std::filesystem::status(CacheFolder()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // The site is gone: every file comes from the cache.
    EXPECT_EQ(U8(GetSelfTestReport()), report);
}

TEST_F(SelfTestHttps, FetchesPlainNameThenBinAndAgainWhenDeleted)
{
    VectorSite site(certificates, kVectorSet);
    // The plain name now gives 404, which forces the second attempt with .bin. The cached file
    // must still carry the plain name.
    site.BinOnly(true);
    SetSelfTestSources(SiteSource(site, ""));
    const std::vector<std::string> expected = {"GET /beta/test-vectors/FLAC.flac HTTP/1.0",
                                               "GET /beta/test-vectors/FLAC.flac.bin HTTP/1.0"};

    const XStr first = AcquireTestVector(u"FLAC.flac");

    ASSERT_EQ(U8(first), CacheFolder() + "/FLAC.flac");
    EXPECT_EQ(ReadBytes(U8(first)), ReadBytes(kVectorSet + "/FLAC.flac"));
    EXPECT_EQ(site.Requests(), expected);
    // Answered from the cache: the request count stays at the two of the first fetch.
    EXPECT_EQ(U8(AcquireTestVector(u"FLAC.flac")), U8(first));
    EXPECT_EQ(site.Requests().size(), 2u);

    // With the cached copy gone, both attempts are made again from the start, so the full list is
    // the expected pair twice, four requests.
    std::filesystem::remove(U8(first));
    EXPECT_EQ(U8(AcquireTestVector(u"FLAC.flac")), U8(first));
    std::vector<std::string> twice = expected;
    twice.insert(twice.end(), expected.begin(), expected.end());
    EXPECT_EQ(site.Requests(), twice);

    // A name outside the table is never asked for.
    EXPECT_EQ(U8(AcquireTestVector(u"Other.flac")), "");
    EXPECT_EQ(site.Requests().size(), 4u);
}

TEST_F(SelfTestHttps, DamagedDownloadsAreNotCachedAndAGoodSiteHeals)
{
    VectorSite site(certificates, kVectorSet);
    SetSelfTestSources(SiteSource(site, ""));
    const VectorSite::Fault damages[] = {VectorSite::Fault::FlipByte, VectorSite::Fault::CutShort,
                                          VectorSite::Fault::Oversized};
    for (VectorSite::Fault damage : damages) {
        SCOPED_TRACE(static_cast<int>(damage));
        // Only the audio file is damaged. Its manifest still arrives intact, so the row fails at
        // the download and not at the manifest.
        site.Damage("FLAC.flac", damage);

        EXPECT_EQ(U8(TestDecode(u"FLAC.flac")), "Could not download remote file");

        // Neither the final nor the temporary name may remain, or a later call could take the bad
        // file for a cached one.
        EXPECT_FALSE(std::filesystem::exists(CacheFolder() + "/FLAC.flac"));
        EXPECT_FALSE(std::filesystem::exists(CacheFolder() + "/FLAC.flac.temp"));
    }
    site.Damage("", VectorSite::Fault::None);

    // The earlier failures must leave no trace: once the site sends good bytes, the same call
    // succeeds.
    EXPECT_EQ(U8(TestDecode(u"FLAC.flac")), "");
}

TEST_F(SelfTestHttps, TamperedCachedFileIsReplaced)
{
    VectorSite site(certificates, kVectorSet);
    SetSelfTestSources(SiteSource(site, ""));
    const std::string cached = U8(AcquireTestVector(u"Wave.wav"));
    ASSERT_FALSE(cached.empty());
    std::string bytes = ReadBytes(cached);
    // Changes a single bit and keeps the size, so only the digest can reveal the change. This
    // proves that a cached file is hashed again before it is used.
    bytes[100] = static_cast<char>(bytes[100] ^ 1);
    WriteBytes(cached, bytes);

    EXPECT_EQ(U8(AcquireTestVector(u"Wave.wav")), cached);

    EXPECT_EQ(ReadBytes(cached), ReadBytes(kVectorSet + "/Wave.wav"));
    // One request for the first fetch and one for the replacement.
    EXPECT_EQ(site.Requests().size(), 2u);
}

TEST_F(SelfTestFixture, BenchmarkReportsThreeFiles)
{
    SelfTestSources sources;
    // A plain folder path works as the source in place of a URL, so this test needs no server.
    sources.vectorFolderUrl = X(kVectorSet + "/");
    sources.digests = ReadDigestList(kVectorSet);
    sources.programFolder = X(testsupport::BuiltPluginFolder());
    SetSelfTestSources(sources);

    const std::string report = U8(GetBenchmarkReport());

    // Times vary, so only their form is fixed: whole digits with an optional fraction of one to
    // three digits. There is no newline after the third line.
    const std::regex expected(
        "Decoded fear\\.flac in \\d+(\\.\\d{1,3})? seconds, \\d+(\\.\\d{1,3})?x realtime\n"
        "Decoded fear\\.mp3 in \\d+(\\.\\d{1,3})? seconds, \\d+(\\.\\d{1,3})?x realtime\n"
        "Decoded fear-aac\\.m4a in \\d+(\\.\\d{1,3})? seconds, \\d+(\\.\\d{1,3})?x realtime");
    EXPECT_TRUE(std::regex_match(report, expected)) << report;
}

// A missing file costs only its own line: the benchmark goes on, and the error appears once for
// each of the three files.
TEST_F(SelfTestFixture, BenchmarkWithoutItsFiles)
{
    SetSelfTestSources(LocalSource({}, testsupport::BuiltPluginFolder()));

    EXPECT_EQ(U8(GetBenchmarkReport()),
              "Could not acquire test vector\nCould not acquire test vector\nCould not acquire test vector");
}

// One GET on 127.0.0.1:port; the whole answer (head and body), empty when
// nothing could be sent.
std::string FetchWhole(uint16_t port, const std::string& path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // "Connection: close" asks the server to hang up after the answer, which is what ends the read
    // loop below.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // end the whole test process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        // The 60 seconds apply to each wait and not to the whole answer, leaving time for the page
        // to be computed before its first byte. On a timeout, whatever has arrived so far is
        // returned.
        pollfd wait{fd, POLLIN, 0};
        while (::poll(&wait, 1, 60000) == 1) {
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(count));
        }
    }
    ::close(fd);
    return answer;
}

// The real program as the README runs it, in a private network namespace and
// home: its site serves the benchmark page from the reference files the build
// made beside it, with the compiled-in table and the built plug-ins.
TEST_F(SelfTestFixture, ProgramServesTheBenchmarkPageFromTheBuildsFiles)
{
    TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
    std::string why;
    ASSERT_TRUE(testsupport::EnterPrivateNetworkNamespace(why)) << why;
    // Set before the program starts, because a child process takes its environment at that moment.
    filestest::IsolatedEnvironment::Set("XDG_RUNTIME_DIR", temp.Folder("run", 0700));
    testsupport::HelperProcess program(testsupport::BuiltProgramFolder() + "/Tundo-UPnP", {},
                                       testsupport::HelperProcess::Output::StandardAndError);
    ASSERT_TRUE(program.Started());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string line;
    // Waits for the line that announces the web site, so the request is not sent before then.
    // Other output is read and dropped, and the deadline ends the loop if the line never comes.
    while (line.rfind("Starting Tundo web interface", 0) != 0 && std::chrono::steady_clock::now() < until)
        line = program.ReadLine(std::chrono::milliseconds(500));
    ASSERT_EQ(line.rfind("Starting Tundo web interface", 0), 0u) << line;

    const std::string answer = FetchWhole(45537, "/debug/benchmark");

    ::kill(program.Pid(), SIGTERM);
    // SIGTERM must lead to an orderly exit: a process killed by the signal would not report exit
    // code 0.
    EXPECT_EQ(program.WaitExit(std::chrono::seconds(30)), 0);
    const size_t bodyAt = answer.find("\r\n\r\n");
    // An assertion and not an expectation, because the checks below cut the answer at this
    // position.
    ASSERT_NE(bodyAt, std::string::npos) << answer;
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, bodyAt);
    EXPECT_NE(answer.substr(0, bodyAt).find("text/plain; charset=utf-8"), std::string::npos) << answer.substr(0, bodyAt);
    const std::regex expected(
        "Decoded fear\\.flac in \\d+(\\.\\d{1,3})? seconds, \\d+(\\.\\d{1,3})?x realtime\n"
        "Decoded fear\\.mp3 in \\d+(\\.\\d{1,3})? seconds, \\d+(\\.\\d{1,3})?x realtime\n"
        "Decoded fear-aac\\.m4a in \\d+(\\.\\d{1,3})? seconds, \\d+(\\.\\d{1,3})?x realtime");
    // The 4 skips the "\r\n\r\n" between head and body.
    EXPECT_TRUE(std::regex_match(answer.substr(bodyAt + 4), expected)) << answer.substr(bodyAt + 4);
    // The page was made by way of the cache in this test's own data folder, which shows that the
    // program took up the private home.
    EXPECT_TRUE(std::filesystem::is_regular_file(CacheFolder() + "/fear.flac"));
}

} // namespace
