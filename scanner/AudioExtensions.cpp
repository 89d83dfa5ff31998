/*
 * Builds the list of audio file extensions from a source callback that reports what the decoder
 * plug-ins handle, then takes out the lines of the user's exclusion file.
 */
#include "scanner/AudioExtensions.h"

#include "foundation/audio/DecoderListing.h"
#include "server/common/DebugLog.h"
#include "server/common/LineListFile.h"

DecoderExtensionSource InstalledDecoderExtensions(const XStr& programFolder)
{
    // The folder is captured by value, so the source may outlive the caller's string.
    return [programFolder](XStrList& extensions) { LoadDecoderDLLs(&extensions, programFolder); };
}

DecoderExtensionSource ProgramDecoderExtensions()
{
    return [](XStrList& extensions) {
        if (!ListDecoderExtensionsInChild(extensions))
            DebugPrint(u"The decoder plug-ins could not be listed in a child process; they are listed here.");
    };
}

XStrList RemoveExcludedExtensions(const XStrList& decoderExtensions, const XStrList& excludedLines)
{
    XStrList table;
    for (int64_t i = 0; i < decoderExtensions.GetCount(); ++i) {
        const XStr& extension = decoderExtensions.At(i);
        // Whole texts are compared: a line ".mp3" drops ".MP3", but "mp3" without its dot drops
        // nothing.
        if (!excludedLines.Contains(extension.GetText(), true))
            table.Add(extension.GetText());
    }
    return table;
}

XStrList BuildAudioExtensionList(const DecoderExtensionSource& listDecoders)
{
    XStrList found;
    // Calling an empty std::function would throw.
    if (listDecoders)
        listDecoders(found);
    XStrList excluded;
    ReadLineListFile(XStr(u"MediaExcludeExts.txt"), excluded, false);
    return RemoveExcludedExtensions(found, excluded);
}
