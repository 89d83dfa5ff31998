// Media requests end to end in this process: the device's HTTP server on
// 127.0.0.1 (port 0), the real decoder and encoder plug-ins, audio files made
// by the real encoders, and a raw HTTP client over a real socket.

#include "server/common/DebugLog.h"
#include "server/common/UserFileCalls.h"
#include "server/device/MediaHttp.h"
#include "server/device/StreamConversion.h"
#include "server/device/TranscodingStream.h"

#include "tests/server/library/HeldShare.h"
#include "tests/support/CodecFixtures.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/CodecPluginFolder.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/NetTestServer.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

using sharetest::HeldShare;

using namespace std::chrono_literals;

// Holds what Read could parse. A default Response, with status 0 and complete false, is what a
// test sees when no full head arrived, so a dead connection fails the status checks instead of
// throwing.
struct Response {
    bool complete = false;
    std::string protocol;
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;

    // A missing header and an empty one both give an empty string. Tests that must prove a header
    // was not sent count it in headers instead. If a name occurs twice in a reply, the later value
    // replaces the earlier one.
    std::string Header(const std::string& name) const
    {
        auto i = headers.find(name);
        return i == headers.end() ? std::string() : i->second;
    }
    // atoll of an empty string is 0, so a reply without a Content-Length counts as having no body,
    // and Read then takes nothing after the head.
    int64_t Length() const { return std::atoll(Header("content-length").c_str()); }
};

