// A stand-in for Ferndex-ReadTags that the client's tests script through the
// names of the files they ask for. It speaks the real program's protocol
// (RunTagReaderProgram) and logs its starts, requests and ends to the file
// named by TUNDO_STANDIN_LOG:
//   "<pid> start <arguments>", "<pid> request <file name>", "<pid> ended <code>".
// A name holding "hang" hangs, "crash" aborts, "nomemory" runs out of memory
// (throws std::bad_alloc), "badlength" answers with a tag block length beyond
// the data, "audi64" with an AUDI length of 64, "noresult" with error lines
// only, "empty" with an empty result; any other name gets the tags title =
// the name and artist = "Stand-in" with two channels at 44100 Hz, 16 bits,
// 1000 ms, after waiting for a file "<audio file>.go" to appear when the name
// holds "wait", and with a picture of 400 KiB when it holds "big". A name
// that holds "once" does what its other words say only the first time it is
// asked for (it leaves "<audio file>.once" behind) and gets the tags from
// then on. Every request leaves one error line "stand-in error for <name>".
//
// Started as "tag_reader_standin client <program> <audio file>" it plays the
// scanner instead: it reads the file through a TagReaderClient that starts
// <program>, prints the program's process id and waits to be killed.
//
// Started as "tag_reader_standin scanner <program> <quit mutex> <audio
// file>..." it plays a scanner whose tag-reader pool reads those files: one
// reader thread per file, each with a TagReaderClient of its own whose
// programs (<program>) a ProgramStarter starts. Each reader prints one line
// when its read returns: "read <file>", "failed <file>", or "not read <file>"
// when no program could start for the programs left behind. Once it can
// take the quit mutex (whose holder releases it, as the supervisor does to
// stop a scanner) it stops its readers (a reader still waiting for its
// program kills it) and ends with 0.
#include "foundation/core/XByteOrder.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XTagList.h"
#include "foundation/threads/KTThread.h"
#include "platform/Mutex.h"
#include "scanner/ProgramStarter.h"
#include "scanner/TagReaderClient.h"
#include "scanner/readtags/TagReaderProgram.h"
#include "scanner/readtags/TagResult.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

void Log(const std::string& line)
{
    const char* path = std::getenv("TUNDO_STANDIN_LOG");
    if (path)
        std::ofstream(path, std::ios::app) << ::getpid() << ' ' << line << '\n';
}

bool Scripted(TagRequest& request)
{
    const std::string name = GetFileName(request.path).ToUtf8();
    // The marker of a "once" name is left before the request is logged: a
    // test that kills this program once it sees the request must find the
    // file marked, or the next program would do the first time's thing again.
    bool again = false;
    if (name.find("once") != std::string::npos) {
        const std::string marker = request.path.ToUtf8() + ".once";
        again = ::access(marker.c_str(), F_OK) == 0;
        if (!again)
            std::ofstream{marker};
    }
    Log("request " + name);
    request.errorLines.push_back("stand-in error for " + name);
    const auto has = [&name, again](const char* word) {
        return !again && name.find(word) != std::string::npos;
    };
    if (has("hang")) {
        std::this_thread::sleep_for(std::chrono::hours(1));
        return false;
    }
    if (has("crash"))
        std::abort();
    if (has("nomemory"))
        throw std::bad_alloc();
    if (has("noresult"))
        return false;
    if (has("empty"))
        return true;
    if (has("wait")) {
        const std::string go = request.path.ToUtf8() + ".go";
        while (::access(go.c_str(), F_OK) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XTagList tags;
    tags.Add(XStr(u"title"), XStr(name.c_str(), true));
    tags.Add(u"artist", u"Stand-in");
    if (has("big")) {
        const std::string picture(400 * 1024, '\x5A');
        tags.AddBinary(u"_albumart_1", reinterpret_cast<const uint8_t*>(picture.data()), picture.size());
    }
    XTagList properties;
    properties.Add(u"codec", u"Test");
    AudioInfo info{};
    info.channels = 2;
    info.samplesPerSec = 44100;
    info.bitsPerSample = 16;
    info.lengthMs = 1000;
    request.result = BuildTagResult(tags, properties, info);
    auto* bytes = reinterpret_cast<uint8_t*>(request.result.data());
    if (has("badlength"))
        WriteUInt32LE(bytes + 4, ReadUInt32LE(bytes + 4) + 1000);
    if (has("audi64")) {
        WriteUInt32LE(bytes + request.result.size() - 72, 64);
        request.result.resize(request.result.size() - 4);
    }
    return true;
}

int PlayScanner(const char* program, const char* audioFile)
{
    TagReaderClient client;
    client.programPath = XStr(program, true);
    std::thread reader([&] {
        XTagList tags;
        XTagList properties;
        AudioInfo info{};
        (void)client.ReadFile(XStr(audioFile, true), tags, properties, info);
    });
    while (client.process.Pid() <= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("%d\n", static_cast<int>(client.process.Pid()));
    std::fflush(stdout);
    reader.join(); // never: the file hangs until this process is killed
    return 0;
}

int PlayScannerWithReaders(const char* program, const char* quitMutexName, const std::vector<std::string>& files)
{
    platform::Mutex quit;
    if (!platform::Mutex::Create(quitMutexName, quit))
        return 2;
    ProgramStarter starter;
    std::mutex output;
    std::vector<std::unique_ptr<KT::thread>> readers;
    for (const std::string& file : files) {
        auto reader = std::make_unique<KT::thread>("stand-in reader", KT::thread::ownAborter);
        reader->start([&, file] {
            TagReaderClient client;
            client.programPath = XStr(program, true);
            client.starter = &starter;
            client.logFailures = false;
            XTagList tags;
            XTagList properties;
            AudioInfo info{};
            const bool ok = client.ReadFile(XStr(file.c_str(), true), tags, properties, info);
            const std::string name = GetFileName(XStr(file.c_str(), true)).ToUtf8();
            std::lock_guard guard(output);
            std::printf("%s %s\n", ok ? "read" : client.tooManyLeftBehind ? "not read" : "failed", name.c_str());
            std::fflush(stdout);
        });
        readers.push_back(std::move(reader));
    }
    if (quit.Acquire(-1) != platform::Mutex::WaitResult::acquired)
        return 3;
    for (const std::unique_ptr<KT::thread>& reader : readers)
        reader->getAborter()->signal();
    for (const std::unique_ptr<KT::thread>& reader : readers)
        reader->join();
    quit.Release();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "client")
        return PlayScanner(argv[2], argv[3]);
    if (argc >= 4 && std::string(argv[1]) == "scanner")
        return PlayScannerWithReaders(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
    std::string arguments;
    for (int i = 1; i < argc; ++i)
        arguments += std::string(i > 1 ? " " : "") + argv[i];
    Log("start " + arguments);
    const int code = RunTagReaderProgram(argc, argv, Scripted);
    Log("ended " + std::to_string(code));
    return code;
}
