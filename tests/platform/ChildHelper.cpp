// A small program the process tests start as a child.
//   ChildHelper args <file>          writes its arguments, one a line, to file
//   ChildHelper fds <file>           writes the numbers of its open descriptors to file
//   ChildHelper exit <code>          exits with code
//   ChildHelper sleep <ms>           sleeps, then exits 0
//   ChildHelper ignore-term <ms>     ignores SIGTERM and SIGINT, then sleeps
//   ChildHelper pid <ms>             writes its pid and a line feed to standard output, then sleeps
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <dirent.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    std::string mode = argv[1];
    if (mode == "args") {
        std::ofstream out(argv[2]);
        for (int i = 0; i < argc; ++i)
            out << argv[i] << '\n';
        return 0;
    }
    if (mode == "fds") {
        std::ofstream out(argv[2]);
        DIR* dir = ::opendir("/proc/self/fd");
        if (!dir)
            return 3;
        int own = ::dirfd(dir);
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == own)
                continue;
            out << e->d_name << '\n';
        }
        ::closedir(dir);
        return 0;
    }
    if (mode == "exit")
        return std::atoi(argv[2]);
    if (mode == "pid") {
        const std::string line = std::to_string(::getpid()) + "\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return 3;
    }
    if (mode == "ignore-term") {
        std::signal(SIGTERM, SIG_IGN);
        std::signal(SIGINT, SIG_IGN);
    }
    ::usleep(static_cast<useconds_t>(std::atoi(argv[2])) * 1000);
    return 0;
}
