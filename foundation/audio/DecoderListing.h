#pragma once

#include "foundation/core/XStrList.h"

#include <string>

// The extensions the decoder plug-ins decode, listed by a short-lived child
// process of this program. Loading a plug-in maps its codec libraries for the
// rest of the process (modules are never unloaded, see
// platform/PluginModule.h), and the FFmpeg-based ones bring in some 18 MB of
// libraries. The server child needs only the list until a stream really
// decodes, and the scanner needs nothing but the list, so both have the
// plug-ins loaded for the list in a child that ends at once.

// The option that makes the program list the extensions and end.
inline constexpr char16_t kListDecodersOption[] = u"listdecoders";

// The listing child's work: writes the extensions LoadDecoderDLLs gives, each
// as UTF-8 and a newline, to standard output. 0 when everything was written.
int WriteDecoderExtensions();

// Runs programPath --listdecoders and reads the extensions it writes. False
// (extensions untouched) when the child cannot start, fails, writes more than
// 1 MiB or has not ended within timeoutMs.
[[nodiscard]] bool ReadDecoderExtensionsFromChild(const std::string& programPath, XStrList& extensions,
                                                  int timeoutMs = 60000);

// The list from a child of this program (true), or, when that fails, the
// list of the plug-ins loaded in this process (false).
bool ListDecoderExtensionsInChild(XStrList& extensions);
