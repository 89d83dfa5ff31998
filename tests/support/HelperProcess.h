#pragma once

// Test support: a helper program run as a real child process with
// posix_spawn, its standard output on a pipe, killed and reaped at the end.

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

class HelperProcess {
public:
    // Which of the child's outputs ReadLine reads.
    enum class Output { Standard, StandardAndError };

    // Starts program with args (argv[0] is the program); no shell.
    HelperProcess(const std::string& program, const std::vector<std::string>& args, Output output = Output::Standard);
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t Pid() const { return pid_; }
    bool Started() const { return pid_ > 0; }
    // Reads one line of the child's output (without the line end); empty when
    // the time runs out or the output ends.
    std::string ReadLine(std::chrono::milliseconds limit);
    // Kills the child with SIGKILL (once) and reaps it.
    void Kill();
    // Waits for the child to end by itself; its exit code, or -1 when it did
    // not end within limit (or ended by a signal).
    int WaitExit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string buffered_;
};

} // namespace testsupport
