#pragma once

#include "platform/ChildProcess.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Starts programs on a thread of its own, so that every program begins at the
// priority and I/O class that thread had when the starter was made, whatever
// the thread that asks runs at. A program inherits the nice value and I/O
// class of the thread that starts it, and a thread of an unprivileged process
// cannot take a lowered priority back: the scanner's low-priority threads
// hand their tag-reader programs' starts to this thread.
//
// Make the starter on a thread that still runs at the priority the programs
// are to have. The programs that ask the kernel to end them with their parent
// (platform::KillWhenParentEnds) end with the starter's thread, so the
// starter must outlive every program it started.
class ProgramStarter {
public:
    ProgramStarter();
    // Ends the thread; no start may be in progress.
    ~ProgramStarter();
    ProgramStarter(const ProgramStarter&) = delete;
    ProgramStarter& operator=(const ProgramStarter&) = delete;

    // platform::ChildProcess::Spawn on the starter's thread; waits for it.
    // When the thread could not be made, the calling thread starts the
    // program itself.
    [[nodiscard]] bool Spawn(const std::vector<std::string>& argv, platform::ChildProcess& out);

private:
    struct Request {
        const std::vector<std::string>* argv = nullptr;
        platform::ChildProcess* out = nullptr;
        bool ok = false;
        int error = 0;
        bool done = false;
    };

    void Body();

    std::mutex lock_;
    std::condition_variable wake_;     // a request came, or the end
    std::condition_variable answered_; // a request is done
    std::deque<Request*> requests_;
    bool stopping_ = false;
    bool running_ = false;
    std::thread thread_;
};
