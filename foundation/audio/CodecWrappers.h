#pragma once

#include "foundation/audio/CodecAbi.h"
#include "foundation/core/XStr.h"
#include "foundation/core/XStrList.h"
#include "platform/PluginModule.h"

#include <cstdint>
#include <functional>

// The server's side of the codec plug-ins: decoder plug-ins in the folder
// "decoder" and the MP3 encoder in the folder "encoder", both beside the
// program. A plug-in loads only as a regular "*.so" file directly in its
// folder, owned by root or the running user and writable by no one else (see
// platform/PluginModule.h); a refused file is reported once on the debug
// output and is then treated as missing.
//
// Every wrapper object is used by one thread at a time; several objects may
// load the same plug-in at once.

// The folder of the running program, ending in '/'.
XStr GetProgramFolder();

// The registry key (current user) that maps a file extension or stream type
// to the decoder plug-in that took it last.
inline constexpr const char16_t* kDecoderCacheKey = u"Software\\Vellumbra\\Tonewright\\DecoderCache64";

// A loaded plug-in module; released when the object goes.
class XDLL {
public:
    XDLL() = default;
    virtual ~XDLL() = default;
    XDLL(const XDLL&) = delete;
    XDLL& operator=(const XDLL&) = delete;

    bool HasModule() const { return module.IsLoaded(); }

protected:
    // Loads path (when it passes the checks) into module; false otherwise.
    bool LoadModule(const XStr& path);
    // The LoadDLL of both wrappers: nothing when a module is held (returns
    // usable). Otherwise loads path (null: none), then resolve(whether a
    // module is held) clears and resolves the entry points and tells whether
    // all were found; usable is true only when both succeeded.
    bool LoadWith(const XStr* path, bool& usable, const std::function<bool(bool loaded)>& resolve);

    platform::SharedModule module;
};

// One decoder plug-in, its nine entry points and at most one instance.
// States: empty (no module), loaded, instantiated (instance != 0), opened.
class clTwDecoder : public XDLL {
public:
    clTwDecoder() = default;
    ~clTwDecoder() override;

    // Nothing when a module is held (returns usable). Otherwise loads path
    // (null: none) and resolves the entry points; usable is true only when
    // the module loaded and all nine were found. A module without all of them
    // stays held until Reset.
    virtual bool LoadDLL(const XStr* path);
    // Destroys the instance, frees the module, clears the entry points, type
    // and dllPath.
    void Reset();
    // Reset, then LoadDLL(dllPath); on success remembers type and dllPath.
    bool LoadByPath(const XStr& dllPath, const XStr& type);
    // Destroys any instance and creates a new one; true when there is one.
    bool CreateInstance(const DebugLogContext* log);
    // Destroys the instance, if any.
    void DestroyInstance();

    bool usable = false;
    XStr type;    // the extension or stream type the plug-in was chosen for
    XStr dllPath; // the plug-in's full path
    uint64_t instance = 0;

    DecoderCreateFn Create = nullptr;
    DecoderDestroyFn Destroy = nullptr;
    DecoderGetFn Get = nullptr;
    DecoderSetFn Set = nullptr;
    DecoderOpenFn Open = nullptr;
    DecoderCloseFn Close = nullptr;
    DecoderDecodeBlockFn DecodeBlock = nullptr;
    DecoderSetPositionFn SetPosition = nullptr;
    DecoderDeleteATagFn DeleteATag = nullptr;

private:
    void ClearEntryPoints();
};

// The MP3 encoder plug-in, its nine entry points and at most one instance.
class clTwEncoder : public XDLL {
public:
    clTwEncoder() = default;
    ~clTwEncoder() override;

    // As clTwDecoder::LoadDLL, with the "ENC_" entry points.
    virtual bool LoadDLL(const XStr* path);
    // Destroys the instance, frees the module, then LoadDLL(path).
    bool Reload(const XStr& path);
    // Destroys any instance and creates a new one; true when there is one.
    bool CreateInstance(const DebugLogContext* log);

    bool usable = false;
    uint64_t instance = 0;

    EncoderCreateFn ENC_Create = nullptr;
    EncoderDestroyFn ENC_Destroy = nullptr;
    EncoderGetFn ENC_Get = nullptr;
    EncoderSetFn ENC_Set = nullptr;
    EncoderShowConfigBitFn ENC_ShowConfigBit = nullptr;
    EncoderRemoveConfigBitFn ENC_RemoveConfigBit = nullptr;
    EncoderBeginConversionFn ENC_BeginConversion = nullptr;
    EncoderEndConversionFn ENC_EndConversion = nullptr;
    EncoderEncodeBlockFn ENC_EncodeBlock = nullptr;

private:
    void ClearEntryPoints();
};

class clTwCodecHandler {
public:
    // Loads "encoder/mp3 (Lame).so" of programFolder into encoder and creates
    // an instance, tracing both through log. True when an instance exists.
    static bool LoadEncoder(
        clTwEncoder& encoder, const DebugLogContext* log, const XStr& programFolder = GetProgramFolder());
};

// Loads dllPath into decoder, creates an instance and looks for type among
// its "Decodes" (or, with streaming, "StreamingDecodes") entries, ASCII case
// ignored. True with the module and instance kept; false with the decoder
// reset.
bool QueryDecoderExtensions(
    const XStr& dllPath, const XStr& type, clTwDecoder& decoder, const DebugLogContext* log, bool streaming);

// Chooses the decoder plug-in for a file (by its extension; "." when it has
// none) or, with byType, for a stream type, and leaves it loaded with a live
// instance. A decoder already loaded for the same type is reused (only a new
// instance is made). Otherwise the plug-in the cache names (by file name,
// under programFolder's "decoder/") is tried, then every plug-in there in
// listing order; the one chosen is written to the cache. False when none
// takes the type (nothing is cached then).
bool FindDecoderForFile(const XStr& pathOrType, clTwDecoder& decoder, const DebugLogContext* log, bool byType,
    const XStr& programFolder = GetProgramFolder());

// The extensions the decoder plug-ins of programFolder list: every usable
// plug-in that does not answer "Unlisted", its "Decodes" entries in order,
// leaving out those whose text holds ".IGNORE"; plug-ins in listing order,
// duplicates kept. The list (when given) is emptied first.
void LoadDecoderDLLs(XStrList* list, const XStr& programFolder = GetProgramFolder());
