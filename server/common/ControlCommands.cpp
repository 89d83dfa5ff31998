#include "server/common/ControlCommands.h"

#include "foundation/core/KTException.h"
#include "foundation/core/XByteOrder.h"
#include "foundation/net/KTPipe.h"
#include "foundation/threads/KTStream.h"
#include "foundation/threads/KTThread.h"
#include "foundation/threads/StartupObjects.h"

#include <exception>
#include <future>
#include <memory>

std::array<uint8_t, 8> EncodeControlMessage(char letter, int32_t instance)
{
    // The letter's code is stored sign-extended in the first word.
    std::array<uint8_t, 8> bytes{};
    WriteInt32LE(bytes.data(), static_cast<signed char>(letter));
    WriteInt32LE(bytes.data() + 4, instance);
    return bytes;
}

ControlMessage DecodeControlMessage(const uint8_t* bytes)
{
    ControlMessage m;
    m.letter = static_cast<char>(bytes[0]);
    m.instance = ReadInt32LE(bytes + 4);
    return m;
}

void ReadControlMessages(KT::streamIn& in, const std::function<void(const ControlMessage&)>& run)
{
    for (;;) {
        uint8_t bytes[8];
        std::size_t got = 0;
        try {
            got = in.read(bytes, sizeof bytes);
        } catch (const KT::user_abort&) {
            throw;
        } catch (const std::exception&) {
            return; // a client that stays silent or breaks off is dropped
        }
        if (got < sizeof bytes)
            return;
        run(DecodeControlMessage(bytes));
    }
}

namespace {

// Up to 100 attempts 50 ms apart to reach the supervisor and write message;
// false when none succeeded.
bool ConnectAndSend(KT::winPipeClient& client, const std::array<uint8_t, 8>& message)
{
    const std::string path = KT::controlPipePath();
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (client.open(path)) {
            client.write(message.data(), message.size());
            return true;
        }
        // Nothing to wait for but the pool's aborter, which ends the task
        // with KT::user_abort when the pool shuts down.
        KT::waitAny({}, 0.05);
    }
    return false;
}

ControlAnswer SendForAnswer(const std::array<uint8_t, 8>& message, double seconds)
{
    KT::winPipeClient client(seconds);
    try {
        if (!ConnectAndSend(client, message))
            return ControlAnswer::none;
        // A server that reads up to the end of what was sent sees it now.
        client.finishWriting();
        char answer = 0;
        if (client.read(&answer, 1) != 1)
            return ControlAnswer::none;
        if (answer == static_cast<char>(ControlAnswer::taken) || answer == static_cast<char>(ControlAnswer::waits))
            return static_cast<ControlAnswer>(answer);
    } catch (const KT::user_abort&) {
        throw;
    } catch (const std::exception&) {
        // A supervisor that went away or stayed silent: no answer.
    }
    return ControlAnswer::none;
}

} // namespace

void SendControlPipeMessage(const std::array<uint8_t, 8>& message)
{
    KT::winPipeClient client;
    (void)ConnectAndSend(client, message);
}

void PostControlMessage(char letter, int32_t instance)
{
    auto message = EncodeControlMessage(letter, instance);
    (void)GlobalThreadPool().post([message] { SendControlPipeMessage(message); });
}

ControlAnswer PostControlMessageForAnswer(char letter, int32_t instance, std::chrono::milliseconds limit)
{
    const auto message = EncodeControlMessage(letter, instance);
    const double seconds = std::chrono::duration<double>(limit).count();
    // Shared with the task, which may outlive this wait; a task dropped at the
    // pool's shut-down breaks the promise, which reads as no answer.
    auto answer = std::make_shared<std::promise<ControlAnswer>>();
    std::future<ControlAnswer> heard = answer->get_future();
    if (!GlobalThreadPool().post([message, answer, seconds] { answer->set_value(SendForAnswer(message, seconds)); }))
        return ControlAnswer::none;
    if (heard.wait_for(limit) != std::future_status::ready)
        return ControlAnswer::none;
    try {
        return heard.get();
    } catch (const std::future_error&) {
        return ControlAnswer::none;
    }
}
