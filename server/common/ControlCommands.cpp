#include "server/common/ControlCommands.h"

#include "foundation/core/KTException.h"
#include "foundation/net/KTPipe.h"
#include "foundation/threads/KTStream.h"
#include "foundation/threads/KTThread.h"
#include "foundation/threads/StartupObjects.h"

#include <exception>

std::array<uint8_t, 8> EncodeControlMessage(char letter, int32_t instance)
{
    // The letter's code is stored sign-extended in the first word.
    const auto first = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(letter)));
    const auto second = static_cast<uint32_t>(instance);
    std::array<uint8_t, 8> bytes{};
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(first >> (8 * i));
        bytes[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(second >> (8 * i));
    }
    return bytes;
}

ControlMessage DecodeControlMessage(const uint8_t* bytes)
{
    ControlMessage m;
    m.letter = static_cast<char>(bytes[0]);
    uint32_t instance = 0;
    for (int i = 0; i < 4; ++i)
        instance |= static_cast<uint32_t>(bytes[4 + i]) << (8 * i);
    m.instance = static_cast<int32_t>(instance);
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

void SendControlPipeMessage(const std::array<uint8_t, 8>& message)
{
    const std::string path = KT::controlPipePath();
    for (int attempt = 0; attempt < 100; ++attempt) {
        KT::winPipeClient client;
        if (client.open(path)) {
            client.write(message.data(), message.size());
            return;
        }
        // Nothing to wait for but the pool's aborter, which ends the task
        // with KT::user_abort when the pool shuts down.
        KT::waitAny({}, 0.05);
    }
}

void PostControlMessage(char letter, int32_t instance)
{
    auto message = EncodeControlMessage(letter, instance);
    (void)GlobalThreadPool().post([message] { SendControlPipeMessage(message); });
}
