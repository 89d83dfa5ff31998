// Browse and BrowseMetadata take their object id, Filter and window from any
// control point. Over one small library (made once, in a private home), every
// input must be answered without harm: success or -1, counts that agree with
// each other, nothing appended on failure.
//
// Input: 4 bytes StartingIndex and 4 bytes RequestedCount (little-endian),
// then the object id, a line feed, and the Filter. An id "#n" stands for the
// n-th container registered so far, so that the fuzzer reaches deep menus.

#include "foundation/core/XByteOrder.h"
#include "foundation/core/XStrList.h"
#include "server/browse/BrowseMetadata.h"
#include "server/browse/BrowseServices.h"
#include "server/browse/DefaultBrowseTree.h"
#include "server/common/DataFolder.h"
#include "server/common/LineListFile.h"
#include "server/common/SettingsStore.h"
#include "server/library/clsDBInterface.h"

#include "tests/server/library/LibraryFixture.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The trap kills the process, which is how the fuzzer learns that the current input broke a rule.
[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    __builtin_trap();
}

// Global because an atexit handler takes no argument. It is constructed before the handler is
// registered, so it is still alive when RemoveHome runs.
std::string homeRoot;

void RemoveHome()
{
    // The error_code overload keeps a failed removal from throwing during exit.
    std::error_code ignored;
    std::filesystem::remove_all(homeRoot, ignored);
}

