/*
 * Tests which files of a plugin folder are listed and which of them may be loaded. Each test
 * installs prebuilt test decoders under chosen names in a temporary folder, then spoils some by
 * links, permissions or contents and checks the listing, or the load result with its errno.
 * FirstExtension calls into a loaded module, so that a test can tell which decoder it really got.
 */
#include "platform/PluginModule.h"

#include "foundation/audio/CodecAbi.h"
#include "tests/support/CodecPluginFolder.h"
#include "tests/support/FilesTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

using testsupport::InstallPlugin;
using testsupport::TestCodecPluginFile;

namespace {

// The first "Decodes" entry of a loaded test decoder, as UTF-8.
std::string FirstExtension(const platform::SharedModule& module)
{
    auto create = reinterpret_cast<DecoderCreateFn>(module.Symbol("Create"));
    auto destroy = reinterpret_cast<DecoderDestroyFn>(module.Symbol("Destroy"));
    auto get = reinterpret_cast<DecoderGetFn>(module.Symbol("Get"));
    if (!create || !destroy || !get)
        return "(no entry points)";
    const uint64_t instance = create(nullptr);
    CodecProperty property{};
    std::string text;
    // Get returns nonzero on success. The text is copied before destroy because it may belong to
    // the instance, and the cast to char is right only for ASCII such as ".flac".
    if (get(instance, u"Decodes", &property) != 0)
        for (const char16_t* c = property.text1; c && *c; ++c)
            text.push_back(static_cast<char>(*c));
    destroy(instance);
    return text;
}

} // namespace

TEST(PluginModule, ListsRegularModuleFilesOnly)
{
    testsupport::TempFolder temp;
    const std::string folder = temp.Folder("decoder");
    // The suffix counts in either case, hence "B.SO", but it must end the name, which leaves out
    // "c.so.old". The folder and the link made below have a fitting name and are still no regular
    // files.
    InstallPlugin(TestCodecPluginFile("test_decoder_flac"), folder, "a.so");
    InstallPlugin(TestCodecPluginFile("test_decoder_mp3"), folder, "B.SO");
    InstallPlugin(TestCodecPluginFile("test_decoder_ogg"), folder, "c.so.old");
    temp.Folder("decoder/folder.so");
    ASSERT_EQ(0, symlink((folder + "/a.so").c_str(), (folder + "/link.so").c_str()));
    std::vector<std::string> names;

    ASSERT_TRUE(platform::ListPluginFiles(folder, names));

    // Listing order is not relied on; after sorting, capital B comes before small a.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"B.SO", "a.so"}), names);
}

TEST(PluginModule, RefusesWhatAnotherUserCouldHaveWritten)
{
    testsupport::TempFolder temp;
    const std::string folder = temp.Folder("decoder");
    InstallPlugin(TestCodecPluginFile("test_decoder_flac"), folder, "good.so");
    InstallPlugin(TestCodecPluginFile("test_decoder_flac"), folder, "shared.so");
    // The last digit, 7, lets every user write, while the contents stay those of a good module, so
    // only the mode can cause the refusal.
    chmod((folder + "/shared.so").c_str(), 0757);
    ASSERT_EQ(0, symlink((folder + "/good.so").c_str(), (folder + "/link.so").c_str()));
    filestest::WriteBytes(folder + "/text.so", "not a module");
    const std::string linkedFolder = temp.Path("linked");
    ASSERT_EQ(0, symlink(folder.c_str(), linkedFolder.c_str()));
    struct Case {
        const char* name;
        std::string folder;
        std::string file;
        int error; // 0: loads
    };
    // "../decoder/good.so" leads to the very file that loads in the first case, yet it is refused:
    // the file must be a plain name within the folder. A link is refused both as the file and as
    // the folder.
    const Case cases[] = {
        {.name = "good", .folder = folder, .file = "good.so", .error = 0},
        {.name = "others may write", .folder = folder, .file = "shared.so", .error = EPERM},
        {.name = "a link", .folder = folder, .file = "link.so", .error = ELOOP},
        {.name = "a folder that is a link", .folder = linkedFolder, .file = "good.so", .error = ELOOP},
        {.name = "no module", .folder = folder, .file = "text.so", .error = ENOEXEC},
        {.name = "up", .folder = folder, .file = "../decoder/good.so", .error = EINVAL},
        {.name = "parent", .folder = folder, .file = "..", .error = EINVAL},
        {.name = "missing", .folder = folder, .file = "missing.so", .error = ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SharedModule module;
        // Cleared so that an errno left by an earlier case cannot pass for this one's reason.
        errno = 0;

        const bool loaded = platform::LoadPluginModule(c.folder, c.file, module);

        EXPECT_EQ(c.error == 0, loaded);
        EXPECT_EQ(c.error == 0, module.IsLoaded());
        if (c.error != 0) {
            EXPECT_EQ(c.error, errno);
        }
    }
    // Group write permission on the folder alone is enough to refuse a file that loaded before.
    // This has to come after the table, whose cases share the folder.
    chmod(folder.c_str(), 0775);
    platform::SharedModule module;
    EXPECT_FALSE(platform::LoadPluginModule(folder, "good.so", module));
    EXPECT_EQ(EPERM, errno);
}

TEST(PluginModule, AModuleStillLoadedNeverStandsInForAnotherFile)
{
    // Both load through a descriptor path; the first stays loaded while the
    // second, opened on the same descriptor number, loads.
    testsupport::TempFolder temp;
    const std::string folder = temp.Folder("decoder");
    InstallPlugin(TestCodecPluginFile("test_decoder_flac"), folder, "flac.so");
    InstallPlugin(TestCodecPluginFile("test_decoder_mp3"), folder, "mp3.so");
    platform::SharedModule flac;
    platform::SharedModule mp3;
    platform::SharedModule flacAgain;

    ASSERT_TRUE(platform::LoadPluginModule(folder, "flac.so", flac));
    // The dynamic linker can match a module already loaded by its path. If both loads used the
    // same descriptor path, this one could return the flac decoder, which is why the modules are
    // asked for their extensions below.
    ASSERT_TRUE(platform::LoadPluginModule(folder, "mp3.so", mp3));
    ASSERT_TRUE(platform::LoadPluginModule(folder, "flac.so", flacAgain));

    EXPECT_EQ(".flac", FirstExtension(flac));
    EXPECT_EQ(".mp3", FirstExtension(mp3));
    // Loading the same file twice gives one module in memory, so the symbol has one address.
    EXPECT_EQ(flac.Symbol("Create"), flacAgain.Symbol("Create"));
    // flac stays loaded while mp3 is let go and loaded anew, so the reload could again be mistaken
    // for it.
    mp3.Reset();
    platform::SharedModule mp3Again;
    ASSERT_TRUE(platform::LoadPluginModule(folder, "mp3.so", mp3Again));
    EXPECT_EQ(".mp3", FirstExtension(mp3Again));
}