// A blocking client of one request: sends it, reads the head and then the
// body up to its length (or maxBody bytes, or until the server closes).
class Client {
public:
    // Connects at once. A failed connect leaves fd_ at -1, which makes Send of a non-empty request
    // return false and Read return an incomplete Response, so tests notice it without an exception
    // here.
    explicit Client(uint16_t port)
    {
        // Close-on-exec keeps the socket out of programs that the tests start. An inherited copy
        // would hold the connection open after Close, and the server would not see the client hang
        // up.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Setting fd_ to -1 makes a second call harmless: tests hang up early through this method and
    // the destructor calls it again.
    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    bool Send(const std::string& bytes)
    {
        size_t sent = 0;
        while (fd_ >= 0 && sent < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a connection the server has closed into an error
            // return. Without it SIGPIPE would end the whole test program. A send may take part of
            // the bytes, hence the loop.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return sent == bytes.size();
    }

    // limit bounds the wait against hanging, generously for a loaded machine.
    Response Read(bool head, int64_t maxBody = -1, std::chrono::milliseconds limit = 60s)
    {
        Response r;
        // The head and the body share this one deadline, so a server that trickles bytes cannot
        // stretch the wait beyond limit.
        const auto until = std::chrono::steady_clock::now() + limit;
        size_t end;
        // Looks in buffer_ before waiting, since one receive can bring the head together with the
        // start of the body.
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill(until))
                return r;
        // Keeps the line end of the last header, so the loop below finds one after each line. For
        // "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" the blank line is found at 21, the text kept is the
        // first 23 bytes, and 25 bytes leave the buffer.
        const std::string headText = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
        size_t at = headText.find("\r\n");
        const std::string status = headText.substr(0, at);
        // Splits at the first two spaces alone, because the reason may hold spaces too. "HTTP/1.0
        // 404 File Not Found" has them at 8 and 12, which gives the status 404 and the reason
        // "File Not Found". Without a second space the reason is empty.
        const size_t sp1 = status.find(' '), sp2 = status.find(' ', sp1 + 1);
        r.protocol = status.substr(0, sp1);
        r.status = std::atoi(status.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
        r.reason = sp2 == std::string::npos ? "" : status.substr(sp2 + 1);
        at += 2;
        while (at < headText.size()) {
            const size_t lineEnd = headText.find("\r\n", at);
            const std::string line = headText.substr(at, lineEnd - at);
            at = lineEnd + 2;
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            // Header names are case-insensitive in HTTP, so they are stored in lower case and must
            // be asked for that way. The cast to unsigned char matters because tolower is
            // undefined for negative values.
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            r.headers[name] = value;
        }
        // A reply to HEAD states the length of the body it leaves out. Waiting for those bytes
        // would run until the deadline.
        int64_t want = head ? 0 : r.Length();
        // The cap lets a test take the beginning of a stream that is far longer, or endless, and
        // then decide when to hang up.
        if (maxBody >= 0)
            want = std::min(want, maxBody);
        while (static_cast<int64_t>(buffer_.size()) < want)
            if (!Fill(until))
                break;
        // Bytes beyond the wanted length stay in buffer_. If Fill gave up early, this takes what
        // did arrive, and complete below turns out false.
        const size_t take = std::min<size_t>(buffer_.size(), static_cast<size_t>(want));
        r.body = buffer_.substr(0, take);
        buffer_.erase(0, take);
        // Measured against the capped length, not the stated one: reading 1000000 bytes of a 21 MB
        // stream with that cap is complete. A HEAD reply is complete as soon as its head is in.
        r.complete = static_cast<int64_t>(r.body.size()) == want;
        return r;
    }

    // True when the server closes the connection within the time.
    bool WaitClosed(std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (Fill(until)) {
        }
        return std::chrono::steady_clock::now() < until;
    }

private:
    // Waits for one batch of bytes and appends it to buffer_. False stands for the deadline, a
    // closed connection and a socket error alike, so callers treat them all as the end of input.
    bool Fill(std::chrono::steady_clock::time_point until)
    {
        // The cast drops fractions, so less than one millisecond left counts as none. The check
        // below also keeps a negative value from poll, which would take it as a wait without end.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (fd_ < 0 || left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[65536];
        // A result of 0 is the peer's orderly close, which ends reading just as an error does.
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
};

// extra holds whole header lines, each with its own line end, such as "Range: bytes=0-\r\n". The
// last line end added here then forms the blank line that closes the head; an extra without its
// line end would leave the request unfinished.
std::string Request(const std::string& method, const std::string& path, const std::string& extra = "")
{
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// A file that cannot be opened gives an empty string rather than an error, so callers compare the
// contents with something known not to be empty.
std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Turns the little-endian samples of a WAV file into the big-endian order of audio/L16: the bytes
// 34 12 become 12 34. A single byte left over at the end stays where it is.
std::string Swapped16(const std::vector<uint8_t>& pcm)
{
    std::string out(pcm.begin(), pcm.end());
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        std::swap(out[i], out[i + 1]);
    return out;
}

// Returns void because ASSERT_EQ needs that. The fatal failure leaves just this function: the test
// is marked failed, but the caller carries on with its next line, perhaps without the file the
// tool should have made.
void Run(const std::string& tool, const std::vector<std::string>& args)
{
    const auto run = testsupport::RunProgram(tool, args);
    ASSERT_EQ(run.exitCode, 0) << tool << ": " << run.err;
}

// The files of the tests, made once per test program.
struct Files {
    std::string data;     // 1000 bytes
    std::string flac16;   // 2 s, 44100 Hz, 16-bit stereo (src16.wav)
    std::string flac24;   // 2 s, 96000 Hz, 24-bit stereo (src24.wav)
    std::string gain;     // flac16 tagged with a track gain of -6.02 dB
    std::string cut;      // flac16 cut at 60 %
    std::string surround; // 1 s of 5.1 WAV
    std::string dsf;      // 2 s DSD64 tone
    std::string mp3;      // an MP3 for the stations
    std::string oddRate;  // 1 s at 40000 Hz
};

// 120 s of 44.1 kHz 16-bit stereo WAV (21 MB): a stream far longer than
// what the queue and both sockets' buffers hold, so its producer is still at
// work while a client reads its first megabyte. Made only for the tests that
// hold such streams.
const std::string& LongFile()
{
    // The statics last until the program ends, so the tests that ask for the file share one copy,
    // unlike the files in a test's own home_ folder.
    static testsupport::TempFolder folder;
    static std::string path;
    static std::once_flag once;
    std::call_once(once, [] {
        path = folder.Path("long.wav");
        // 120 s at 44100 Hz and 4 bytes a frame are 21168000 bytes, which is why the hang-up test
        // can expect a length above 20000000.
        Run("/usr/bin/sox", {"-n", "-r", "44100", "-b", "16", "-c", "2", path, "synth", "120", "sine", "300", "gain",
                             "-3"});
    });
    return path;
}

// Builds the set on the first call and hands the same paths to each later one. The paths gather in
// a local copy that is assigned last, so an exception on the way leaves the shared set empty and
// the flag unset instead of showing a half-filled set.
const Files& TestFiles()
{
    static testsupport::TempFolder folder;
    static Files files;
    static std::once_flag once;
    std::call_once(once, [] {
        Files f;
        f.data = folder.Path("data.bin");
        std::string bytes(1000, '\0');
        // 31 is odd, so 256 neighbouring bytes all differ: the values start 7, 38, 69 and repeat
        // after 256. A range served from a slightly wrong offset therefore cannot match the
        // expected slice.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 31 + 7);
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // anything reads the file.
        std::ofstream(f.data, std::ios::binary) << bytes;
        f.flac16 = codectest::Fixture("flac16.flac");
        f.flac24 = codectest::Fixture("flac24.flac");
        f.dsf = codectest::Fixture("tone.dsf");
        f.mp3 = codectest::Fixture("cbr.mp3");
        f.gain = folder.Path("gain.flac");
        std::filesystem::copy_file(f.flac16, f.gain);
        // -6.02 dB is a factor of 10^(-6.02/20), very nearly one half, which lets the gain test
        // compare with plain halves of the source samples.
        Run("/usr/bin/metaflac", {"--set-tag=REPLAYGAIN_TRACK_GAIN=-6.02 dB", f.gain});
        // A FLAC file states its number of samples at its start, which the cut keeps. The stream's
        // length can thus be announced in full although the audio runs out early.
        f.cut = codectest::CutCopy(f.flac16, folder.Root(), std::filesystem::file_size(f.flac16) * 6 / 10);
        f.surround = folder.Path("surround.wav");
        Run("/usr/bin/sox", {"-n", "-r", "44100", "-b", "16", "-c", "6", f.surround, "synth", "1", "sine", "440",
                             "gain", "-6"});
        // 40000 Hz is a rate with no conversion to the 48000 Hz asked for later, so this readable
        // file serves the refusal cases.
        f.oddRate = folder.Path("odd.flac");
        Run("/usr/bin/sox", {"-n", "-r", "40000", "-b", "16", "-c", "2", f.oddRate, "synth", "1", "sine", "440"});
        files = f;
    });
    return files;
}

// A library of a few ids: the last element of a "/content/" path up to its
// first dot names the source. As the server child's library does, a look-up
// of a file takes the request's deadline for the user's files.
class FakeLibrary {
public:
    // Adding an id again replaces its source. The lock is needed because tests add sources while
    // the server, already running, may be looking them up on its own threads.
    void Add(const std::string& id, StreamSourceInfo source)
    {
        std::lock_guard lock(lock_);
        sources_[id] = std::move(source);
    }
    // Does not look whether the file exists; d9 relies on that to name a file that is missing.
    void AddFile(const std::string& id, const std::string& path)
    {
        StreamSourceInfo source;
        source.path = XStr(path.c_str(), true);
        Add(id, source);
    }
    bool Lookup(std::string_view url, StreamSourceInfo& source)
    {
        // "/content/c2/b16/f44100/d2.forced.l16" gives "d2.forced.l16" and then "d2";
        // "/content/d2.flac?Format=PCM" gives "d2" as well, since the cut at the first dot takes
        // the query with it.
        std::string last(url.substr(url.rfind('/') + 1));
        last = last.substr(0, last.find('.'));
        std::lock_guard lock(lock_);
        auto i = sources_.find(last);
        // An unknown id gives a blank source and still returns true, so it is the stream code that
        // must turn the empty path into a 404.
        source = i == sources_.end() ? StreamSourceInfo{} : i->second;
        if (!source.isRadio && !source.isCapture && !source.path.IsEmpty() && source.path.Find(u"://") == 0)
            source.fileDeadline = UserFileDeadlineFromNow();
        return true;
    }

private:
    std::mutex lock_;
    std::map<std::string, StreamSourceInfo> sources_;
};

// A station on 127.0.0.1 that sends the test MP3 over and over, without a
// length, until its listener hangs up.
class EndlessStation {
public:
    // The server's handler reads mp3_ from the moment a listener connects, so mp3_ is declared,
    // and therefore filled, before server_. On destruction the order is reversed and the server
    // goes first.
    EndlessStation()
        : mp3_(ReadFileBytes(TestFiles().mp3)),
          server_([this](nettest::Server& server, nettest::Connection& connection, int) {
              server.Record(connection.ReadHead());
              if (!connection.Write("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n"))
                  return;
              // The failed write after the listener hangs up is what ends this loop and frees the
              // connection. The header has no length, so the listener has no end to wait for.
              while (connection.Write(mp3_)) {
              }
          })
    {
    }
    std::string Url(const std::string& path) const { return server_.Url(path); }

private:
    std::string mp3_;
    nettest::Server server_;
};

// Gives each test a running server with a library, settings and switches that the test may change.
// The server starts while the fixture is constructed, before SetUp, so sources are added to a
// server that is already up and are found when a request looks them up.
class MediaHttpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The decoder choice writes its cache to the user's settings.
        ::setenv("XDG_CONFIG_HOME", home_.Folder("config").c_str(), 1);
        ::setenv("HOME", home_.Root().c_str(), 1);
        // d8 is left free for the tests that need the long file, so that the others do not pay for
        // making it.
        const Files& f = TestFiles();
        library_.AddFile("d1", f.data);
        library_.AddFile("d2", f.flac16);
        library_.AddFile("d3", f.flac24);
        library_.AddFile("d4", f.gain);
        library_.AddFile("d5", f.cut);
        library_.AddFile("d6", f.surround);
        library_.AddFile("d7", f.dsf);
        library_.AddFile("d9", home_.Path("missing.flac"));
        library_.AddFile("d10", f.oddRate);
    }

    // The callbacks hold this and read the members when called, not now, so a test can flip a
    // switch after the server has started. Whatever uses the returned services must be finished
    // before the fixture is destroyed.
    MediaServices Services()
    {
        MediaServices services;
        services.hasLibrary = [this] { return hasLibrary_.load(); };
        services.stream.lookupStreamSource = [this](std::string_view url, StreamSourceInfo& source) {
            return library_.Lookup(url, source);
        };
        // settings_ is a plain member copied out on the caller's thread. Change it while no
        // request is being worked on; settingsBroken_ is atomic and has no such limit.
        services.stream.readSettings = [this] {
            if (settingsBroken_)
                throw std::runtime_error("the settings store is broken");
            return settings_;
        };
        services.stream.programFolder = codectest::BuiltProgramFolder();
        // The last field decides what the DLNA test sees: the .mp3 answer has features in it, the
        // other has just "*". The choice follows the request path, not the file behind it.
        services.protocolInfo = [](std::string_view path) {
            return path.ends_with(".mp3") ? std::string("http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01")
                                          : std::string("http-get:*:audio/x-flac:*");
        };
        services.contentType = [](std::string_view path, std::string& type) {
            type = path.ends_with(".wav") ? "audio/wav" : "application/octet-stream";
            return true;
        };
        // Either reports that there is no picture or throws, which gives the tests a plain 404 and
        // a failing handler on the same path.
        services.serveAlbumArt = [this](std::string_view, std::string_view, std::string&, std::string&) {
            if (artBroken_)
                throw std::runtime_error("the art store is broken");
            return AlbumArtResult::NotFound;
        };
        return services;
    }

    // A station the user listed, at url.
    StreamSourceInfo AddUserStation(const std::string& id, const std::string& url)
    {
        // The source is also returned, so a test can register a variant of it under another id,
        // for example the same address as a directory station.
        StreamSourceInfo user;
        user.path = XStr(url.c_str(), true);
        user.isRadio = true;
        user.isUserStation = true;
        library_.Add(id, user);
        return user;
    }

    // Port 0 lets the system choose a free port, so GetPort has a useful answer only after the
    // start. A test that restarts the server must store the result in port_ again, since the new
    // port may differ.
    uint16_t Start()
    {
        server_ = std::make_unique<MediaHttpServer>(Services(), NPT_IpAddress::Loopback, 0);
        EXPECT_EQ(server_->Start(), NPT_SUCCESS);
        return server_->GetPort();
    }

    // Opens a connection for this one request and closes it on return. The HEAD case is passed on
    // so that Read does not wait for a body.
    Response Get(const std::string& path, const std::string& extra = "", const std::string& method = "GET")
    {
        Client client(port_);
        EXPECT_TRUE(client.Send(Request(method, path, extra)));
        return client.Read(method == "HEAD");
    }

    void TearDown() override
    {
        // The order matters. The server goes first so that no request starts a new producer; the
        // producers are then waited for, because they can outlast their streams and still call
        // into this fixture. The wait limit and mount points are set through free functions and
        // would otherwise carry over to the next test.
        server_.reset();
        DrainStreamProducers();
        SetTestUserFileWaitLimit(std::chrono::milliseconds(0));
        SetTestMountPoints({});
    }

    // Declared first and so destroyed last: the folder is still there while the server and the
    // other members go.
    testsupport::TempFolder home_;
    FakeLibrary library_;
    StreamSettings settings_{.available = true};
    // Atomic because the tests write these switches on their own thread while the server's threads
    // read them.
    std::atomic<bool> settingsBroken_{false};
    std::atomic<bool> artBroken_{false};
    std::atomic<bool> hasLibrary_{true};
    std::unique_ptr<MediaHttpServer> server_;
    // Must stay the last member. Its initializer starts the server, whose callbacks use the
    // library, settings and switches above, so those have to be constructed by then.
    uint16_t port_ = Start();
};

TEST_F(MediaHttpTest, RangesHeadAndStatuses)
{
    const std::string data = ReadFileBytes(TestFiles().data);
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::string extra;
        int status;
        std::string protocol;
        std::string contentRange;
        // The slice of the source that the body must equal. For "open end" it is 900 bytes from
        // 100; for refused requests and HEAD it is empty.
        size_t from, length;
    };
    // An end beyond the file is cut back: 500-1200 of 1000 bytes becomes 500-999, 500 bytes. A
    // range from zero is still a 206, while a range that gives only a suffix is ignored and
    // answered with the whole file. Partial and failed answers use HTTP/1.0, whole ones HTTP/1.1.
    const Case cases[] = {
        {"whole", "GET", "/content/d1.bin", "", 200, "HTTP/1.1", "", 0, 1000},
        {"open end", "GET", "/content/d1.bin", "Range: bytes=100-\r\n", 206, "HTTP/1.0", "bytes 100-999/1000", 100,
         900},
        {"past the end", "GET", "/content/d1.bin", "Range: bytes=500-1200\r\n", 206, "HTTP/1.0",
         "bytes 500-999/1000", 500, 500},
        {"reversed", "GET", "/content/d1.bin", "Range: bytes=900-100\r\n", 416, "HTTP/1.0", "", 0, 0},
        {"suffix not read", "GET", "/content/d1.bin", "Range: bytes=-100\r\n", 200, "HTTP/1.1", "", 0, 1000},
        {"from zero", "GET", "/content/d1.bin", "Range: bytes=0-\r\n", 206, "HTTP/1.0", "bytes 0-999/1000", 0, 1000},
        {"head ignores range", "HEAD", "/content/d1.bin", "Range: bytes=100-\r\n", 200, "HTTP/1.1", "", 0, 0},
        {"jpg under content", "GET", "/content/d1.JPG", "", 404, "HTTP/1.0", "", 0, 0},
        {"dot dot", "GET", "/content/a/%2E%2E/d1.bin", "", 404, "HTTP/1.0", "", 0, 0},
        {"outside", "GET", "/nothing", "", 404, "HTTP/1.0", "", 0, 0},
        {"unknown id", "GET", "/content/d99.bin", "", 404, "HTTP/1.0", "", 0, 0},
        {"missing file", "GET", "/content/d9.flac", "", 404, "HTTP/1.0", "", 0, 0},
        {"missing file transcoded", "GET", "/content/d9.forced.wav", "", 404, "HTTP/1.0", "", 0, 0},
        {"art without library art", "GET", "/aa/1/x.jpg", "", 404, "HTTP/1.0", "", 0, 0},
        {"other method", "DELETE", "/content/d1.bin", "", 500, "HTTP/1.0", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const Response r = Get(c.path, c.extra, c.method);

        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.protocol, c.protocol);
        EXPECT_EQ(r.Header("server"), "Tundo/8.x");
        EXPECT_EQ(r.Header("content-range"), c.contentRange);
        // An HTTP/1.0 answer must also say that the connection closes, so a client does not wait
        // to reuse it.
        if (c.protocol == "HTTP/1.0") {
            EXPECT_EQ(r.Header("connection"), "close");
        }
        if (c.status == 404) {
            EXPECT_EQ(r.reason, "File Not Found");
        }
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(r.Header("accept-ranges"), "bytes");
            // A HEAD states the full 1000 bytes although its body is empty, so the length cannot
            // be taken from the table's 0.
            EXPECT_EQ(r.Length(), c.method == "HEAD" ? 1000 : static_cast<int64_t>(c.length));
            EXPECT_EQ(r.body, data.substr(c.from, c.length));
        }
    }
}

