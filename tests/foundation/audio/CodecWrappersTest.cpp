/*
 * Checks how decoder plug-ins are listed, chosen for a file or stream type, cached and refused,
 * and how the encoder is loaded. The fixture builds a program folder of test plug-ins in a
 * temporary place and names an event log through an environment variable. The tests then compare
 * the decoder's state, the cached registry values and the logged load, create and destroy events.
 * Program has to run before DecoderPath or ListingOrder, since both build on the folder name it
 * stores. Events add up over a whole test, so the counts cover every find made so far.
 */
#include "foundation/audio/CodecWrappers.h"

#include "foundation/files/XRegistry.h"
#include "tests/support/CodecPluginFolder.h"
#include "tests/support/FilesTestSupport.h"
#include "tests/support/ListOf.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using filestest::X;
using testsupport::CountEvents;
using testsupport::ReadEventLog;
using testsupport::TestCodecPluginFile;

namespace {

class CodecPlugins : public ::testing::Test {
protected:
    CodecPlugins() : environment(temp)
    {
        logPath = temp.Path("events.log");
        // The variable is set before a test can load its first plug-in, and the destructor removes
        // it so that later tests do not log into a deleted folder.
        setenv("TUNDO_TEST_CODEC_LOG", logPath.c_str(), 1);
    }
    ~CodecPlugins() override { unsetenv("TUNDO_TEST_CODEC_LOG"); }

    // A program folder whose "decoder/" holds the variants, as <target>.so.
    XStr Program(const std::vector<std::string>& targets)
    {
        programFolder = testsupport::MakeProgramFolder(temp.Root(), targets);
        return X(programFolder);
    }
    // programFolder must end in a slash, because "decoder/" is appended without one.
    std::string DecoderPath(const std::string& target) const { return programFolder + "decoder/" + target + ".so"; }
    std::vector<std::string> Events() const { return ReadEventLog(logPath); }
    XStr Cached(const char16_t* type) const { return ReadRegistryString(type, HKEY_CURRENT_USER, kDecoderCacheKey); }
    void Cache(const char16_t* type, const XStr& value)
    {
        // The size is in bytes and includes the terminating zero: a value of 3 UTF-16 units is
        // stored as (3 + 1) * 2 = 8 bytes.
        ASSERT_TRUE(WriteRegistryValue(value.GetText(), static_cast<uint32_t>((value.GetLength() + 1) * 2), REG_SZ,
            type, HKEY_CURRENT_USER, kDecoderCacheKey));
    }
    // The variants in the order the folder lists them.
    std::vector<std::string> ListingOrder() const
    {
        // The iteration order of a directory is unspecified, so a test that depends on the order
        // has to ask the folder itself instead of assuming the order in which the plug-ins were
        // installed.
        std::vector<std::string> targets;
        for (const auto& entry : std::filesystem::directory_iterator(programFolder + "decoder"))
            targets.push_back(entry.path().stem().string());
        return targets;
    }

    // The folder is declared before the environment built from it: members are constructed in this
    // order and destroyed in reverse, so the folder outlives the environment.
    testsupport::TempFolder temp;
    filestest::IsolatedEnvironment environment;
    std::string logPath;
    std::string programFolder;
};

} // namespace

