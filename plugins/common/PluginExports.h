#pragma once

#include "foundation/audio/CodecAbi.h"

class DecoderInstance;

// Marks an entry point of a plug-in module; the module's version script
// exports these names and hides everything else (our static libraries too).
#define TUNDO_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// Made by each decoder plug-in: a new instance for "Create" (null or an
// exception: no instance).
DecoderInstance* NewDecoderInstance(const DebugLogContext* log);