TEST_F(MediaHttpTest, DlnaHeadersOnRequest)
{
    // d1 is the plain data file under two made-up extensions. Only the path's extension differs
    // between the first two requests, so a difference in their headers comes from the protocol
    // information.
    const Response mp3 = Get("/content/d1.mp3", "getcontentFeatures.dlna.org: 1\r\n");
    const Response flac = Get("/content/d1.flac", "getcontentFeatures.dlna.org: 1\r\n");
    const Response plain = Get("/content/d1.mp3");

    EXPECT_EQ(mp3.Header("contentfeatures.dlna.org"), "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01");
    EXPECT_EQ(mp3.Header("transfermode.dlna.org"), "Streaming");
    // A last field of "*" holds no features, so the header is left out, while the transfer mode is
    // still sent because the client asked for features. Counting tells a missing header from an
    // empty one.
    EXPECT_EQ(flac.headers.count("contentfeatures.dlna.org"), 0u);
    EXPECT_EQ(flac.Header("transfermode.dlna.org"), "Streaming");
    EXPECT_EQ(plain.headers.count("transfermode.dlna.org"), 0u);
}

TEST_F(MediaHttpTest, WithoutLibraryStreamsAreUnavailable)
{
    // The running server asks for this at request time, so no restart is needed. Art keeps its own
    // answer, 404, which shows that the 503 belongs to content.
    hasLibrary_ = false;

    const Response content = Get("/content/d1.bin");
    const Response art = Get("/aa/1/x.jpg");

    EXPECT_EQ(content.status, 503);
    EXPECT_EQ(content.Length(), 0);
    EXPECT_EQ(art.status, 404);
}

TEST(DeviceFileHandler, WithoutTheServerChildsLibraryContentIsUnavailable)
{
    NPT_HttpRequest request(NPT_HttpUrl("/content/d1.flac"), "GET");
    // The response starts as 200, so the 503 can only come from the handler. No fixture is used:
    // the handler runs in a process where no library was handed to it.
    NPT_HttpResponse response(200, "OK");
    NPT_HttpRequestContext context;

    DeviceFileHandler().ProcessFileRequest(request, context, response);

    EXPECT_EQ(response.GetStatusCode(), 503);
}

TEST_F(MediaHttpTest, Lpcm16IsTheSwappedSourcePcm)
{
    const auto source = codectest::ReadWav(codectest::Fixture("src16.wav"));
    const std::string expected = Swapped16(source.bytes);

    // Three ways to ask for the same stream. The last names 24 bits in its path and writes the
    // extension in capitals, yet 16-bit samples are expected: the extension settles the depth,
    // whatever its case.
    for (const char* path : {"/content/c2/b16/f44100/d2.forced.l16", "/content/d2.flac?Format=PCM",
                             "/content/c2/b24/f44100/d2.forced.L16"}) {
        SCOPED_TRACE(path);
        const Response r = Get(path);

        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("content-type"), "audio/L16;rate=44100;channels=2");
        EXPECT_EQ(r.Length(), static_cast<int64_t>(expected.size()));
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 352800
        // bytes each.
        EXPECT_TRUE(r.body == expected);
    }
}

TEST_F(MediaHttpTest, WaveHasItsHeaderAndTheSourcePcm)
{
    const auto source = codectest::ReadWav(codectest::Fixture("src16.wav"));
    const auto header = MakeWaveHeader(
        [] {
            // A frame is 2 channels of 2 bytes, which makes 4, and 44100 frames of 4 bytes make
            // 176400 bytes a second. These must agree with src16.wav or the expected header is
            // wrong.
            WAVEFORMATEX f{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
            return WaveFormat(&f);
        }(),
        static_cast<int64_t>(source.bytes.size()));
    const std::string expected = std::string(header.begin(), header.end())
        + std::string(source.bytes.begin(), source.bytes.end());

    const Response r = Get("/content/d2.forced.wav");

    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.Header("content-type"), "audio/wav");
    EXPECT_EQ(r.Length(), static_cast<int64_t>(expected.size()));
    EXPECT_TRUE(r.body == expected);
}

TEST_F(MediaHttpTest, Lpcm24IsTheRegroupedSourcePcm)
{
    const auto source = codectest::ReadWav(codectest::Fixture("src24.wav"));
    ASSERT_EQ(source.bits, 24);
    // 12 bytes are two stereo frames of 24-bit samples, 2 x 2 x 3. Rounding down to that size
    // keeps an incomplete group out of the expected bytes; the two seconds at 96000 Hz are 1152000
    // bytes, exactly 96000 groups.
    std::string expected(source.bytes.size() / 12 * 12, '\0');
    RegroupLpcm24(source.bytes.data(), static_cast<uint32_t>(expected.size()), 2,
                  reinterpret_cast<uint8_t*>(expected.data()));

    const Response r = Get("/content/d3.forced.l24");

    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.Header("content-type"), "audio/L24;rate=96000;channels=2");
    // The length covers all the source bytes, while the contents are compared over the whole
    // groups alone.
    EXPECT_EQ(r.Length(), static_cast<int64_t>(source.bytes.size()));
    EXPECT_TRUE(r.body.substr(0, expected.size()) == expected);
}

