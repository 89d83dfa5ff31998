#pragma once

#include "foundation/audio/CodecWrappers.h"
#include "foundation/core/XStrList.h"

#include <functional>

// The audio extension table of the scanner: the file extensions (with their
// dot) that the installed decoder plug-ins decode, minus those the user lists
// in "MediaExcludeExts.txt". The walker indexes only files whose extension
// equals one of them, ASCII case ignored.

// Fills a list with the extensions the decoder plug-ins report, in the order
// found (duplicates kept).
using DecoderExtensionSource = std::function<void(XStrList& extensions)>;

// The decoder plug-ins in the "decoder" folder of programFolder, loaded in
// this process (LoadDecoderDLLs).
DecoderExtensionSource InstalledDecoderExtensions(const XStr& programFolder = GetProgramFolder());

// The source of the scanner program: the list a short-lived child of the
// program writes (its --listdecoders role), so that the scanner, which stays
// running between scans, never maps the plug-ins' codec libraries; the
// plug-ins loaded here when the child fails.
DecoderExtensionSource ProgramDecoderExtensions();

// The extensions of decoderExtensions that equal no line of excludedLines
// (whole texts, ASCII case ignored), in their order.
XStrList RemoveExcludedExtensions(const XStrList& decoderExtensions, const XStrList& excludedLines);

// The table: the extensions listDecoders gives (none without it) minus the
// non-empty lines of the instance's "MediaExcludeExts.txt" (a missing file
// excludes nothing).
XStrList BuildAudioExtensionList(const DecoderExtensionSource& listDecoders);
