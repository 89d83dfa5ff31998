#pragma once

#include "foundation/audio/CodecAbi.h"
#include "foundation/audio/CodecWrappers.h"
#include "foundation/audio/WaveFormat.h"
#include "foundation/core/XStr.h"
#include "foundation/formats/XTagList.h"
#include "server/device/StreamConversion.h"

#include <cstdint>
#include <vector>

// How a station address is dialled: a station the user listed himself as
// written; any address that outside text picked (a directory's answer, a
// station text, a playlist entry) never reaches this machine or a special
// address.
enum class AddressChoice { Picked, UserListed };

// The decoder of one transcoded stream: its plug-in and instance, what Open
// reported, and the silence that fills a live stream's start and a short
// file's end. Owned by the stream's producer thread.
class DecoderSource {
public:
    DecoderSource() = default;
    ~DecoderSource();
    DecoderSource(const DecoderSource&) = delete;
    DecoderSource& operator=(const DecoderSource&) = delete;

    WaveFormat format;      // the decoder's output format
    XTagList properties;    // holds "Sample Count"
    XTagList tags;          // the ReplayGain tags
    DecoderOpenRequest request{};
    clTwDecoder decoder;
    std::vector<uint8_t> silence; // half a second of format, whole frames
    int64_t silenceSent = 0;      // silence bytes handed out since the decoder ended
    bool ended = false;           // the decoder has no more data
    XStr path;                    // what request.path points to

    // Fills a zeroed block with the next decoded block, or with half a second
    // of silence when silenceWanted or once the decoder has ended. For a live
    // source (limitSilence) the stream ends (streamEnded set, the block marked
    // last) once ten seconds of silence followed the decoder's end; a file is
    // filled up for as long as its stream asks.
    void DecodeNextBlock(DecodedBlock& block, bool& streamEnded, bool silenceWanted, bool limitSilence);
    // Restarts decoding at sample (of the decoder's own rate).
    void Reposition(int64_t sample);
};

// Chooses, configures and opens the decoder of a source: by the file's
// extension, a station's type (its audio format hint or its address's
// extension) or, failing that, the station's HTTP content type. The decoder
// instances made on the way write their debug lines through log (null: none).
// False when no decoder takes the source or Open fails; failure then says
// which, for the debug log.
[[nodiscard]] bool OpenStreamSource(DecoderSource& source, const XStr& path, SourceKind kind, OutputMode mode,
                                    const XStr& shownText, const XStr& audioFormat, AddressChoice choice,
                                    const XStr& programFolder, const DebugLogContext* log, XStr& failure);

// The lookup name of a station for the decoder choice: "x:\abc" followed by
// ".asx" when the address's last element ends so, else the audio format hint
// when it has two or more characters, else the address's extension, else
// ".wma".
XStr StationLookupName(const XStr& url, const XStr& audioFormat);

// Asks the station for its content type (one GET) and chooses the streaming
// decoder of that type, its instances writing through log (null: none).
// False when the station gives none or no decoder takes it; failure then
// says which.
[[nodiscard]] bool FindStreamingDecoderByContentType(DecoderSource& source, const XStr& url, AddressChoice choice,
                                                     const XStr& programFolder, const DebugLogContext* log,
                                                     XStr& failure);

// The content type of a Content-Type header value as the decoder choice reads
// it: blanks trimmed, parameters after ";" dropped.
XStr ContentTypeForDecoder(const XStr& header);