TEST_F(MediaHttpTest, Mp3KeepsTheDurationAtAtMost48kHz)
{
    const Response r = Get("/content/d3.forced.mp3");
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(static_cast<int64_t>(r.body.size()), r.Length());
    const std::string path = home_.Path("sent.mp3");
    // The body is decoded again from a file, because the length in the reply says nothing about
    // how long the MP3 plays.
    std::ofstream(path, std::ios::binary) << r.body;

    const codectest::Decoded decoded = codectest::DecodeWith(codectest::PluginPath("decoder/ffmpeg.so"), path);

    ASSERT_TRUE(decoded.opened);
    const uint32_t rate = decoded.audio.samplesPerSec; // packed fields: copied, never bound
    const uint16_t channels = decoded.audio.channels;
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(channels, 2);
    const double seconds = static_cast<double>(decoded.Frames()) / 48000.0;
    // An MP3 frame is 1152 samples, 24 ms at 48000 Hz, and encoders add padding, so the result is
    // not exactly 2 s. The tolerance of 60 ms is two and a half frames.
    EXPECT_NEAR(seconds, 2.0, 0.060);
}

TEST_F(MediaHttpTest, RangesAtOddOffsetsEqualTheWholeGet)
{
    for (const char* path : {"/content/d2.forced.l16", "/content/d2.forced.wav", "/content/d3.forced.l24"}) {
        SCOPED_TRACE(path);
        const Response whole = Get(path);
        ASSERT_TRUE(whole.complete);
        // The offsets fall inside samples, on both sides of the 44-byte WAV header and one byte
        // before a full second of 16-bit stereo (176400). A server that rounded an offset to a
        // frame or forgot the header would return shifted bytes.
        for (size_t offset : {1u, 3u, 43u, 45u, 1001u, 77777u, 176399u}) {
            SCOPED_TRACE(offset);
            // The end of a range is inclusive and is held to the last byte of the body. Offset 1
            // gives 1-5001, which is 5001 bytes, hence the + 1 in the comparison.
            const size_t last = std::min(offset + 5000, whole.body.size() - 1);

            const Response part = Get(path, "Range: bytes=" + std::to_string(offset) + "-" + std::to_string(last)
                                                + "\r\n");

            ASSERT_TRUE(part.complete);
            EXPECT_EQ(part.status, 206);
            EXPECT_TRUE(part.body == whole.body.substr(offset, last - offset + 1));
        }
    }
}

TEST_F(MediaHttpTest, ReplayGainHalvesTheAmplitude)
{
    // Set before the request, since the settings are read through the callback while the stream is
    // set up.
    settings_.replayGain = true;
    const auto source = codectest::ReadWav(codectest::Fixture("src16.wav"));

    const Response r = Get("/content/d4.forced.l16");

    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.body.size(), source.bytes.size());
    int worst = 0;
    for (size_t i = 0; i + 1 < r.body.size(); i += 2) {
        // The sent samples are big-endian and are put together by hand; the source samples are in
        // the machine's own order and are copied with memcpy, which has no alignment demands on
        // the byte buffer.
        const auto sent = static_cast<int16_t>((static_cast<uint8_t>(r.body[i]) << 8) | static_cast<uint8_t>(r.body[i + 1]));
        int16_t original;
        std::memcpy(&original, source.bytes.data() + i, 2);
        // Integer division drops the half and the real factor is a hair off 0.5, so a difference
        // of 1 is rounding: for 1001 the test expects 500 and also accepts 501. Anything larger
        // means a wrong gain or byte order.
        worst = std::max(worst, std::abs(sent - original / 2));
    }
    EXPECT_LE(worst, 1);
}

TEST_F(MediaHttpTest, DopIsSentUnchangedWithMarkers)
{
    const Response plain = Get("/content/d7.forced.wavdop");
    // Both a track gain and a gain for untagged files are switched on, so an unchanged second body
    // shows that neither touches a DoP stream. Scaling would destroy the markers that let a
    // converter recognise it.
    settings_.replayGain = true;
    settings_.noTagGainDb = -6;
    server_.reset();
    port_ = Start();

    const Response gained = Get("/content/d7.forced.wavdop");

    ASSERT_TRUE(plain.complete);
    // Makes sure the loop below stays inside the body: a 44-byte header and 100 frames of 6 bytes
    // are 644 bytes.
    ASSERT_GT(plain.body.size(), 44u + 6 * 100);
    EXPECT_TRUE(plain.body == gained.body);
    // 24-bit stereo frames; the top byte of each sample is the marker, 0x05
    // and 0xFA taking turns frame by frame.
    const uint8_t* frames = reinterpret_cast<const uint8_t*>(plain.body.data()) + 44;
    for (int frame = 0; frame < 100; ++frame) {
        const uint8_t marker = frame % 2 == 0 ? 0x05 : 0xFA;
        // Samples are little-endian, so the top bytes of the left and right samples are at 2 and 5
        // of a frame. In frame 1 they are bytes 8 and 11 of the audio, and both must be 0xFA.
        EXPECT_EQ(frames[6 * frame + 2], marker) << frame;
        EXPECT_EQ(frames[6 * frame + 5], marker) << frame;
    }
}

TEST_F(MediaHttpTest, ShortDecodeIsFilledToItsLength)
{
    // The status and length go out before the decoder reaches the missing part, so the server has
    // to supply the rest. Closing early would leave complete false.
    const Response r = Get("/content/d5.forced.l16");

    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(static_cast<int64_t>(r.body.size()), r.Length());
    EXPECT_GT(r.Length(), 0);
}

TEST_F(MediaHttpTest, FormatsOutsideTheLimitsAreRefused)
{
    // In order: no channels, nine channels, 12 bits, one hertz below and one above the accepted
    // rates, 24-bit LPCM from a six-channel file, and a rate conversion that does not exist.
    for (const char* path :
         {"/content/c0/b16/f44100/d2.forced.wav", "/content/c9/b16/f44100/d2.forced.wav",
          "/content/c2/b12/f44100/d2.forced.wav", "/content/c2/b16/f7999/d2.forced.wav",
          "/content/c2/b16/f768001/d2.forced.wav", "/content/d6.forced.l24", "/content/c2/b16/f48000/d10.forced.wav"}) {
        SCOPED_TRACE(path);
        const Response r = Get(path);
        EXPECT_EQ(r.status, 404);
    }
    // The six-channel file itself is usable: mixed down to two channels it streams. One second is
    // 44100 frames of 4 bytes, so the length is 176444 with the header.
    const Response downmix = Get("/content/c2/b16/f44100/d6.forced.wav");
    EXPECT_EQ(downmix.status, 200);
    EXPECT_EQ(downmix.Length(), 44 + 44100 * 4);
}

TEST_F(MediaHttpTest, HangingUpEndsTheProducer)
{
    library_.AddFile("d8", LongFile());
    Client client(port_);
    ASSERT_TRUE(client.Send(Request("GET", "/content/d8.forced.wav")));
    // Stopping after the first million of some 21 million bytes leaves the producer with work to
    // do, which the count of one below confirms before the client hangs up.
    const Response r = client.Read(false, 1000000);
    ASSERT_TRUE(r.complete);
    EXPECT_GT(r.Length(), 20000000);
    EXPECT_EQ(RunningStreamProducers(), 1u);

    // Closing the socket is the only sign the server gets. It has to notice, let go of the stream
    // and make the producer stop.
    client.Close();

    // A producer not told to stop would wait for its gone reader forever, at
    // its high-water mark: the bound only keeps that from hanging the test.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (RunningStreamProducers() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(RunningStreamProducers(), 0u);
}

TEST_F(MediaHttpTest, UserStationOnThisMachinePlaysAfterSilence)
{
    EndlessStation station;
    const StreamSourceInfo user = AddUserStation("r1", station.Url("/live"));
    StreamSourceInfo directory = user;
    // The same address, now as if it came from a directory. The user's own station may be on this
    // machine, a directory's may not, so the flag alone turns the 200 into 404.
    directory.isUserStation = false;
    directory.isDirectoryStation = true;
    library_.Add("r2", directory);

    Client client(port_);
    ASSERT_TRUE(client.Send(Request("GET", "/content/r1.forced.wav")));
    // Half a second is 22050 frames of 4 bytes, 88200 bytes. With the header, sound may start no
    // earlier than byte 793844.
    const int64_t silence = 44 + 9 * 88200; // nine half seconds of 44.1 kHz 16-bit stereo
    const Response r = client.Read(false, silence + 2000000);
    client.Close();
    const Response playlist = Get("/content/r1.m3u");
    const Response refused = Get("/content/r2.forced.wav");
    const Response refusedList = Get("/content/r2.m3u");

    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.Length(), kLiveStreamLength + 44);
    EXPECT_EQ(r.Header("accept-ranges"), "none");
    // The search starts after the header, whose bytes are not zero. The result must be at or past
    // the silence and also inside the body; without the second check a stream of pure silence
    // would pass, because a failed search gives the largest size_t.
    const size_t firstSound = r.body.find_first_not_of('\0', 44);
    EXPECT_GE(firstSound, static_cast<size_t>(silence));
    EXPECT_LT(firstSound, r.body.size());
    EXPECT_EQ(playlist.status, 200);
    EXPECT_EQ(playlist.body, station.Url("/live"));
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refusedList.status, 404);
}

