/*
 * Records live 16-bit stereo sound from an ALSA device and hands it out block by block. GetOther
 * can list the device names and SetOther can choose one; OpenSource then opens the chosen device,
 * or else the one named in the path, and settles the format that NextBlock's bytes follow. The
 * State object holds the device handle, the choice and the buffers, so the pointers given out by
 * GetOther and NextBlock refer to its memory.
 */
#include "plugins/capture/CaptureDecoder.h"

#include <alsa/asoundlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DecodesEntry kDecodes[] = {
    {u".WASAPI", u"Sound card input"},
};

constexpr unsigned kChannels = 2;
constexpr unsigned kPreferredRate = 44100;
constexpr snd_pcm_uframes_t kBlockFrames = 4096;

XStr Utf8(const std::string& text)
{
    return XStr(text.c_str(), true);
}

// The input name of a pseudo-path "c:\<input>.WASAPI".
std::string InputOfPath(const XStr& path)
{
    // Only the last dot and what follows it are cut, so "c:\hw:0,0.WASAPI" gives "hw:0,0" and a
    // name with dots of its own keeps them.
    std::u16string_view text = path.View();
    const size_t slash = text.find_last_of(u"\\/");
    if (slash != std::u16string_view::npos)
        text = text.substr(slash + 1);
    const size_t dot = text.rfind(u'.');
    if (dot != std::u16string_view::npos)
        text = text.substr(0, dot);
    return XStr(text).ToUtf8();
}

} // namespace

std::vector<std::string> ListCaptureDevices()
{
    std::vector<std::string> names;
    // The configuration is read again when its files (or ALSA_CONFIG_PATH) changed.
    snd_config_update();
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints)
        return names;
    for (void** hint = hints; *hint; ++hint) {
        char* name = snd_device_name_get_hint(*hint, "NAME");
        char* direction = snd_device_name_get_hint(*hint, "IOID");
        // ALSA leaves IOID out for a device that works in both directions, so a null direction
        // counts as an input too.
        if (name && std::strcmp(name, "null") != 0 && (!direction || std::strcmp(direction, "Input") == 0))
            names.emplace_back(name);
        // The hint texts are allocated for the caller, one pair in each round; free accepts the
        // null ones.
        free(name);
        free(direction);
    }
    snd_device_name_free_hint(hints);
    return names;
}

struct CaptureDecoder::State {
    ~State() { Close(); }
    void Close()
    {
        if (pcm)
            snd_pcm_close(pcm);
        // Clearing the handle makes a second Close harmless, as when a failed OpenSource is
        // followed by the destructor.
        pcm = nullptr;
    }

    snd_pcm_t* pcm = nullptr;
    std::string chosenInput;
    std::u16string inputs; // the answer of "WASAPI-INPUTS"
    std::vector<int16_t> samples;
};

CaptureDecoder::CaptureDecoder(const DebugLogContext* log) : DecoderInstance(log), state_(std::make_unique<State>()) {}

CaptureDecoder::~CaptureDecoder() = default;

std::span<const DecodesEntry> CaptureDecoder::Decodes() const
{
    return kDecodes;
}

bool CaptureDecoder::GetOther(std::u16string_view name, CodecProperty& property)
{
    // The true result is itself the answer here; property is left untouched.
    if (name == kPropertyUnlisted)
        return true;
    if (name != kPropertyCaptureInputs)
        return false;
    XStr joined;
    for (const std::string& device : ListCaptureDevices()) {
        if (!joined.IsEmpty())
            joined.AppendChar(u'\r');
        joined += Utf8(device);
    }
    // The property carries a bare pointer, so the text is kept in the state. It stays valid until
    // the next query for the inputs or the end of the decoder.
    state_->inputs = std::u16string(joined.View());
    property.text1 = state_->inputs.c_str();
    return true;
}

bool CaptureDecoder::SetOther(std::u16string_view name, const CodecProperty& property)
{
    if (name != kPropertyUseCard || !property.text1)
        return false;
    // The choice holds for all later opens and outranks the path. An empty text withdraws it.
    state_->chosenInput = XStr(property.text1).ToUtf8();
    return true;
}

bool CaptureDecoder::OpenSource(const XStr& path, int32_t flags, OpenedSource& source)
{
    State& s = *state_;
    // Opening again on the same decoder must first let go of the device held so far, or its handle
    // would be lost.
    s.Close();
    const std::string input = s.chosenInput.empty() ? InputOfPath(path) : s.chosenInput;
    if (input.empty())
        return false;
    source.tagsRead = true; // an input has no tags
    snd_config_update();
    if (snd_pcm_open(&s.pcm, input.c_str(), SND_PCM_STREAM_CAPTURE, 0) < 0) {
        s.pcm = nullptr;
        Trace(XStr::Formatted(u"Capture input not opened: %s", Utf8(input)));
        return false;
    }
    snd_pcm_hw_params_t* parameters = nullptr;
    // The parameters live on this function's stack and need no freeing.
    snd_pcm_hw_params_alloca(&parameters);
    unsigned rate = kPreferredRate;
    // The order matters: the first call fills in everything the device can do, each setter narrows
    // that, and snd_pcm_hw_params puts the result into force. The rate is only a wish: a device
    // that runs at 48000 alone changes rate from 44100 to 48000, and the format below reports that
    // value.
    if (snd_pcm_hw_params_any(s.pcm, parameters) < 0 ||
        snd_pcm_hw_params_set_access(s.pcm, parameters, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(s.pcm, parameters, SND_PCM_FORMAT_S16_LE) < 0 ||
        snd_pcm_hw_params_set_channels(s.pcm, parameters, kChannels) < 0 ||
        snd_pcm_hw_params_set_rate_near(s.pcm, parameters, &rate, nullptr) < 0 ||
        snd_pcm_hw_params(s.pcm, parameters) < 0 || snd_pcm_prepare(s.pcm) < 0) {
        s.Close();
        return false;
    }
    source.format = PcmFormat(kChannels, rate, 16, false);
    source.bitrate = rate * kChannels * 16;
    (void)flags;
    return true;
}

bool CaptureDecoder::NextBlock(const uint8_t*& data, uint32_t& length)
{
    State& s = *state_;
    if (!s.pcm)
        return false;
    // Room for 4096 frames of two samples, 8192 in all. The next call overwrites the block, so the
    // caller must be done with it by then.
    s.samples.resize(kBlockFrames * kChannels);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const snd_pcm_sframes_t got = snd_pcm_readi(s.pcm, s.samples.data(), kBlockFrames);
        if (got > 0) {
            data = reinterpret_cast<const uint8_t*>(s.samples.data());
            // ALSA counts frames, the caller bytes: 1024 frames are 1024 * 2 channels * 2 bytes =
            // 4096. A block may be shorter than the buffer.
            length = static_cast<uint32_t>(got) * kChannels * 2;
            return true;
        }
        // An overrun (the reader fell behind) or a suspend: start again.
        if (got == 0 || snd_pcm_recover(s.pcm, static_cast<int>(got), 1) < 0)
            return false;
    }
    // Three reads failed although each recovery succeeded; giving up keeps a faulty device from
    // holding the caller in this loop.
    return false;
}

void CaptureDecoder::Seek(int64_t)
{
    // A live input cannot be repositioned.
}
