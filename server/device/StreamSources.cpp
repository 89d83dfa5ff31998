/*
 * Chooses a decoder plug-in for a file, station or sound-card input, opens it and then hands out
 * its PCM block by block. OpenStreamSource looks a decoder up by name first and asks an address
 * for its content type only when that fails; it then configures and opens the instance and fills
 * the DecoderSource with format, properties and tags. DecodeNextBlock needs that format, so it
 * comes after a successful open. Once the decoder has ended, silence takes its place until
 * Reposition clears the state.
 */
#include "server/device/StreamSources.h"

#include "foundation/files/XPath.h"
#include "foundation/net/XUrlFile.h"

#include <algorithm>
#include <cstring>

namespace {

// A station's answer head arrives within this time, as any text fetch.
constexpr int32_t kContentTypeProbeTimeoutMs = 30000;

bool ExtensionIs(const XStr& path, const char16_t* extension)
{
    return EqualsNoCase(GetExtension(path).GetText(), extension);
}

} // namespace

DecoderSource::~DecoderSource()
{
    decoder.DestroyInstance();
}

XStr StationLookupName(const XStr& url, const XStr& audioFormat)
{
    XStr last;
    const int slash = [&] {
        for (int i = url.GetLength() - 1; i >= 0; --i)
            if (url.GetText()[i] == u'/')
                return i;
        return -1;
    }();
    if (slash >= 0)
        last = XStr(std::u16string_view(url.GetText() + slash + 1));
    const XStr urlExtension = GetExtension(XStr(u"x:\\") + last.GetText());
    XStr type;
    if (EqualsNoCase(urlExtension.GetText(), u".asx")) {
        type = u".asx";
    } else {
        type = audioFormat;
        if (type.GetLength() < 2)
            type = urlExtension;
        if (type.GetLength() < 2)
            type = u".wma";
    }
    return XStr(u"x:\\abc") + type.GetText();
}

XStr ContentTypeForDecoder(const XStr& header)
{
    XStr type = header;
    type.TrimRight();
    type.TrimLeft();
    const int semicolon = type.FindChar(u';');
    // Positions count from 1 here, and 0 means not found: in "audio/mpeg;x=1" the semicolon is at
    // 11, so ten characters are kept.
    if (semicolon > 0)
        type = type.Mid(1, semicolon - 1);
    return type;
}

bool FindStreamingDecoderByContentType(DecoderSource& source, const XStr& url, AddressChoice choice,
                                       const XStr& programFolder, const DebugLogContext* log, XStr& failure)
{
    XStr type;
    {
        XUrlFile file;
        file.SetUserAgent(u"Tundo UPnP");
        // The station's stream itself: its head is read, its body never.
        file.SetBodyTime(XUrlFile::BodyTime::EachWait);
        file.Connection().SetTimeout(kContentTypeProbeTimeoutMs);
        const bool opened = choice == AddressChoice::UserListed ? file.OpenUrl(url) : file.OpenPickedUrl(url);
        // A failed open or an answer that is not HTTP leaves type empty, so both end in the "no
        // content type" failure below.
        if (opened && file.IsHttp())
            type = file.GetContentType();
    }
    type = ContentTypeForDecoder(type);
    if (type.IsEmpty()) {
        failure = u"the station gave no content type";
        return false;
    }
    if (!FindDecoderForFile(type, source.decoder, log, true, programFolder)) {
        failure = XStr::Formatted(u"no decoder plug-in takes the station's content type '%s'", type);
        return false;
    }
    return true;
}