TEST_F(MediaHttpTest, StreamReadsSeeksAndSizes)
{
    const std::string data = ReadFileBytes(TestFiles().data);
    // Reads the stream without an HTTP server in between, so results of single calls can be
    // checked that a client would never see.
    FileStreamHandlerInputStream stream("/content/d1.bin", Services().stream);
    NPT_LargeSize size = 0;
    ASSERT_EQ(stream.GetSize(size), NPT_SUCCESS);
    ASSERT_EQ(size, 1000u);
    char buffer[4000];
    NPT_Size got = 0;

    // A read asking for more than there is gives what there is.
    ASSERT_EQ(stream.Read(buffer, sizeof buffer, &got), NPT_SUCCESS);
    // The first read may give fewer than the 1000 bytes, so its result is compared as a beginning
    // and the loop collects the rest.
    EXPECT_EQ(std::string(buffer, got), data.substr(0, got));
    std::string all(buffer, got);
    while (stream.Read(buffer, sizeof buffer, &got) == NPT_SUCCESS)
        all.append(buffer, got);
    EXPECT_TRUE(all == data);
    // At the end: the end of stream, at once.
    EXPECT_EQ(stream.Read(buffer, 10, &got), NPT_ERROR_EOS);
    EXPECT_EQ(got, 0u);
    // A seek back, to the current position, and past the end.
    ASSERT_EQ(stream.Seek(990), NPT_SUCCESS);
    ASSERT_EQ(stream.Read(buffer, 100, &got), NPT_SUCCESS);
    // 100 bytes are asked for and the last 10 are expected, which leaves the position at 1000.
    EXPECT_EQ(std::string(buffer, got), data.substr(990));
    NPT_Position position = 0;
    EXPECT_EQ(stream.Tell(position), NPT_SUCCESS);
    EXPECT_EQ(position, 1000u);
    ASSERT_EQ(stream.Seek(500), NPT_SUCCESS);
    // A repeated seek to the current position must not lose or skip bytes; the single byte read
    // next still has to be number 500, leaving 499 available.
    ASSERT_EQ(stream.Seek(500), NPT_SUCCESS);
    NPT_LargeSize available = 0;
    ASSERT_EQ(stream.Read(buffer, 1, &got), NPT_SUCCESS);
    EXPECT_EQ(buffer[0], data[500]);
    EXPECT_EQ(stream.GetAvailable(available), NPT_SUCCESS);
    EXPECT_EQ(available, 499u);
    // The seek past the end succeeds and the following read reports the end of the stream.
    ASSERT_EQ(stream.Seek(5000), NPT_SUCCESS);
    EXPECT_EQ(stream.Read(buffer, 10, &got), NPT_ERROR_EOS);

    // A transcoded stream's size waits for its set-up; an unknown id has none.
    FileStreamHandlerInputStream wave("/content/d2.forced.wav", Services().stream);
    EXPECT_EQ(wave.GetSize(size), NPT_SUCCESS);
    // Two seconds at 44100 Hz are 88200 frames of 4 bytes, with the header 352844 bytes.
    EXPECT_EQ(size, 44u + 88200u * 4);
    FileStreamHandlerInputStream unknown("/content/d99.forced.wav", Services().stream);
    EXPECT_EQ(unknown.GetSize(size), NPT_FAILURE);
    EXPECT_EQ(unknown.Read(buffer, 10, &got), NPT_ERROR_EOS);
}

TEST_F(MediaHttpTest, LiveStreamsIgnoreSeeks)
{
    EndlessStation station;
    AddUserStation("r1", station.Url("/live"));
    FileStreamHandlerInputStream stream("/content/r1.forced.l16", Services().stream);
    NPT_LargeSize size = 0;
    ASSERT_EQ(stream.GetSize(size), NPT_SUCCESS);
    EXPECT_EQ(size, static_cast<NPT_LargeSize>(kLiveStreamLength));
    std::vector<char> buffer(100000);
    NPT_Size got = 0;
    ASSERT_EQ(stream.Read(buffer.data(), 1000, &got), NPT_SUCCESS);

    // The seek reports success but moves nothing. The position below shows it: it is the 1000
    // bytes of the first read plus those of the second, not 100000000.
    ASSERT_EQ(stream.Seek(100000000), NPT_SUCCESS);
    ASSERT_EQ(stream.Read(buffer.data(), 1000, &got), NPT_SUCCESS);

    NPT_Position position = 0;
    EXPECT_EQ(stream.Tell(position), NPT_SUCCESS);
    EXPECT_EQ(position, 1000u + got);
}

TEST_F(MediaHttpTest, ReleasingAStreamNeverWaitsForItsProducer)
{
    // A station that takes the connection and never answers: the producer
    // sits in the decoder's open until the station lets go.
    nettest::Server station([](nettest::Server& server, nettest::Connection& connection, int) {
        server.Record(connection.ReadHead());
        // Keeps the connection open without a reply until Stop is called, so the test decides when
        // the producer gets free.
        server.WaitForStop();
    });
    AddUserStation("r1", station.Url("/stalled.mp3"));
    auto stream = std::make_unique<FileStreamHandlerInputStream>("/content/r1.forced.wav", Services().stream);
    const auto waitUntil = std::chrono::steady_clock::now() + 60s;
    // A request at the station proves that the producer has reached the decoder's open. Releasing
    // the stream sooner could catch it before it blocks, and the test would prove nothing.
    while (station.Requests().empty() && std::chrono::steady_clock::now() < waitUntil)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(station.Requests().empty());

    // The producer cannot end while the station holds it, so a release that
    // waited for it would not return before the station lets go (below).
    auto released = std::async(std::launch::async, [&] { stream.reset(); });
    const bool returned = released.wait_for(60s) == std::future_status::ready;

    // An EXPECT on purpose: a fatal failure would leave the function here, and the destructor of a
    // future made by std::async waits for its task. That task would be waiting for the producer
    // while the station still holds it.
    EXPECT_TRUE(returned) << "the release waited for the producer";
    EXPECT_EQ(RunningStreamProducers(), 1u) << "the producer is still held by the station";
    // Stop has to come before the waits, as it is what lets the producer finish.
    station.Stop();
    released.wait();
    DrainStreamProducers();
    EXPECT_EQ(RunningStreamProducers(), 0u);
}

TEST_F(MediaHttpTest, CaptureInputStartsWithSilenceThenTheInput)
{
    // ALSA's "file" device plays a 441 Hz sine into the capture plug-in.
    std::vector<int16_t> sine;
    // A period of 100 samples at 44100 Hz is 441 Hz. Each value goes in twice, for the left and
    // the right channel.
    for (int i = 0; i < 44100; ++i) {
        const auto value = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * i / 100.0)));
        sine.push_back(value);
        sine.push_back(value);
    }
    const std::string sinePath = home_.Path("sine.raw");
    std::ofstream(sinePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(sine.data()), static_cast<std::streamsize>(sine.size() * 2));
    const std::string configuration = home_.Path("asound.conf");
    // The null slave needs no sound hardware, and infile supplies what a capture reads. The name
    // defined here must match the shownText below, which is how the input finds the device.
    std::ofstream(configuration) << "pcm.tundotest {\n type file\n slave { pcm { type null } }\n"
                                    " file \"/dev/null\"\n infile \""
                                 << sinePath << "\"\n format \"raw\"\n}\n";
    ::setenv("ALSA_CONFIG_PATH", configuration.c_str(), 1);
    StreamSourceInfo input;
    input.path = u"c:\\Line In.WASAPI";
    input.shownText = u"tundotest";
    input.isCapture = true;
    library_.Add("w1", input);
    // Nine half seconds, 793800 bytes. Raw L16 has no header, so the silence starts at byte 0.
    const size_t silence = 9 * 88200;

    Client client(port_);
    ASSERT_TRUE(client.Send(Request("GET", "/content/w1.forced.l16")));
    const Response r = client.Read(false, static_cast<int64_t>(silence) + 8192);
    ::unsetenv("ALSA_CONFIG_PATH");

    // The environment variable is unset before this first fatal check, so a failure cannot leave
    // the private configuration to later tests.
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.Length(), kLiveStreamLength);
    EXPECT_EQ(r.Header("content-type"), "audio/L16;rate=44100;channels=2");
    EXPECT_EQ(r.body.substr(0, silence).find_first_not_of('\0'), std::string::npos);
    // The first 8192 bytes, 2048 stereo frames, of the sine. They must follow the silence
    // directly, so audio captured at the start is neither dropped nor delayed.
    const std::vector<uint8_t> sineBytes(reinterpret_cast<const uint8_t*>(sine.data()),
                                         reinterpret_cast<const uint8_t*>(sine.data()) + 8192);
    EXPECT_TRUE(r.body.substr(silence) == Swapped16(sineBytes));
}

