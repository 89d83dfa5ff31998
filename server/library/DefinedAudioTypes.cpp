/*
 * Fills a table of audio formats from a text file that holds three lines per row, and finds rows
 * in it by extension. LoadDefinedAudioTypes first sees that the file has content, writing the
 * built-in rows when it has none, then reads it back and passes each complete group to Add. The
 * table gets its rows from the file alone, so loading has to come before the look-ups, which
 * return null on an empty table.
 */
#include "server/library/DefinedAudioTypes.h"

#include "foundation/core/XStrList.h"
#include "foundation/files/XPath.h"
#include "foundation/files/XTextFile.h"
#include "server/common/DataFolder.h"
#include "server/common/LineListFile.h"
#include "server/library/clsDBInterface.h"

#include <array>

namespace {

// The DLNA flags of the built-in audio rows: streaming, interactive and
// background transfer modes, connection stalling and DLNA 1.5 (0x03700000, the
// first eight of the 32 hexadecimal digits).
#define TUNDO_AUDIO_FLAGS u"DLNA.ORG_FLAGS=03700000000000000000000000000000"

// The size is spelled out: a row added without raising it fails to compile, while a size above the
// number of rows leaves trailing rows of null pointers, which the loader would hand to its line
// list.
constexpr std::array<BuiltInAudioType, 19> kBuiltInAudioTypes = {{
    {u".mp3", u"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" TUNDO_AUDIO_FLAGS, u"audio/mpeg"},
    {u".mp2", u"http-get:*:audio/mpeg:DLNA.ORG_PN=MP2;DLNA.ORG_OP=01", u"audio/mpeg"},
    {u".wma", u"http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" TUNDO_AUDIO_FLAGS,
     u"audio/x-ms-wma"},
    {u".m4a", u"http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" TUNDO_AUDIO_FLAGS, u"audio/mp4"},
    {u".mp4", u"http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" TUNDO_AUDIO_FLAGS, u"audio/mp4"},
    {u".flac", u"http-get:*:audio/x-flac:DLNA.ORG_PN=FLAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" TUNDO_AUDIO_FLAGS,
     u"audio/x-flac"},
    {u".aif", u"http-get:*:audio/x-aiff:DLNA.ORG_OP=01;DLNA.ORG_CI=0;" TUNDO_AUDIO_FLAGS, u"audio/aif"},
    {u".aiff", u"http-get:*:audio/x-aiff:DLNA.ORG_OP=01;DLNA.ORG_CI=0;" TUNDO_AUDIO_FLAGS, u"audio/aif"},
    {u".ogg", u"http-get:*:audio/x-ogg:DLNA.ORG_OP=01;DLNA.ORG_CI=0;" TUNDO_AUDIO_FLAGS, u"audio/x-ogg"},
    {u".wav", u"http-get:*:audio/wav:DLNA.ORG_PN=WAV;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" TUNDO_AUDIO_FLAGS, u"audio/wav"},
    {u".ape", u"http-get:*:audio/x-ape:DLNA.ORG_OP=01", u"audio/x-ape"},
    {u".wv", u"http-get:*:audio/x-wavpack:DLNA.ORG_OP=01", u"audio/x-wavpack"},
    {u".mpc", u"http-get:*:audio/x-musepack:DLNA.ORG_OP=01", u"audio/x-musepack"},
    {u".l16", u"http-get:*:audio/L16:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;" TUNDO_AUDIO_FLAGS, u"audio/L16"},
    {u".l24", u"http-get:*:audio/L24:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;" TUNDO_AUDIO_FLAGS, u"audio/L24"},
    {u".lpcm", u"http-get:*:audio/lpcm:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;" TUNDO_AUDIO_FLAGS,
     u"audio/lpcm"},
    {u".dsf", u"http-get:*:audio/dsd:DLNA.ORG_OP=01;DLNA.ORG_CI=0;" TUNDO_AUDIO_FLAGS, u"audio/dsd"},
    {u".dff", u"http-get:*:audio/dsd:DLNA.ORG_OP=01;DLNA.ORG_CI=0;" TUNDO_AUDIO_FLAGS, u"audio/dsd"},
    // DSD over PCM is sent as WAV.
    {u".wavdop", u"http-get:*:audio/wav:DLNA.ORG_PN=WAV;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" TUNDO_AUDIO_FLAGS,
     u"audio/wav"},
}};

#undef TUNDO_AUDIO_FLAGS

char16_t FoldAscii(char16_t c)
{
    // Only the 26 ASCII letters move, by a fixed offset and without a locale: 'F' becomes 'f',
    // while a digit, a dot or an accented capital comes back unchanged.
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

} // namespace

bool ExtensionEquals(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    }
    return true;
}

