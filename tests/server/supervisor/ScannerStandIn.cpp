// Takes the place of the scanner program in the supervisor's tests. It writes
// its arguments, one a line, to "$TUNDO_TEST_STANDIN_LOG/scanner-<pid>" (in
// the role of a server child, "--iswatched", followed by the line
// "TundoName=" and the name its instance's settings give), then ends when its
// mutex is released, as the scanner does; with
// TUNDO_TEST_STANDIN_IGNORE_RELEASE set it ignores the release and runs until
// it is killed.
#include "foundation/core/XCommandLine.h"
#include "server/common/DataFolder.h"
#include "server/common/ParentMutex.h"
#include "server/common/SettingsStore.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

int main(int argc, char** argv)
{
    if (const char* dir = std::getenv("TUNDO_TEST_STANDIN_LOG")) {
        std::ofstream out(std::string(dir) + "/scanner-" + std::to_string(::getpid()));
        for (int i = 0; i < argc; ++i)
            out << argv[i] << '\n';
        for (int i = 1; i + 1 < argc; ++i) {
            if (std::string(argv[i]) == "--iswatched") {
                SetTonewrightAppDataFolder(GetAppDataRoot());
                const SettingsMap settings = LoadSettingsFile(GetSettingsFilePathOf(std::atoi(argv[i + 1])));
                out << "TundoName=" << settings.Get(u"TundoName").ToUtf8() << '\n';
            }
        }
    }
    if (std::getenv("TUNDO_TEST_STANDIN_IGNORE_RELEASE")) {
        for (;;)
            ::pause();
    }
    XCommandLine options(argc, argv);
    WaitForParentMutex(options);
    return 0;
}