bool OpenStreamSource(DecoderSource& source, const XStr& path, SourceKind kind, OutputMode mode,
                      const XStr& shownText, const XStr& audioFormat, AddressChoice choice,
                      const XStr& programFolder, const DebugLogContext* log, XStr& failure)
{
    if (path.IsEmpty()) {
        failure = u"the source has no path";
        return false;
    }
    source.ended = false;
    source.silenceSent = 0;
    const XStr lookup = kind == SourceKind::Radio ? StationLookupName(path, audioFormat) : path;
    if (!FindDecoderForFile(lookup, source.decoder, log, false, programFolder)) {
        const XStr byType = XStr::Formatted(u"no decoder plug-in takes '%s'", GetExtension(lookup));
        // Without "://" there is no server to ask, so the failed lookup by extension is final.
        if (path.Find(u"://") == 0) {
            failure = byType;
            return false;
        }
        XStr byContentType;
        if (!FindStreamingDecoderByContentType(source, path, choice, programFolder, log, byContentType)) {
            failure = byType + u", and " + byContentType.GetText();
            return false;
        }
    }
    if (!source.decoder.instance || !source.decoder.Open || !source.decoder.Set) {
        failure = XStr::Formatted(u"the decoder plug-in '%s' gave no instance", source.decoder.dllPath);
        return false;
    }
    if (kind == SourceKind::Capture) {
        CodecProperty card{};
        card.text1 = shownText.GetText();
        (void)source.decoder.Set(source.decoder.instance, kPropertyUseCard, &card);
    }
    CodecProperty none{};
    // Set before Open, as is the sound card above. DoP hides DSD bits in PCM samples, which gain
    // or rate conversion would destroy, so the modes that may convert turn it off for these
    // extensions.
    if (mode == OutputMode::WaveDoP)
        (void)source.decoder.Set(source.decoder.instance, kPropertyForceDop, &none);
    else if (ExtensionIs(path, u".dsf") || ExtensionIs(path, u".dff") || ExtensionIs(path, u".wv"))
        (void)source.decoder.Set(source.decoder.instance, kPropertyForceNoneDop, &none);

    // request.path is a bare pointer, so it must point into the source's own copy, which lives as
    // long as the request does.
    source.path = path;
    source.request = DecoderOpenRequest{};
    source.request.path = source.path.GetText();
    source.request.flags = kDecoderOpenForDecoding;
    if (choice == AddressChoice::UserListed)
        source.request.flags |= kDecoderOpenUserAddress;
    if (!source.decoder.Open(source.decoder.instance, &source.request)) {
        failure = XStr::Formatted(u"the decoder plug-in '%s' could not open it", source.decoder.dllPath);
        return false;
    }
    source.format.Set(reinterpret_cast<const WAVEFORMATEX*>(&source.request.audio), sizeof(WAVEFORMATEXTENSIBLE));
    if (source.request.properties && source.request.propertiesLength)
        ParseTagList(source.properties, source.request.properties, source.request.propertiesLength);
    if (source.request.tags && source.request.tagsLength)
        ParseTagList(source.tags, source.request.tags, source.request.tagsLength);
    return true;
}

void DecoderSource::DecodeNextBlock(DecodedBlock& block, bool& streamEnded, bool silenceWanted, bool limitSilence)
{
    if (!ended && !silenceWanted) {
        if (!decoder.instance || !decoder.DecodeBlock || !decoder.DecodeBlock(decoder.instance, &block)) {
            ended = true;
            block = DecodedBlock{};
        } else {
            // The final block still carries audio and goes out unmarked; the silence that follows
            // decides where the stream ends.
            if (block.last) {
                ended = true;
                block.last = 0;
            }
            return;
        }
    }
    const int64_t align = std::max<int64_t>(1, format->nBlockAlign);
    const int64_t rate = format->nAvgBytesPerSec;
    // Built once and reused. For 44100 Hz 16-bit stereo (176400 bytes per second, align 4) this
    // gives 88200 bytes; the lower bound of one frame keeps the block from being empty.
    if (silence.empty())
        silence.assign(static_cast<size_t>(std::max<int64_t>(align, align * ((rate * 500 / 1000) / align))), 0);
    if (ended) {
        silenceSent += static_cast<int64_t>(silence.size());
        // At 88200 bytes a block the limit is 1764000 bytes: twenty blocks only reach it, and the
        // twenty-first ends the stream. Lead-in silence sent while the decoder still runs is not
        // counted.
        if (limitSilence && silenceSent > align * ((rate * 10000 / 1000) / align)) {
            streamEnded = true;
            block.last = 1;
        }
    }
    // The block borrows this buffer rather than owning it, so it is valid only while the source
    // lives.
    block.data = silence.data();
    block.length = static_cast<uint32_t>(silence.size());
    SetBlockFormat(format, block);
}

void DecoderSource::Reposition(int64_t sample)
{
    // Without this reset, a seek back after the end of a file would go on yielding silence instead
    // of decoding again.
    ended = false;
    silenceSent = 0;
    if (decoder.instance && decoder.SetPosition)
        (void)decoder.SetPosition(decoder.instance, sample);
}
