#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

namespace KT {
class streamIn;
}

// The command messages every process sends to the supervisor over the
// control channel: 8 bytes, two little-endian signed 32-bit words, the first
// holding the command letter, the second the instance number (negative: all
// instances; for "z": the web-configuration child).

struct ControlMessage {
    char letter = 0;
    int32_t instance = 0;
};

// The supervisor's answer to a message: one byte that it sends back once it
// has carried the command out as far as it goes now. A restart is kept, to be
// carried out later, while the stopped processes left behind (held by a share
// that does not answer) are at their cap. Senders that do not ask for the
// answer never read it; one that leaves its answers unread is cut off once
// they fill its connection.
enum class ControlAnswer : char {
    none = 0,    // no answer came (a supervisor that is stopping, or none)
    taken = '+', // carried out: the child replaced, the scan started
    waits = 'w', // kept until fewer stopped processes are left behind
};

// What the status file and the site say while a restart waits.
inline constexpr const char16_t* kRestartWaitsText =
    u"Restart waits for stopped processes held by a share that does not answer";

std::array<uint8_t, 8> EncodeControlMessage(char letter, int32_t instance);
// Byte 0 is the letter and bytes 4 to 7 the instance; bytes 1 to 3 are ignored.
ControlMessage DecodeControlMessage(const uint8_t* bytes);

// Reads whole messages from in until the client's data ends, carrying each out
// with run in the order received; a trailing part shorter than 8 bytes is
// dropped. Errors of the stream (a silent client's time limit) end the reading.
void ReadControlMessages(KT::streamIn& in, const std::function<void(const ControlMessage&)>& run);

// Queues the sending of one message on the process-wide task pool and returns
// at once; the caller never learns whether it arrived. The pool has one
// worker, so one process's messages arrive in the order posted.
void PostControlMessage(char letter, int32_t instance);

// Posts one message as PostControlMessage does (behind the process's other
// messages) and waits up to limit for the supervisor's answer; none when none
// came in that time.
ControlAnswer PostControlMessageForAnswer(char letter, int32_t instance, std::chrono::milliseconds limit);

// The pool task behind PostControlMessage: up to 100 attempts 50 ms apart to
// reach the supervisor, then the message is dropped. The waits end early with
// KT::user_abort when the pool is shut down.
void SendControlPipeMessage(const std::array<uint8_t, 8>& message);
