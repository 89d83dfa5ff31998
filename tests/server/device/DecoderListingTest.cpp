// The decoder extensions as the server child and the scanner list them: from
// a short-lived child of the real program, equal to the list the plug-ins
// give when loaded here, without a plug-in loaded in the asking process; and
// every way the child can fail leaves the list untouched.
#include "foundation/audio/DecoderListing.h"

#include "foundation/audio/CodecWrappers.h"
#include "foundation/core/XStr.h"
#include "foundation/files/XPath.h"
#include "platform/PluginModule.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

std::vector<std::string> Lines(const XStrList& list)
{
    std::vector<std::string> lines;
    for (int64_t i = 0; i < list.GetCount(); ++i)
        lines.push_back(list.At(i).ToUtf8());
    return lines;
}

class DecoderListingTest : public testsupport::TempFolderTest {
protected:
    // A stand-in program: a shell script with the given body.
    std::string Script(const std::string& name, const std::string& body)
    {
        const std::string path = temp.Path(name);
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
};

// Runs the real program, which the race-checking build does not make.
using DecoderListingEndToEnd = DecoderListingTest;

TEST_F(DecoderListingEndToEnd, TheProgramsChildListsWhatThePluginsGiveWithoutLoadingThemHere)
{
    const std::string bin = testsupport::BuiltProgramFolder();
    XStrList loadedHere;
    XStr folder(bin.c_str(), true);
    AddTrailingBackslash(folder);
    LoadDecoderDLLs(&loadedHere, folder);
    ASSERT_GT(loadedHere.GetCount(), 0) << "the build has decoder plug-ins";

    // The server program and the scanner program each list for themselves.
    for (const char* program : {"Tundo-UPnP", "Ferndex"}) {
        const uint64_t loadsBefore = platform::PluginLoadCount();
        XStrList fromChild;
        ASSERT_TRUE(ReadDecoderExtensionsFromChild(bin + "/" + program, fromChild)) << program;
        EXPECT_EQ(platform::PluginLoadCount(), loadsBefore) << program << ": no plug-in loaded in the asking process";
        EXPECT_EQ(Lines(fromChild), Lines(loadedHere)) << program;
    }
}

TEST_F(DecoderListingTest, AChildThatFailsLeavesTheListAsItWas)
{
    struct Case {
        const char* what;
        std::string program;
        int timeoutMs;
    };
    const std::vector<Case> cases = {
        {"no such program", temp.Path("missing"), 60000},
        {"ends with an error", Script("fails", "printf 'flac\\n'; exit 3"), 60000},
        {"killed by a signal", Script("killed", "printf 'flac\\n'; kill -KILL $$"), 60000},
        {"list cut short", Script("cut", "printf 'flac\\nmp'"), 60000},
        {"more than a list can be", Script("endless", "yes flac"), 60000},
        {"does not end", Script("hangs", "printf 'flac\\n'; exec sleep 600"), 300},
    };
    for (const Case& c : cases) {
        XStrList list;
        list.Add(u"kept");
        EXPECT_FALSE(ReadDecoderExtensionsFromChild(c.program, list, c.timeoutMs)) << c.what;
        EXPECT_EQ(Lines(list), std::vector<std::string>{"kept"}) << c.what;
    }
}

TEST_F(DecoderListingTest, EachLineIsOneExtension)
{
    XStrList list;
    list.Add(u"stale");
    ASSERT_TRUE(ReadDecoderExtensionsFromChild(Script("lists", "printf 'flac\\n\\nm4a\\nwv\\n'"), list));
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"flac", "m4a", "wv"}));
}

} // namespace