std::span<const BuiltInAudioType> BuiltInAudioTypes()
{
    return kBuiltInAudioTypes;
}

void DefinedAudioTypeTable::Add(const XStr& extension, const XStr& protocolInfo, const XStr& mimeType)
{
    // Each row is allocated on its own, so its address holds when Rows grows; Current and the
    // pointers the look-ups return rely on that.
    auto row = std::make_unique<DefinedAudioType>();
    row->Extension = extension;
    row->ProtocolInfo = protocolInfo;
    row->MimeType = mimeType;
    // Taken before the move, which leaves row null.
    Current = row.get();
    Rows.push_back(std::move(row));
}

const DefinedAudioType* DefinedAudioTypeTable::Find(std::u16string_view extension) const
{
    for (const auto& row : Rows) {
        if (ExtensionEquals(row->Extension.View(), extension))
            return row.get();
    }
    return nullptr;
}

const DefinedAudioType* DefinedAudioTypeTable::FindEndOf(std::u16string_view text) const
{
    for (const auto& row : Rows) {
        const std::u16string_view extension = row->Extension.View();
        // The length test comes first because the subtraction is unsigned and would wrap for a
        // text shorter than the extension. For "song.FLAC" and ".flac", 9 - 5 = 4, and the tail
        // from index 4, ".FLAC", matches.
        if (text.size() >= extension.size() && ExtensionEquals(text.substr(text.size() - extension.size()), extension))
            return row.get();
    }
    return nullptr;
}

void clsDBInterface::LoadDefinedAudioTypes()
{
    // A second call would otherwise append the rows again.
    if (!DefinedAudioTypes.IsEmpty())
        return;
    const XStr folder = GetCollectionFolder(CurrentCollection.load());
    if (folder.IsEmpty() || !CreateFolderTree(folder))
        return;
    const XStr path = folder.JoinPath(kDefinedAudioTypesFileName);
    // A missing file and an empty one get the built-in rows; a file that
    // holds anything (even only its byte-order mark) is the user's.
    if (GetFileSizeOfPath(path) == 0) {
        // 19 rows of three texts give 57 lines, in the order the read loop below takes them.
        XStrList lines;
        for (const BuiltInAudioType& row : kBuiltInAudioTypes) {
            lines.Add(row.extension);
            lines.Add(row.protocolInfo);
            lines.Add(row.mimeType);
        }
        // A failed write is only logged; what the file then holds decides what the table gets.
        if (!WriteLineListFile(path, lines, true))
            DebugPrint(u"Could not write %s", path);
    }

    XTextReader reader;
    if (!OpenTextFileRetry(reader, path))
        return;
    XStr extension;
    XStr protocolInfo;
    XStr mimeType;
    // Rows of three lines; an incomplete last group is no row, and a group
    // with an empty line is skipped whole.
    while (reader.ReadTextLine(extension) && reader.ReadTextLine(protocolInfo) && reader.ReadTextLine(mimeType)) {
        // Groups are counted by lines, not recognised by content: seven lines make two groups and
        // the seventh is dropped, and one blank line between two rows shifts the groups after it.
        if (!extension.IsEmpty() && !protocolInfo.IsEmpty() && !mimeType.IsEmpty())
            DefinedAudioTypes.Add(extension, protocolInfo, mimeType);
    }
}