TEST_F(CodecPlugins, ListingSkipsUnlistedIgnoredAndBrokenPluginsAndKeepsDuplicates)
{
    const XStr program = Program({"test_decoder_flac", "test_decoder_flac_again", "test_decoder_unlisted",
        "test_decoder_ignore", "test_decoder_missing_entry", "test_decoder_null_create"});
    const std::map<std::string, std::vector<std::u16string>> contributes = {
        {"test_decoder_flac", {u".flac", u".fla"}},
        {"test_decoder_flac_again", {u".flac"}},
        // ".IGNORE" is matched with its case: ".wv.ignore" stays.
        {"test_decoder_ignore", {u".mpc", u".wv.ignore"}},
    };
    // Built by walking the folder's own order, with the extensions of one plug-in kept together.
    // ".flac" appears twice because two plug-ins offer it, and targets without an entry in the map
    // add nothing.
    std::vector<std::u16string> expected;
    for (const std::string& target : ListingOrder()) {
        auto found = contributes.find(target);
        if (found != contributes.end())
            expected.insert(expected.end(), found->second.begin(), found->second.end());
    }
    // The old entry shows that the list is emptied first, since it must be absent from the result.
    XStrList list = testsupport::ListOf({u"left over"});

    const uint64_t loadsBefore = platform::PluginLoadCount();
    LoadDecoderDLLs(&list, program);

    EXPECT_EQ(expected, testsupport::Items(list));
    // All six files are loaded, including those that contribute nothing, because what a plug-in
    // offers is known only after it has been loaded.
    EXPECT_EQ(6u, platform::PluginLoadCount() - loadsBefore);
    const std::vector<std::string> events = Events();
    // Every instance is destroyed again; the plug-in without "Create" answers made none.
    EXPECT_EQ(5, CountEvents(events, "create flac") + CountEvents(events, "create flac-again") +
                     CountEvents(events, "create unlisted") + CountEvents(events, "create ignore") +
                     CountEvents(events, "create-refused null-create"));
    EXPECT_EQ(0, CountEvents(events, "create missing-entry"));
    EXPECT_EQ(CountEvents(events, "create flac"), CountEvents(events, "destroy flac"));
}