void MakeHome()
{
    std::string root = (std::filesystem::temp_directory_path() / "tundo-browse-fuzz-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so root holds the real name afterwards.
    // homeRoot is set only once this has succeeded, so the removal cannot aim at a folder that was
    // not made here.
    if (!mkdtemp(root.data()))
        Fail("no temporary folder");
    homeRoot = root;
    // Runs on a normal exit only: after a trap the folder stays on disk.
    std::atexit(RemoveHome);
    for (const char* name : {"home", "data", "config", "run"})
        std::filesystem::create_directories(std::filesystem::path(root) / name);
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    CurrentCollection = 0;
    ForgetLoadedSettings();
}

void MakeLibrary()
{
    const std::filesystem::path folder(GetCollectionFolder(0).ToUtf8());
    libraryfixture::LibraryFixture library(folder);
    library.Begin();
    struct Song {
        const char16_t* artist;
        const char16_t* album;
        const char16_t* title;
        const char16_t* year;
        const char16_t* genre;
    };
    // Several values hold characters that mean something in SQL: quotes, a double dash, and the
    // LIKE wildcards % and _. Others are a two-digit year, an empty year and names outside ASCII.
    const Song songs[] = {
        {u"Juno Barrow", u"First Light", u"Dawn", u"1995", u"Folk"},
        {u"Juno Barrow", u"First Light", u"Dusk", u"1995", u"Folk"},
        {u"The Quiet Hours", u"Harbour", u"Fog", u"95", u"50%_off"},
        {u"Kim Dell", u"Say \"Hello\"", u"It's -- Over", u"2003", u"Rock 'n' Roll"},
        {u"8 Bit Hero", u"Pixels", u"Start", u"", u"Electronic"},
        {u"\u00C9lan Vital", u"\u00C4rzte", u"Erste", u"1987", u"Folk"},
    };
    int number = 0;
    for (const Song& song : songs) {
        libraryfixture::FixtureTrack track(std::u16string(u"/music/") + song.album + u"/" + song.title + u".flac");
        track.Set(u"artist", {song.artist}).Set(u"album artist", {song.artist}).Set(u"album", {song.album});
        track.Set(u"genre", {song.genre}).Typed(u"title", song.title).Typed(u"year", song.year);
        // Tracks 0, 2 and 4 get type FLAC and rating 3, tracks 1, 3 and 5 the wildcard type and
        // rating 9; only track 3, "It's -- Over", is a compilation.
        track.Typed(u"type", number % 2 ? u"50%_off" : u"FLAC").Typed(u"rating", number % 2 ? u"9" : u"3");
        track.Typed(u"bitrate", u"320000").Typed(u"compilation", number == 3 ? u"1" : u"0");
        ++number;
        (void)library.AddTrack(track);
    }
    library.FinishScan();
    library.Commit();
    XStrList tree;
    GetDefaultBrowseTree(tree);
    tree.Add(u"Jazz##[TOROOT]Genre&+&Folk");
    tree.Add(u"Loop##Loop&+&");
    if (!WriteLineListFile(XStr(u"TundoUPnPDefinedBrowseTreev7.txt"), tree, false))
        Fail("cannot write the browse tree");
}

clsDBInterface& Library()
{
    // Built on the first input and never deleted. The order matters: the environment is set before
    // the library is written, and the library before the object is made. Containers registered by
    // one input remain for the next, so the same "#n" can resolve differently depending on what
    // ran earlier.
    static clsDBInterface* db = [] {
        MakeHome();
        MakeLibrary();
        LibraryServices services;
        AddBrowseServices(services);
        return new clsDBInterface(std::move(services));
    }();
    return *db;
}

// "#n": the short id of the n-th registered container.
std::string ResolveAlias(clsDBInterface& db, const std::string& id)
{
    if (id.size() < 2 || id[0] != '#')
        return id;
    // Held until the return, so the buckets cannot change under another holder of this mutex
    // between the count and the lookup.
    std::lock_guard lock(BrowseMutex);
    std::vector<int32_t> indexes;
    for (size_t b = 0; b < db.ContainerBuckets.size(); ++b) {
        // An index has the bucket in its low byte and the position above it: position 2 in bucket
        // 5 gives 2 * 256 + 5 = 517. The list goes bucket by bucket, so n does not follow the
        // order of registration.
        for (size_t j = 0; j < db.ContainerBuckets[b]->Entries.size(); ++j)
            indexes.push_back(static_cast<int32_t>(j * 256 + b));
    }
    // The modulo brings any number into range: with 40 containers, "#45" picks entry 5. Text
    // without digits reads as 0. At least one container must be registered.
    const size_t n = static_cast<size_t>(std::strtoul(id.c_str() + 1, nullptr, 10)) % indexes.size();
    return db.GetShortContainerId(indexes[n]).ToUtf8();
}

void Check(int result, const std::string& didl, uint32_t returned, uint32_t total, uint32_t count)
{
    if (result != 0 && result != -1)
        Fail("a result other than 0 and -1");
    // The literal must match the text the caller puts into didl before each call.
    if (result == -1 && (didl != "<DIDL-Lite>" || returned != 0 || total != 0))
        Fail("a failed answer changed its output");
    if (returned > total)
        Fail("more children returned than there are");
    // A count of 0 sets no upper limit, as in UPnP, where it asks for all children.
    if (count != 0 && returned > count)
        Fail("more children returned than asked for");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The two window numbers take exactly 8 bytes; an input of just those has an empty id and
    // Filter.
    if (size < 8)
        return 0;
    clsDBInterface& db = Library();
    const uint32_t start = ReadUInt32LE(data);
    // Windows of any size, but never a walk over billions of positions.
    const uint32_t count = ReadUInt32LE(data + 4) % 1000;
    const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);
    // Only the first line feed splits. Without one, substr takes the whole text as the id and the
    // Filter is empty. Later line feeds belong to the Filter, which is passed as a C string and so
    // ends at its first zero byte.
    const size_t split = text.find('\n');
    const std::string id = ResolveAlias(db, std::string(text.substr(0, split)));
    const std::string filter(split == std::string_view::npos ? std::string_view() : text.substr(split + 1));

    // Fixed for every input, so that only the id, the Filter and the window vary.
    BrowseRequestContext context;
    context.controlPoint.userAgent = "FuzzPlayer/1.0";
    context.controlPoint.remoteAddress = "127.0.0.1";
    context.localAddress = "127.0.0.1";
    context.contentBaseUrl = "http://127.0.0.1:26125/content";
    context.artBaseUrl = "http://127.0.0.1:26125/aa";

    std::string didl = "<DIDL-Lite>";
    uint32_t returned = 0;
    uint32_t total = 0;
    int32_t updateId = 0;
    const int browsed = db.OnBrowseDirectChildren(didl, filter.c_str(), id, start, count, returned, total, context,
                                                  false, XStr(), updateId);
    Check(browsed, didl, returned, total, count);

    // Output and counts go back to their starting values, because Check compares a failed answer
    // with them.
    didl = "<DIDL-Lite>";
    returned = total = 0;
    // Uses the id resolved before the browse, so both calls ask about the same object even if the
    // browse registered more containers.
    const int described = BrowseMetadata(db, didl, filter.c_str(), id, returned, total, context, updateId);
    Check(described, didl, returned, total, 0);
    if (described == 0 && returned != total)
        Fail("BrowseMetadata counts disagree");
    return 0;
}