TEST_F(MediaHttpTest, AGetIsAnsweredBesideNineteenTranscodes)
{
    constexpr int kTranscodes = 19;
    library_.AddFile("d8", LongFile());
    // reading counts the clients that got their first million bytes; release keeps them connected
    // afterwards. Both are shared by the reader threads and the test.
    std::atomic<int> reading{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < kTranscodes; ++i) {
        readers.emplace_back([&] {
            Client client(port_);
            if (client.Send(Request("GET", "/content/d8.forced.l16")) && client.Read(false, 1000000).complete)
                ++reading;
            // Going out of scope would close the client's socket and end its producer, so the
            // thread stays here until the counts have been taken.
            while (!release)
                std::this_thread::sleep_for(5ms);
        });
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (reading < kTranscodes && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);

    const size_t runningBefore = RunningStreamProducers();
    const Response r = Get("/content/d1.bin");
    // The GET's own producer may still be on its way out.
    const size_t runningAfter = RunningStreamProducers();
    // The readers are let go and joined before any check. A fatal failure that left the function
    // with running threads in the vector would end the program.
    release = true;
    for (std::thread& t : readers)
        t.join();

    EXPECT_EQ(reading, kTranscodes);
    EXPECT_EQ(runningBefore, static_cast<size_t>(kTranscodes));
    EXPECT_GE(runningAfter, static_cast<size_t>(kTranscodes));
    ASSERT_TRUE(r.complete);
    EXPECT_TRUE(r.body == ReadFileBytes(TestFiles().data));
}

// Stations on an address of their own (not this machine's loopback), in a
// network namespace of the test's own.
class StationTest : public MediaHttpTest {
protected:
    static constexpr const char* kStationAddress = "192.0.2.10";

    void SetUp() override
    {
        // Runs before anything else, so that a machine without the needed rights skips the test.
        // TearDown still follows a skipped SetUp.
        TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
        std::string why;
        ASSERT_TRUE(testsupport::EnterPrivateNetworkNamespace(why)) << why;
        const auto run = testsupport::RunProgram("/usr/sbin/ip", {"addr", "add", std::string(kStationAddress) + "/32",
                                                                  "dev", "lo"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        MediaHttpTest::SetUp();
        // A socket belongs to the network namespace in which it was made. The first server started
        // during construction, before the namespace was entered, and could not be reached from
        // here, so a new one is started.
        server_.reset();
        port_ = Start();
    }
};

TEST_F(StationTest, StationsPlayAfterSilenceAndOutsideTextNeverReachesSpecialAddresses)
{
    const std::string mp3 = ReadFileBytes(TestFiles().mp3);
    const std::string ogg = ReadFileBytes(codectest::Fixture("vorbis.ogg"));
    // Still empty when the handler is made, because the port is known only once the station runs.
    // The handler refers to it and must not be asked for a list before it is filled in below.
    std::string base;
    const std::string bigText(2 * 1024 * 1024, 'x');
    nettest::Server station(
        [&](nettest::Server& server, nettest::Connection& connection, int) {
            const std::string head = connection.ReadHead();
            server.Record(head);
            // Cuts the target out of a GET line: in "GET /dir.txt HTTP/1.0" the next space after
            // index 4 is at 12, which leaves the 8 characters of "/dir.txt".
            const std::string path = head.substr(4, head.find(' ', 4) - 4);
            auto text = [&](const std::string& body) {
                (void)connection.Write("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                                       + std::to_string(body.size()) + "\r\n\r\n" + body);
            };
            if (path == "/dir.txt")
                return text(base + "/mp3-chunked\r\nhttp://later.example/\r\n");
            if (path == "/list.pls?id=3")
                return text("[playlist]\nNumberOfEntries=1\nFile1=" + base + "/ogg-length\n");
            // A list that points to another list address. The station answers /b.m3u with audio,
            // since that path matches none of the text cases.
            if (path == "/a.m3u")
                return text("#EXTM3U\n" + base + "/b.m3u\n");
            if (path == "/local.m3u")
                return text("http://169.254.1.1/stream\n");
            if (path == "/big.txt")
                return text(bigText);
            if (path == "/loop.txt")
                return text("http://127.0.0.1:" + std::to_string(port_) + "/content/d1.bin\r\n");
            const bool isOgg = path.starts_with("/ogg");
            const std::string& audio = isOgg ? ogg : mp3;
            // The ending of the path picks how the endless audio is framed: chunked, with a length
            // far beyond what is read, or up to the close of the connection. The decoder side has
            // to cope with all three.
            std::string headText = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(isOgg ? "audio/ogg" : "audio/mpeg");
            if (path.ends_with("-chunked"))
                headText += "\r\nTransfer-Encoding: chunked";
            else if (path.ends_with("-length"))
                headText += "\r\nContent-Length: 1000000000";
            else
                headText += "\r\nConnection: close";
            if (!connection.Write(headText + "\r\n\r\n"))
                return;
            for (;;) {
                std::string piece = audio;
                if (path.ends_with("-chunked")) {
                    char size[32];
                    // A chunk is its size in hexadecimal, a line end, the data and another line
                    // end. An audio file of 4096 bytes would be announced as 1000.
                    std::snprintf(size, sizeof size, "%zx\r\n", audio.size());
                    piece = size + audio + "\r\n";
                }
                if (!connection.Write(piece))
                    return;
            }
        },
        nullptr, 16, kStationAddress);
    base = "http://" + std::string(kStationAddress) + ":" + std::to_string(station.Port());
    auto add = [&](const std::string& id, const std::string& path, bool directory) {
        StreamSourceInfo info;
        info.path = XStr(path.c_str(), true);
        info.isRadio = true;
        info.isDirectoryStation = directory;
        library_.Add(id, info);
    };
    // r1 to r4 must play: plain audio, a directory text, a list behind a query and a list naming a
    // list. r5 to r8 must not: a directory on loopback, a list leading to a link-local address, a
    // 2 MB text and a directory text leading to loopback.
    add("r1", base + "/mp3-plain", false);
    add("r2", base + "/dir.txt", true);
    add("r3", base + "/list.pls?id=3", false);
    add("r4", base + "/a.m3u", false);
    add("r5", "http://127.0.0.1:" + std::to_string(station.Port()) + "/dir.txt", true);
    add("r6", base + "/local.m3u", false);
    add("r7", base + "/big.txt", true);
    add("r8", base + "/loop.txt", true);

    for (const char* id : {"r1", "r2", "r3", "r4"}) {
        SCOPED_TRACE(id);
        Client client(port_);
        ASSERT_TRUE(client.Send(Request("GET", std::string("/content/") + id + ".forced.wav")));
        const int64_t silence = 44 + 9 * 88200;

        const Response r = client.Read(false, silence + 1000000);

        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Length(), kLiveStreamLength + 44);
        const size_t firstSound = r.body.find_first_not_of('\0', 44);
        EXPECT_GE(firstSound, static_cast<size_t>(silence));
        EXPECT_LT(firstSound, r.body.size());
    }
    const Response playlist = Get("/content/r2.m3u");
    EXPECT_EQ(playlist.status, 200);
    // The directory text holds two addresses, and the first is the one handed out.
    EXPECT_EQ(playlist.body, base + "/mp3-chunked");
    for (const char* id : {"r5", "r6", "r7", "r8"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Get(std::string("/content/") + id + ".forced.wav").status, 404);
        // Asked for as a playlist, r6 and r8 still answer 200; the refusal of their targets comes
        // when the stream is requested. The ids are compared as strings because comparing the char
        // pointers would not compare their text.
        EXPECT_EQ(Get(std::string("/content/") + id + ".m3u").status, id == std::string("r6") || id == std::string("r8") ? 200 : 404);
    }
}

// The process's debug log while it lives: a fresh file that DebugPrint and
// the trace writer write to, read back as UTF-8 lines.
class DebugLogCapture {
public:
    explicit DebugLogCapture(std::string path) : path_(std::move(path))
    {
        // Truncating lets a loop use the same path for each case and start with an empty log, so
        // counts of failure lines are not carried over.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0) << path_;
        ResetTraceState();
        // The handle belongs to the whole process, so one capture may live at a time, and it must
        // be in place before the request whose lines are wanted.
        SetDebugLogHandle(fd_);
    }
    ~DebugLogCapture()
    {
        // The log is detached before its descriptor is closed. In the other order a late line from
        // another thread could go to a closed descriptor, or to a file that has since got the same
        // number.
        SetDebugLogHandle(-1);
        ::close(fd_);
    }
    DebugLogCapture(const DebugLogCapture&) = delete;
    DebugLogCapture& operator=(const DebugLogCapture&) = delete;

    std::vector<std::string> Lines() const
    {
        // Reads the file anew on each call, so a test can look at the log while it is still being
        // written.
        const std::string bytes = ReadFileBytes(path_);
        std::u16string text;
        // The log is UTF-16 with the low byte first: 41 00 becomes U+0041. An odd byte at the end
        // is left out.
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            text.push_back(
                static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
        const std::string utf8 = XStr(std::u16string_view(text)).ToUtf8();
        std::vector<std::string> lines;
        size_t at = 0;
        // Takes only lines that have their line end; a line still being written is not returned.
        for (size_t end; (end = utf8.find("\r\n", at)) != std::string::npos; at = end + 2)
            lines.push_back(utf8.substr(at, end - at));
        return lines;
    }

    // The lines that report a failed stream.
    std::vector<std::string> Failures() const
    {
        // Filters on the fixed words of the failure line, so trace output and the plug-ins' own
        // lines do not disturb the counts.
        std::vector<std::string> failures;
        for (const std::string& line : Lines())
            if (line.find("Stream failed") != std::string::npos)
                failures.push_back(line);
        return failures;
    }

    // Whether a line holds part.
    bool Has(const std::string& part) const
    {
        for (const std::string& line : Lines())
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

private:
    std::string path_;
    int fd_ = -1;
};

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// Every request that cannot be streamed leaves one line in the debug log that
// names the request, the source and the reason; a stream that works leaves
// none.
TEST_F(MediaHttpTest, AStreamThatFailsSaysWhyInOneLine)
{
    const Files& f = TestFiles();
    const std::string missing = home_.Path("missing.flac");
    struct Case {
        const char* name;
        std::string method = "GET";
        std::string path;
        std::string extra = {};
        int status;
        std::string line; // the start of the failure line; empty: none
        std::string reason = {};
    };
    // The expected starts also fix how the line is built: the path appears decoded, with ".." for
    // "%2E%2E", and the source part is missing where no source was found or the request was
    // refused without one.
    const Case cases[] = {
        {.name = "missing file", .path = "/content/d9.flac", .status = 404,
         .line = "Stream failed for \"/content/d9.flac\" from \"" + missing + "\": ",
         .reason = "the file cannot be opened: No such file or directory"},
        {.name = "missing file transcoded", .path = "/content/d9.forced.wav", .status = 404,
         .line = "Stream failed for \"/content/d9.forced.wav\" from \"" + missing + "\": ",
         .reason = "ffmpeg.so' could not open it"},
        {.name = "unknown address", .path = "/content/d99.bin", .status = 404,
         .line = "Stream failed for \"/content/d99.bin\": ", .reason = "the library has nothing under this address"},
        {.name = "no decoder for the file", .path = "/content/d1.forced.wav", .status = 404,
         .line = "Stream failed for \"/content/d1.forced.wav\" from \"" + f.data + "\": ",
         .reason = "no decoder plug-in takes '.bin'"},
        {.name = "format outside the limits", .path = "/content/c9/b16/f44100/d2.forced.wav", .status = 404,
         .line = "Stream failed for \"/content/c9/b16/f44100/d2.forced.wav\" from \"" + f.flac16 + "\": ",
         .reason = "the path asks for 9 channels, 16 bits at 44100 Hz"},
        {.name = "24-bit LPCM of six channels", .path = "/content/d6.forced.l24", .status = 404,
         .line = "Stream failed for \"/content/d6.forced.l24\" from \"" + f.surround + "\": ",
         .reason = "24-bit LPCM carries at most 2 channels, not 6"},
        {.name = "unsupported conversion", .path = "/content/c2/b16/f48000/d10.forced.wav", .status = 404,
         .line = "Stream failed for \"/content/c2/b16/f48000/d10.forced.wav\" from \"" + f.oddRate + "\": ",
         .reason = "no conversion from "},
        {.name = "path out of its folder", .path = "/content/a/%2E%2E/d1.bin", .status = 404,
         .line = "Stream failed for \"/content/a/../d1.bin\": ", .reason = "the path leads out of its folder"},
        {.name = "range that cannot be sent", .path = "/content/d1.bin", .extra = "Range: bytes=900-100\r\n",
         .status = 416, .line = "Stream failed for \"/content/d1.bin\": ",
         .reason = "the range 900-100 cannot be sent from 1000 bytes, answered 416"},
        {.name = "other method", .method = "DELETE", .path = "/content/d1.bin", .status = 500,
         .line = "Stream failed for \"/content/d1.bin\": ", .reason = "DELETE is not served, only GET and HEAD"},
        {.name = "untouched file that works", .path = "/content/d1.bin", .status = 200, .line = ""},
        {.name = "transcoded file that works", .path = "/content/d2.forced.wav", .status = 200, .line = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DebugLogCapture log(home_.Path("debug.txt"));

        const Response r = Get(c.path, c.extra, c.method);

        EXPECT_EQ(r.status, c.status);
        // Read right after the response, so the test also requires the failure line to be in the
        // log by the time the client has its answer.
        const std::vector<std::string> failures = log.Failures();
        if (c.line.empty()) {
            EXPECT_TRUE(failures.empty()) << Joined(failures);
            continue;
        }
        ASSERT_EQ(failures.size(), 1u) << Joined(log.Lines());
        const size_t at = failures[0].find(c.line);
        ASSERT_NE(at, std::string::npos) << failures[0];
        // The search for the reason begins after the matched start, so text in the path or the
        // file name cannot pass for it.
        EXPECT_NE(failures[0].find(c.reason, at + c.line.size()), std::string::npos) << failures[0];
    }
}

// A stream whose own file does not open by the request's deadline (its share
// stopped answering after the look-up) is answered 503 once the wait is
// over, with one line in the debug log, and its task is free: a server of
// one media task answers the next request, of another share. Either file is
// opened on a thread of its own, which is left to end once the share answers.
TEST_F(MediaHttpTest, AStreamWhoseFileDoesNotOpenInTimeIsUnavailable)
{
    const std::filesystem::path share = home_.Folder("share");
    // Makes the code treat this ordinary folder as a mounted share of its own, apart from the
    // folder with the other test files.
    SetTestMountPoints({share.string()});
    std::filesystem::copy_file(TestFiles().data, share / "data.bin");
    std::filesystem::copy_file(TestFiles().flac16, share / "tone.flac");
    library_.AddFile("s1", (share / "data.bin").string());
    library_.AddFile("s2", (share / "tone.flac").string());
    // With a single task, a request that kept it busy would leave the next one unanswered. The
    // fixture's own server keeps running on another port, which is why get has its own client
    // code.
    MediaHttpServer oneTask(Services(), NPT_IpAddress::Loopback, 0, 1);
    ASSERT_EQ(oneTask.Start(), NPT_SUCCESS);
    const auto get = [&](const std::string& path) {
        Client client(oneTask.GetPort());
        EXPECT_TRUE(client.Send(Request("GET", path)));
        return client.Read(false);
    };
    // Set after the files are copied and the server is up, so the short limit applies to the
    // requests under test.
    SetTestUserFileWaitLimit(300ms);
    struct Case {
        const char* name;
        std::string path;
        std::filesystem::path file;
    } const cases[] = {
        {"untouched", "/content/s1.bin", share / "data.bin"},
        {"converted", "/content/s2.forced.wav", share / "tone.flac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DebugLogCapture log(home_.Path("debug.txt"));
        // An optional, so the hold can be ended in the middle of the loop body, before the checks,
        // and set up afresh for the next case.
        std::optional<HeldShare> held(std::in_place, share);

        const Response late = get(c.path);
        // Confirms that the 503 came from an opening that was really held, and not from some
        // earlier failure.
        const bool wasHeld = held->WaitUntilHeld(HeldShare::Call::StreamFile, 1);
        // Sent while the share is still held: an answer now shows that the first request gave up
        // its task without waiting for the opening.
        const Response next = get("/content/d1.bin");
        held->Release();
        // The opening thread can end only after the release, so it is waited for here and the next
        // case starts without leftovers.
        DrainStreamProducers();
        held.reset();

        EXPECT_EQ(late.status, 503);
        EXPECT_EQ(late.reason, "Service Unavailable");
        EXPECT_EQ(late.protocol, "HTTP/1.0");
        EXPECT_EQ(late.Header("connection"), "close");
        EXPECT_EQ(late.Length(), 0);
        EXPECT_TRUE(wasHeld) << "the opening of the file was not held";
        EXPECT_EQ(next.status, 200);
        EXPECT_TRUE(next.body == ReadFileBytes(TestFiles().data));
        const std::vector<std::string> failures = log.Failures();
        ASSERT_EQ(failures.size(), 1u) << Joined(log.Lines());
        EXPECT_NE(failures[0].find("Stream failed for \"" + c.path + "\" from \"" + c.file.string()
                                   + "\": the file's share did not answer in time, answered 503"),
                  std::string::npos)
            << failures[0];
    }
}

// The opening of a converted file counts against its share, as every call
// on the user's files does: with the share's calls at their ceiling (held by
// calls that wait for it), a converted start is answered 503 at once, and no
// producer thread starts for it; a converted track of another share streams
// meanwhile.
TEST_F(MediaHttpTest, AConvertedStartPastItsSharesCallsFailsAtOnceAndStartsNoThread)
{
    const std::filesystem::path share = home_.Folder("share");
    SetTestMountPoints({share.string()});
    std::filesystem::copy_file(TestFiles().flac16, share / "tone.flac");
    library_.AddFile("s2", (share / "tone.flac").string());
    const XStr place(share.u16string());
    // Computes the deadline anew at each use, so that calls made later still get their full
    // minute.
    const auto later = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(60); };
    ASSERT_EQ(CallOnUserFiles<int>(place, [] { return 0; }, later()), std::optional<int>(0))
        << "the share's place is known from its first call";
    // Shared ownership keeps the pipe open for as long as a call still reads from it, since a call
    // may run on a thread that outlasts its caller.
    auto pipe = std::make_shared<concurrencytest::Pipe>();
    std::vector<std::future<std::optional<int>>> held;
    for (size_t i = 0; i < kMaxCallsPerShare; ++i) {
        held.push_back(std::async(std::launch::async, [&] {
            return CallOnUserFiles<int>(
                place,
                [pipe] {
                    // Each call blocks until it gets one byte, which keeps it counted against the
                    // share.
                    char byte = 0;
                    (void)::read(pipe->readEnd, &byte, 1);
                    return 1;
                },
                later());
        }));
    }
    // The calls start on other threads, so the test waits until the ceiling is really reached. A
    // request sent sooner could still find room and stream normally.
    ASSERT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == kMaxCallsPerShare; }));
    DebugLogCapture log(home_.Path("debug.txt"));

    const auto start = std::chrono::steady_clock::now();
    const Response refused = Get("/content/s2.forced.wav");
    const auto took = std::chrono::steady_clock::now() - start;
    // The count and the failure lines are taken before the next request, whose own producer would
    // otherwise be counted.
    const size_t producers = RunningStreamProducers();
    const std::vector<std::string> failures = log.Failures();
    const Response other = Get("/content/d2.forced.wav");
    const std::vector<char> bytes(kMaxCallsPerShare, 'x');
    // One byte for each held call. A byte too few would leave one of them blocked and its get
    // below waiting.
    ASSERT_EQ(::write(pipe->writeEnd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    for (auto& call : held)
        EXPECT_EQ(call.get(), std::optional<int>(1));

    EXPECT_EQ(refused.status, 503);
    EXPECT_LT(took, std::chrono::seconds(5)) << "answered without waiting for the share";
    EXPECT_EQ(producers, 0u) << "no producer started for the refused start";
    ASSERT_EQ(failures.size(), 1u) << Joined(log.Lines());
    EXPECT_NE(failures[0].find("Stream failed for \"/content/s2.forced.wav\" from \"" + (share / "tone.flac").string()
                               + "\": the file's share did not answer in time, answered 503"),
              std::string::npos)
        << failures[0];
    EXPECT_EQ(other.status, 200);
    EXPECT_GT(other.body.size(), 44u);
}

// An exception in the stream's thread, before the stream had its size, is a
// 404 with the exception's text in the debug log.
TEST_F(MediaHttpTest, AnExceptionInTheStreamThreadIsLogged)
{
    // The file itself is good, so the 404 can only come from the exception thrown by the settings
    // callback.
    settingsBroken_ = true;
    DebugLogCapture log(home_.Path("debug.txt"));

    const Response r = Get("/content/d2.forced.wav");

    EXPECT_EQ(r.status, 404);
    ASSERT_EQ(log.Failures().size(), 1u) << Joined(log.Lines());
    EXPECT_NE(log.Failures()[0].find("Stream failed for \"/content/d2.forced.wav\" from \"" + TestFiles().flac16
                                     + "\": the stream stopped on an exception: the settings store is broken"),
              std::string::npos)
        << log.Failures()[0];
}

// A handler of the device's server that throws is answered 500, and the kit's
// line about it reaches the debug log.
TEST_F(MediaHttpTest, AHandlerThatThrowsIsInTheDebugLog)
{
    artBroken_ = true;
    DebugLogCapture log(home_.Path("debug.txt"));

    const Response r = Get("/aa/1/x.jpg");

    EXPECT_EQ(r.status, 500);
    // This is a line of the HTTP server and not a failed stream's, so the whole log is searched
    // rather than Failures.
    EXPECT_TRUE(log.Has("HTTP GET /aa/1/x.jpg: the handler failed, answered 500: the art store is broken"))
        << Joined(log.Lines());
}

// The codec plug-ins write through the stream's debug-log context: the
// encoder's loading lines, and a decoder's own words on a file it cannot
// open, stand in the log (the latter before the stream's failure line).
TEST_F(MediaHttpTest, CodecPluginsWriteToTheDebugLog)
{
    const std::string broken = home_.Path("broken.dsf");
    // The extension picks the DSD decoder and the contents make it refuse, which is what produces
    // the plug-in's own message.
    std::ofstream(broken, std::ios::binary) << std::string(4096, 'x');
    library_.AddFile("d11", broken);
    DebugLogCapture log(home_.Path("debug.txt"));

    const Response mp3 = Get("/content/d2.forced.mp3");
    const Response dsf = Get("/content/d11.forced.wav");

    EXPECT_EQ(mp3.status, 200);
    EXPECT_EQ(dsf.status, 404);
    // One snapshot serves both searches. Iterators can be compared only within the same vector,
    // and Lines returns a new one on each call.
    const std::vector<std::string> lines = log.Lines();
    EXPECT_TRUE(log.Has("->->clTwCodecHandler::LoadEncoder")) << Joined(lines);
    EXPECT_TRUE(log.Has("Loading Encoder '")) << Joined(lines);
    const auto pluginLine = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("DSD file not opened: ") != std::string::npos;
    });
    const auto failureLine = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Stream failed for \"/content/d11.forced.wav\"") != std::string::npos;
    });
    // Both lines must exist before their order is compared, because a missing failure line would
    // be the end iterator and make the comparison below succeed.
    ASSERT_NE(pluginLine, lines.end()) << Joined(lines);
    ASSERT_NE(failureLine, lines.end()) << Joined(lines);
    EXPECT_LT(pluginLine, failureLine);
    EXPECT_EQ(log.Failures().size(), 1u) << Joined(lines);
}

