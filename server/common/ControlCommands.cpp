#include "server/common/ControlCommands.h"

#include "foundation/core/KTException.h"
#include "foundation/core/XByteOrder.h"
#include "foundation/net/KTPipe.h"
#include "foundation/threads/KTStream.h"
#include "foundation/threads/KTThread.h"
#include "foundation/threads/StartupObjects.h"

#include <exception>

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