TEST_F(CodecPlugins, FindChoosesByExtensionOrTypeIgnoringCaseAndCachesTheChoice)
{
    const XStr program = Program({"test_decoder_flac", "test_decoder_mp3", "test_decoder_no_extension",
        "test_decoder_unlisted"});
    struct Case {
        const char* name;
        // A path when byType is false, a stream type when it is true; the same text ".mp3"
        // therefore finds nothing as a stream type.
        XStr pathOrType;
        bool byType;
        std::string plugin; // empty: none takes it
        const char16_t* cacheName;
    };
    // The extension is taken from the last path component only: "/music/a.b/Track" is looked up as
    // "." although its folder name contains a dot. The cache name keeps the spelling of the
    // request, so "Track.FLAC" is stored under ".FLAC" even though the match ignores case.
    const Case cases[] = {
        {.name = "extension", .pathOrType = XStr(u"/music/a.b/Track.FLAC"), .byType = false,
            .plugin = "test_decoder_flac", .cacheName = u".FLAC"},
        {.name = "no extension looks up \".\"", .pathOrType = XStr(u"/music/a.b/Track"), .byType = false,
            .plugin = "test_decoder_no_extension", .cacheName = u"."},
        {.name = "stream type", .pathOrType = XStr(u"Audio/MPEG"), .byType = true, .plugin = "test_decoder_mp3",
            .cacheName = u"Audio/MPEG"},
        {.name = "an unlisted plug-in can be chosen", .pathOrType = XStr(u"c:\\Line In.WASAPI"), .byType = false,
            .plugin = "test_decoder_unlisted", .cacheName = u".WASAPI"},
        {.name = "a file extension is no stream type", .pathOrType = XStr(u".mp3"), .byType = true, .plugin = "",
            .cacheName = u".mp3"},
        {.name = "nobody decodes it", .pathOrType = XStr(u"/music/x.xyz"), .byType = false, .plugin = "",
            .cacheName = u".xyz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new decoder for each case, so a module or instance held from the previous case cannot
        // answer for this one.
        clTwDecoder decoder;

        const bool found = FindDecoderForFile(c.pathOrType, decoder, nullptr, c.byType, program);

        EXPECT_EQ(!c.plugin.empty(), found);
        if (c.plugin.empty()) {
            EXPECT_FALSE(decoder.HasModule());
            EXPECT_EQ(0u, decoder.instance);
            // A search without a result must leave no value behind.
            EXPECT_TRUE(Cached(c.cacheName).IsEmpty());
        } else {
            EXPECT_NE(0u, decoder.instance);
            EXPECT_EQ(DecoderPath(c.plugin), decoder.dllPath.ToUtf8());
            EXPECT_EQ(DecoderPath(c.plugin), Cached(c.cacheName).ToUtf8());
        }
    }
}

TEST_F(CodecPlugins, TheSameTypeOnOneDecoderLoadsOnceAndMakesANewInstance)
{
    const XStr program = Program({"test_decoder_flac", "test_decoder_mp3"});
    clTwDecoder decoder;
    const uint64_t loadsBefore = platform::PluginLoadCount();

    ASSERT_TRUE(FindDecoderForFile(XStr(u"/music/one.flac"), decoder, nullptr, false, program));
    const uint64_t loadsAfterFirst = platform::PluginLoadCount();
    ASSERT_TRUE(FindDecoderForFile(XStr(u"/music/two.Flac"), decoder, nullptr, false, program));

    EXPECT_NE(0u, decoder.instance);
    EXPECT_EQ(loadsAfterFirst, platform::PluginLoadCount()) << "the second find loads nothing";
    // Between one and two loads are possible here: the scan may meet the MP3 plug-in before the
    // FLAC one, depending on the folder's order. Only the lower bound is fixed.
    EXPECT_GE(loadsAfterFirst - loadsBefore, 1u);
    const std::vector<std::string> events = Events();
    EXPECT_EQ(1, CountEvents(events, "load flac"));
    // One instance per find: the second request differs only in the case of its extension, so the
    // module stays while its instance is replaced.
    EXPECT_EQ(2, CountEvents(events, "create flac"));
    EXPECT_EQ(1, CountEvents(events, "destroy flac")) << "the first instance is destroyed";
    // Reset destroys the instance that is still held, which brings the destroy count level with
    // the two creations.
    decoder.Reset();
    EXPECT_EQ(2, CountEvents(Events(), "destroy flac"));
}

TEST_F(CodecPlugins, ACachedPluginIsTakenByFileNameFromTheProgramsOwnFolder)
{
    const XStr program = Program({"test_decoder_flac", "test_decoder_mp3", "test_decoder_ogg"});
    // The folder part of this value does not exist here. Only "test_decoder_mp3.so" is used,
    // looked up in the program's own "decoder/", and the value is afterwards rewritten with the
    // path that was really loaded.
    Cache(u".mp3", XStr(u"C:\\Program Files\\Other\\decoder\\test_decoder_mp3.so"));
    clTwDecoder decoder;

    ASSERT_TRUE(FindDecoderForFile(XStr(u"/music/a.mp3"), decoder, nullptr, false, program));

    // Only the cached plug-in was loaded: no scan happened.
    const std::vector<std::string> events = Events();
    EXPECT_EQ(1, CountEvents(events, "load mp3"));
    EXPECT_EQ(0, CountEvents(events, "load flac") + CountEvents(events, "load ogg"));
    EXPECT_EQ(0, CountEvents(events, "create flac") + CountEvents(events, "create ogg"));
    EXPECT_EQ(DecoderPath("test_decoder_mp3"), Cached(u".mp3").ToUtf8());
}

TEST_F(CodecPlugins, AStaleOrUnsafeCacheEntryFallsBackToTheScanAndIsRewritten)
{
    const XStr program = Program({"test_decoder_flac", "test_decoder_mp3"});
    // A plug-in beside the program, outside "decoder/": never loaded by name.
    testsupport::InstallPlugin(TestCodecPluginFile("test_decoder_ogg"), programFolder, "outside.so");
    struct Case {
        const char* name;
        const char16_t* type;
        XStr cached;
    };
    // Each entry fails at a different point: the file is missing, the plug-in loads but does not
    // offer the type, or the value does not name a plug-in file inside "decoder/". The ".ogg" and
    // ".oga" cases have no fallback either, because the only plug-in for them lies outside that
    // folder.
    const Case cases[] = {
        {.name = "plug-in gone", .type = u".flac", .cached = XStr(u"/old/decoder/removed.so")},
        {.name = "plug-in no longer lists the type", .type = u".mp3",
            .cached = X(programFolder + "decoder/test_decoder_flac.so")},
        {.name = "a parent folder", .type = u".ogg", .cached = XStr(u"..")},
        {.name = "a path up from the folder", .type = u".oga", .cached = XStr(u"../outside.so")},
        {.name = "empty", .type = u".fla", .cached = XStr(u"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cache(c.type, c.cached);
        clTwDecoder decoder;

        const bool found = FindDecoderForFile(XStr(c.type), decoder, nullptr, false, program);

        // The FLAC plug-in answers for both ".flac" and ".fla", the MP3 one for ".mp3"; an empty
        // string stands for a type that the scan cannot resolve.
        const std::string expected = (c.type == std::u16string_view(u".flac") || c.type == std::u16string_view(u".fla"))
            ? DecoderPath("test_decoder_flac")
            : c.type == std::u16string_view(u".mp3") ? DecoderPath("test_decoder_mp3") : "";
        EXPECT_EQ(!expected.empty(), found);
        // When the scan finds nothing the old value stays as it was, so "..", for example, is
        // still there afterwards; a successful scan overwrites it.
        EXPECT_EQ(expected.empty() ? c.cached.ToUtf8() : expected, Cached(c.type).ToUtf8());
    }
    // The copy installed as outside.so would log "load ogg", so a count of 0 over all cases proves
    // that "../outside.so" was not followed.
    EXPECT_EQ(0, CountEvents(Events(), "load ogg"));
}

TEST_F(CodecPlugins, PluginsOthersCouldWriteOrThatAreLinksAreRefused)
{
    const XStr program = Program({"test_decoder_flac"});
    const std::string decoders = programFolder + "decoder";
    testsupport::InstallPlugin(TestCodecPluginFile("test_decoder_mp3"), decoders, "group-writable.so");
    // The mode is set explicitly so that the group write bit does not depend on the umask of the
    // process running the test.
    chmod((decoders + "/group-writable.so").c_str(), 0775);
    testsupport::InstallPlugin(TestCodecPluginFile("test_decoder_ogg"), temp.Root(), "elsewhere.so");
    // The target is an ordinary plug-in in a folder of its own, so the link itself is what gets
    // refused.
    ASSERT_EQ(0, symlink((temp.Root() + "/elsewhere.so").c_str(), (decoders + "/link.so").c_str()));
    // The name does not end in ".so", so the file is not taken for a plug-in despite its valid
    // content.
    testsupport::InstallPlugin(TestCodecPluginFile("test_decoder_m4a"), decoders, "m4a.so.disabled");
    XStrList list;

    LoadDecoderDLLs(&list, program);
    clTwDecoder decoder;
    const bool mp3 = FindDecoderForFile(XStr(u"a.mp3"), decoder, nullptr, false, program);
    const bool ogg = FindDecoderForFile(XStr(u"a.ogg"), decoder, nullptr, false, program);
    const bool m4a = FindDecoderForFile(XStr(u"a.m4a"), decoder, nullptr, false, program);

    EXPECT_EQ((std::vector<std::u16string>{u".flac", u".fla"}), testsupport::Items(list));
    EXPECT_FALSE(mp3);
    EXPECT_FALSE(ogg);
    EXPECT_FALSE(m4a);
    const std::vector<std::string> events = Events();
    // Refusal has to come before loading, since loading a library already runs its code; a missing
    // result alone would not show that.
    EXPECT_EQ(0, CountEvents(events, "load mp3") + CountEvents(events, "load ogg") + CountEvents(events, "load m4a"));

    // A folder that others may write supplies nothing at all.
    chmod(decoders.c_str(), 0777);
    LoadDecoderDLLs(&list, program);
    // The list held two extensions from the first call, so 0 also shows that it is emptied when
    // the folder is refused.
    EXPECT_EQ(0, list.GetCount());
    EXPECT_FALSE(FindDecoderForFile(XStr(u"a.flac"), decoder, nullptr, false, program));
}

TEST_F(CodecPlugins, APluginOwnedByAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const XStr program = Program({"test_decoder_flac"});
    // The test runs as user 0 at this point, so any other id makes the file foreign to it.
    ASSERT_EQ(0, chown(DecoderPath("test_decoder_flac").c_str(), 65534, 65534));
    clTwDecoder decoder;

    EXPECT_FALSE(FindDecoderForFile(XStr(u"a.flac"), decoder, nullptr, false, program));

    EXPECT_EQ(0, CountEvents(Events(), "load flac"));
}

TEST_F(CodecPlugins, QueryKeepsTheInstanceOnlyForALaterListedType)
{
    const XStr program = Program({"test_decoder_flac"});
    const XStr path = X(DecoderPath("test_decoder_flac"));
    clTwDecoder decoder;

    EXPECT_TRUE(QueryDecoderExtensions(path, XStr(u".FLA"), decoder, nullptr, false));
    EXPECT_NE(0u, decoder.instance);
    // The type is stored as the caller spelled it, not as the plug-in lists it.
    EXPECT_EQ(u".FLA", decoder.type.View());
    EXPECT_TRUE(QueryDecoderExtensions(path, XStr(u"audio/X-FLAC"), decoder, nullptr, true));
    // The text is a stream type but is asked for as an extension, so it does not match. The failed
    // query also drops the module and instance left by the successful one before it, which the
    // checks below confirm.
    EXPECT_FALSE(QueryDecoderExtensions(path, XStr(u"audio/flac"), decoder, nullptr, false));

    EXPECT_FALSE(decoder.HasModule());
    EXPECT_EQ(0u, decoder.instance);
    EXPECT_TRUE(decoder.type.IsEmpty());
    EXPECT_TRUE(decoder.dllPath.IsEmpty());
    const std::vector<std::string> events = Events();
    // Compared with each other rather than with a fixed number, because what matters is that no
    // instance is left over.
    EXPECT_EQ(CountEvents(events, "create flac"), CountEvents(events, "destroy flac"));
}

TEST_F(CodecPlugins, ADecoderWithoutAnEntryPointIsLoadedButNotUsable)
{
    // The returned path is not needed; the call is made to fill the folder that DecoderPath refers
    // to.
    Program({"test_decoder_missing_entry"});
    const XStr path = X(DecoderPath("test_decoder_missing_entry"));
    clTwDecoder decoder;

    EXPECT_FALSE(decoder.LoadDLL(&path));

    // Holding a module and being usable are separate states: the library stays loaded although an
    // entry point was not found, so a caller must look at the result or at usable, not at
    // HasModule.
    EXPECT_TRUE(decoder.HasModule());
    EXPECT_FALSE(decoder.usable);
    EXPECT_EQ(nullptr, decoder.DeleteATag);
    EXPECT_FALSE(decoder.CreateInstance(nullptr));
    // A held module is kept by LoadDLL until Reset.
    EXPECT_FALSE(decoder.LoadDLL(nullptr));
    EXPECT_TRUE(decoder.HasModule());
    decoder.Reset();
    EXPECT_FALSE(decoder.HasModule());
}

namespace {

// Collects trace output through a plain function pointer: the log context carries the recorder's
// address as owner, and Write casts it back. The recorder must therefore outlive the context.
struct TraceRecorder {
    static void Write(void* owner, const char16_t* text, int32_t endOfLine)
    {
        auto* self = static_cast<TraceRecorder*>(owner);
        // The line end is kept as "\n" in the text, so a comparison also covers the flag passed
        // with each piece.
        self->lines.push_back(XStr(text).ToUtf8() + (endOfLine ? "\n" : ""));
    }
    std::vector<std::string> lines;
};

} // namespace

TEST_F(CodecPlugins, LoadEncoderNeedsEveryEntryPointAndTracesItsSteps)
{
    struct Case {
        const char* name;
        std::string plugin; // empty: no encoder installed
        bool loads;
    };
    const Case cases[] = {
        {.name = "complete", .plugin = "test_encoder", .loads = true},
        {.name = "without ENC_EndConversion", .plugin = "test_encoder_missing_entry", .loads = false},
        {.name = "missing", .plugin = "", .loads = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempFolder folder;
        const std::string program = folder.Root() + "/";
        // Whichever variant is tested, it is installed under the one file name that LoadEncoder
        // opens, so the cases differ only in the library's content.
        if (!c.plugin.empty())
            testsupport::InstallPlugin(TestCodecPluginFile(c.plugin), program + "encoder", "mp3 (Lame).so");
        TraceRecorder trace;
        const DebugLogContext log{&TraceRecorder::Write, &trace};
        clTwEncoder encoder;

        const bool loaded = clTwCodecHandler::LoadEncoder(encoder, &log, X(program));

        EXPECT_EQ(c.loads, loaded);
        EXPECT_EQ(c.loads, encoder.instance != 0);
        // The same three lines are expected in every case: the closing line is traced even when
        // the encoder is missing or incomplete.
        const std::vector<std::string> expected = {"->->clTwCodecHandler::LoadEncoder\n",
            "Loading Encoder '" + program + "encoder/mp3 (Lame).so'\n", "<-<-clTwCodecHandler::LoadEncoder\n"};
        EXPECT_EQ(expected, trace.lines);
    }
}
