#pragma once

#include "plugins/common/DecoderInstance.h"

#include <memory>
#include <string>
#include <vector>

// The capture plug-in on ALSA: a sound-card input as an endless source of
// 16-bit stereo PCM. It lists the capture devices the system's ALSA
// configuration names ("WASAPI-INPUTS"), takes the one to open from
// "WASAPI-UseCard" (or else from the pseudo-path "<drive>\<input>.WASAPI"),
// and stays out of the file-type lists ("Unlisted").
class CaptureDecoder : public DecoderInstance {
public:
    explicit CaptureDecoder(const DebugLogContext* log);
    ~CaptureDecoder() override;

protected:
    std::span<const DecodesEntry> Decodes() const override;
    bool GetOther(std::u16string_view name, CodecProperty& property) override;
    bool SetOther(std::u16string_view name, const CodecProperty& property) override;
    bool OpenSource(const XStr& path, int32_t flags, OpenedSource& source) override;
    bool NextBlock(const uint8_t*& data, uint32_t& length) override;
    void Seek(int64_t sample) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The names of the capture devices ALSA's configuration offers ("null"
// left out), in its order.
std::vector<std::string> ListCaptureDevices();