// With the test plug-ins and no encoder in the program folder: a decoder that
// refuses to open the file, and an MP3 stream without its encoder, are named.
TEST_F(MediaHttpTest, TestPluginFailuresAreNamed)
{
    // The fixture's server was built with the real program folder, so it is stopped and replaced
    // by one whose services name the folder with the test decoder alone.
    server_.reset();
    const std::string program = testsupport::MakeProgramFolder(home_.Root(), {"test_decoder_flac"});
    MediaServices services = Services();
    services.stream.programFolder = XStr(program.c_str(), true);
    server_ = std::make_unique<MediaHttpServer>(services, NPT_IpAddress::Loopback, 0);
    ASSERT_EQ(server_->Start(), NPT_SUCCESS);
    port_ = server_->GetPort();
    // No such file is made; the path serves to bring the test decoder to its refusal. The second
    // case uses a real FLAC file, so there the missing encoder is the cause.
    library_.AddFile("u1", home_.Path("unopenable.flac"));
    struct Case {
        const char* name;
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {"decoder refuses", "/content/u1.forced.wav", "test_decoder_flac.so' could not open it"},
        {"no encoder", "/content/d2.forced.mp3", "the MP3 encoder plug-in could not be loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DebugLogCapture log(home_.Path("debug.txt"));

        const Response r = Get(c.path);

        EXPECT_EQ(r.status, 404);
        const std::vector<std::string> failures = log.Failures();
        ASSERT_EQ(failures.size(), 1u) << Joined(log.Lines());
        // The path and the reason are checked separately, so the case does not depend on the
        // source path or on the words between them.
        EXPECT_NE(failures[0].find("Stream failed for \"" + c.path + "\""), std::string::npos) << failures[0];
        EXPECT_NE(failures[0].find(c.reason), std::string::npos) << failures[0];
    }
}

} // namespace
