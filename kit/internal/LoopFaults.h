#pragma once

// The exception boundary of the kit's own threads: the SSDP listener and
// announcer, the GENA event thread and the HTTP watch thread. Their bodies run
// bare (platform::StartThread), so an exception leaving one, a std::bad_alloc
// say, would end the process. Each such loop runs its rounds through Run: a
// round that throws is reported to the kit's error sink and the loop goes on
// with its next round. A fault that repeats round after round is reported
// once, at the first round it fails; after a round that ends normally the
// next failure is reported again.

namespace kit::internal {

class LoopFaults {
public:
    // whatFailed starts the report line ("<whatFailed>: <exception text>");
    // a literal, kept by pointer.
    explicit LoopFaults(const char* whatFailed) : whatFailed_(whatFailed) {}
    LoopFaults(const LoopFaults&) = delete;
    LoopFaults& operator=(const LoopFaults&) = delete;

    // Calls rounds(*this) until it returns, which it does once its thread is
    // asked to stop. When it throws, the exception is reported (see above)
    // and rounds is called again, to start its next round: what a round holds
    // (a lock, a buffer) was let go as the exception left it.
    template <typename Rounds>
    void Run(Rounds&& rounds) noexcept
    {
        for (;;) {
            try {
                rounds(*this);
                return;
            } catch (...) {
                RoundFailed();
            }
        }
    }

    // Said by the loop at the end of each round that did not throw.
    void RoundPassed() noexcept { failing_ = false; }

private:
    // From the catch block of a round: reports the exception being handled
    // unless the round before failed too.
    void RoundFailed() noexcept;

    const char* whatFailed_;
    bool failing_ = false;
};

} // namespace kit::internal
