// Takes the place of the scanner program in the supervisor's tests. It writes
// its arguments, one a line, to "$TUNDO_TEST_STANDIN_LOG/scanner-<pid>", then
// ends when its mutex is released, as the scanner does; with
// TUNDO_TEST_STANDIN_IGNORE_RELEASE set it ignores the release and runs until
// it is killed.
#include "foundation/core/XCommandLine.h"
#include "server/common/ParentMutex.h"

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
    }
    if (std::getenv("TUNDO_TEST_STANDIN_IGNORE_RELEASE")) {
        for (;;)
            ::pause();
    }
    XCommandLine options(argc, argv);
    WaitForParentMutex(options);
    return 0;
}
