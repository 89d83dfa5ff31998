/*
 * Finds, loads and drives codec plug-ins kept in folders beside the program. FindDecoderForFile
 * takes a file name or stream type, tries the plug-in remembered in the registry, then the folder
 * listing, and hands each candidate to QueryDecoderExtensions, which loads it, creates an instance
 * and asks what it decodes. Both wrappers load through LoadWith, which does nothing while a module
 * is held, so switching plug-ins means dropping the old module first. Instances are handles made
 * by plug-in code and must be destroyed before their module and entry points go.
 */
#include "foundation/audio/CodecWrappers.h"

#include "foundation/files/XPath.h"
#include "foundation/files/XRegistry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr const char16_t* kDecoderFolder = u"decoder/";
constexpr const char16_t* kEncoderFolder = u"encoder/";
constexpr const char16_t* kEncoderFileName = u"mp3 (Lame).so";
constexpr const char16_t* kNotUsingType = u".NOTUSING";
constexpr const char16_t* kIgnoreMarker = u".IGNORE";

// Passed in place of a null log, so a plug-in's create function receives a context pointer in
// either case. Its static lifetime keeps that pointer valid while instances exist.
const DebugLogContext kSilentLog{};

void Trace(const DebugLogContext* log, const XStr& text)
{
    if (log && log->writeTrace)
        log->writeTrace(log->owner, text.GetText(), 1);
}

// A refused or broken plug-in is reported once per path and process on the
// debug output, so a bad file costs one line, not one per lookup.
void ReportRefusal(const std::string& path, const std::string& reason)
{
    static std::mutex lock;
    // Keyed by path alone, so a later refusal of the same path for another reason is not printed.
    // The lock covers both the set and the print, as wrappers on several threads may report at
    // once.
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> guard(lock);
    if (!reported.insert(path).second)
        return;
    std::fprintf(stderr, "Codec plug-in not loaded: %s: %s\n", path.c_str(), reason.c_str());
}

// Turns the errno left by the platform calls into text for ReportRefusal. For ENOEXEC the loader's
// own message is preferred when there is one; codes without a case get the system's text.
std::string RefusalReason(int error, const std::string& moduleError)
{
    switch (error) {
    case EPERM:
        return "the file or its folder belongs to another user or others may write it";
    case ELOOP:
        return "the file or its folder is a link";
    case EINVAL:
        return "not a regular plug-in file";
    case ENOEXEC:
        return moduleError.empty() ? "not a loadable module" : moduleError;
    default:
        return std::strerror(error);
    }
}

bool HasModuleSuffix(const XStr& name)
{
    // The length must exceed 3, so a file named just ".so" is refused. For "x.so", 4 units long,
    // the comparison starts at unit 1.
    return name.GetLength() > 3 && CompareText(name.GetText() + name.GetLength() - 3, u".so", 0, true) == 0;
}

// The file name after the last '/' or '\'.
XStr NameAfterLastSeparator(const XStr& text)
{
    // For "a/b\c.so" the cut is at 3 and "c.so" remains. Text without a separator comes back
    // whole, and text ending in one gives an empty name.
    const size_t cut = text.View().find_last_of(u"/\\");
    return cut == std::u16string_view::npos ? text : XStr(text.View().substr(cut + 1));
}

// The cast checks nothing: Fn must match the signature the plug-in exports under name. The LoadDLL
// methods rely on a missing symbol giving null.
template <typename Fn>
Fn Resolve(const platform::SharedModule& module, const char* name)
{
    return reinterpret_cast<Fn>(module.Symbol(name));
}

XStr DecoderFolder(const XStr& programFolder)
{
    return programFolder.JoinPath(kDecoderFolder);
}

// The plug-in files of programFolder's "decoder/" in listing order; empty
// (the folder reported once) when it cannot be listed.
std::vector<XStr> ListDecoderFiles(const XStr& programFolder)
{
    const XStr folder = DecoderFolder(programFolder);
    std::vector<std::string> names;
    std::vector<XStr> paths;
    if (!platform::ListPluginFiles(folder.ToUtf8(), names)) {
        // A missing folder stays silent, as an installation may have no decoders; other errors are
        // reported. The caller gets an empty list either way.
        if (errno != ENOENT)
            ReportRefusal(folder.ToUtf8(), RefusalReason(errno, {}));
        return paths;
    }
    for (const std::string& name : names)
        paths.push_back(folder.JoinPath(XStr(name.c_str(), true).GetText()));
    return paths;
}

} // namespace

XStr GetProgramFolder()
{
    XStr folder = GetFolder(GetProgramFilePath());
    AddTrailingBackslash(folder);
    return folder;
}

bool XDLL::LoadModule(const XStr& path)
{
    // The old module goes before any check, so a refused path leaves the wrapper without a module
    // instead of with the previous one.
    module.Reset();
    const XStr name = GetFileName(path);
    const std::string utf8Path = path.ToUtf8();
    if (!HasModuleSuffix(name)) {
        ReportRefusal(utf8Path, "the name does not end in .so");
        return false;
    }
    std::string moduleError;
    if (platform::LoadPluginModule(GetFolder(path).ToUtf8(), name.ToUtf8(), module, &moduleError))
        return true;
    // A file that is not there is no refusal, for example when the cache names a plug-in that has
    // since been removed, so it fails without a message.
    if (errno != ENOENT)
        ReportRefusal(utf8Path, RefusalReason(errno, moduleError));
    return false;
}

bool XDLL::LoadWith(const XStr* path, bool& usable, const std::function<bool(bool loaded)>& resolve)
{
    // A held module wins even when path names another file, so a caller that wants a different
    // plug-in must reset the module first.
    if (HasModule())
        return usable;
    // A null path makes this true for the moment, but resolve(false) then clears the entry points
    // and returns false, so usable ends false. Reset uses this to empty the wrapper.
    usable = !path || LoadModule(*path);
    // resolve stands first so that it runs after a failed load too. With the operands swapped, the
    // short circuit would skip it and leave old entry points in place.
    usable = resolve(HasModule()) && usable;
    return usable;
}

clTwDecoder::~clTwDecoder()
{
    // The base class still holds its module at this point, so Destroy can be called into the
    // plug-in before the module is released.
    Reset();
}

void clTwDecoder::ClearEntryPoints()
{
    Create = nullptr;
    Destroy = nullptr;
    Get = nullptr;
    Set = nullptr;
    Open = nullptr;
    Close = nullptr;
    DecodeBlock = nullptr;
    SetPosition = nullptr;
    DeleteATag = nullptr;
}

bool clTwDecoder::LoadDLL(const XStr* path)
{
    return LoadWith(path, usable, [this](bool loaded) {
        ClearEntryPoints();
        if (loaded) {
            Create = Resolve<DecoderCreateFn>(module, "Create");
            Destroy = Resolve<DecoderDestroyFn>(module, "Destroy");
            Get = Resolve<DecoderGetFn>(module, "Get");
            Set = Resolve<DecoderSetFn>(module, "Set");
            Open = Resolve<DecoderOpenFn>(module, "Open");
            Close = Resolve<DecoderCloseFn>(module, "Close");
            DecodeBlock = Resolve<DecoderDecodeBlockFn>(module, "DecodeBlock");
            SetPosition = Resolve<DecoderSetPositionFn>(module, "SetPosition");
            DeleteATag = Resolve<DecoderDeleteATagFn>(module, "DeleteATag");
        }
        // One missing name makes the whole plug-in unusable, so code that has seen usable true can
        // call these nine without testing each for null.
        return Create && Destroy && Get && Set && Open && Close && DecodeBlock && SetPosition && DeleteATag;
    });
}

void clTwDecoder::DestroyInstance()
{
    // Handle 0 means no instance. Setting it back to 0 afterwards makes a second call harmless,
    // which matters because Reset and CreateInstance both come through here.
    if (instance != 0 && Destroy)
        Destroy(instance);
    instance = 0;
}

void clTwDecoder::Reset()
{
    // The order matters: the instance needs Destroy, which lives in the module, and
    // LoadDLL(nullptr) clears the entry points only once no module is held.
    DestroyInstance();
    module.Reset();
    LoadDLL(nullptr);
    type = XStr();
    dllPath = XStr();
}

bool clTwDecoder::LoadByPath(const XStr& path, const XStr& forType)
{
    Reset();
    if (!LoadDLL(&path))
        return false;
    // Recorded only after a successful load, because FindDecoderForFile compares type to decide on
    // reuse and writes dllPath to the cache.
    type = forType;
    dllPath = path;
    return true;
}

bool clTwDecoder::CreateInstance(const DebugLogContext* log)
{
    DestroyInstance();
    // usable implies that Create was resolved. Without it instance stays 0 and the result is
    // false.
    if (usable)
        instance = Create(log ? log : &kSilentLog);
    return instance != 0;
}

clTwEncoder::~clTwEncoder()
{
    // Must happen here, before the base class destructor releases the module that ENC_Destroy
    // belongs to.
    if (instance != 0 && ENC_Destroy)
        ENC_Destroy(instance);
    instance = 0;
}

void clTwEncoder::ClearEntryPoints()
{
    ENC_Create = nullptr;
    ENC_Destroy = nullptr;
    ENC_Get = nullptr;
    ENC_Set = nullptr;
    ENC_ShowConfigBit = nullptr;
    ENC_RemoveConfigBit = nullptr;
    ENC_BeginConversion = nullptr;
    ENC_EndConversion = nullptr;
    ENC_EncodeBlock = nullptr;
}

bool clTwEncoder::LoadDLL(const XStr* path)
{
    return LoadWith(path, usable, [this](bool loaded) {
        ClearEntryPoints();
        if (loaded) {
            ENC_Create = Resolve<EncoderCreateFn>(module, "ENC_Create");
            ENC_Destroy = Resolve<EncoderDestroyFn>(module, "ENC_Destroy");
            ENC_Get = Resolve<EncoderGetFn>(module, "ENC_Get");
            ENC_Set = Resolve<EncoderSetFn>(module, "ENC_Set");
            ENC_ShowConfigBit = Resolve<EncoderShowConfigBitFn>(module, "ENC_ShowConfigBit");
            ENC_RemoveConfigBit = Resolve<EncoderRemoveConfigBitFn>(module, "ENC_RemoveConfigBit");
            ENC_BeginConversion = Resolve<EncoderBeginConversionFn>(module, "ENC_BeginConversion");
            ENC_EndConversion = Resolve<EncoderEndConversionFn>(module, "ENC_EndConversion");
            ENC_EncodeBlock = Resolve<EncoderEncodeBlockFn>(module, "ENC_EncodeBlock");
        }
        return ENC_Create && ENC_Destroy && ENC_Get && ENC_Set && ENC_ShowConfigBit && ENC_RemoveConfigBit &&
               ENC_BeginConversion && ENC_EndConversion && ENC_EncodeBlock;
    });
}

bool clTwEncoder::Reload(const XStr& path)
{
    if (instance != 0 && ENC_Destroy)
        ENC_Destroy(instance);
    instance = 0;
    // Without this, LoadDLL would find a module held and return the old result without looking at
    // path. The instance has to be gone by now, as its code is in this module.
    module.Reset();
    LoadDLL(nullptr);
    return LoadDLL(&path);
}

bool clTwEncoder::CreateInstance(const DebugLogContext* log)
{
    if (instance != 0 && ENC_Destroy)
        ENC_Destroy(instance);
    instance = 0;
    if (usable)
        instance = ENC_Create(log ? log : &kSilentLog);
    return instance != 0;
}

bool clTwCodecHandler::LoadEncoder(clTwEncoder& encoder, const DebugLogContext* log, const XStr& programFolder)
{
    Trace(log, XStr(u"->->clTwCodecHandler::LoadEncoder"));
    // The encoder has one fixed file name; unlike decoders, it is neither searched for nor cached.
    const XStr path = programFolder.JoinPath(kEncoderFolder).JoinPath(kEncoderFileName);
    Trace(log, XStr(u"Loading Encoder '") + path.GetText() + u"'");
    bool result = false;
    // Reload drops whatever the encoder held, even when the new load fails, so an earlier encoder
    // does not survive a failed call.
    if (encoder.Reload(path))
        result = encoder.CreateInstance(log);
    Trace(log, XStr(u"<-<-clTwCodecHandler::LoadEncoder"));
    return result;
}

bool QueryDecoderExtensions(
    const XStr& dllPath, const XStr& type, clTwDecoder& decoder, const DebugLogContext* log, bool streaming)
{
    if (decoder.LoadByPath(dllPath, type) && decoder.CreateInstance(log)) {
        const char16_t* list = streaming ? kPropertyStreamingDecodes : kPropertyDecodes;
        // Walks the plug-in's list by index until Get answers 0 or gives no text. A type listed as
        // the third entry is found at index 2; the loop has no other bound, so it relies on the
        // plug-in to end its list.
        for (int32_t index = 0;; ++index) {
            CodecProperty property{};
            property.index = index;
            if (decoder.Get(decoder.instance, list, &property) == 0 || !property.text1)
                break;
            if (CompareText(property.text1, type.GetText(), 0, true) == 0)
                return true;
        }
        decoder.DestroyInstance();
    }
    decoder.Reset();
    return false;
}

bool FindDecoderForFile(const XStr& pathOrType, clTwDecoder& decoder, const DebugLogContext* log, bool byType,
    const XStr& programFolder)
{
    // The old instance goes whatever the outcome, but the module stays, so that the reuse test
    // below can still succeed.
    decoder.DestroyInstance();
    const XStr type = byType ? pathOrType : GetExtension(pathOrType);
    if (!decoder.HasModule())
        decoder.type = XStr();
    // Same type as last time with the module still loaded: a new instance is enough, and registry
    // and folder are not read.
    if (!type.IsEmpty() && decoder.HasModule() && CompareText(decoder.type.GetText(), type.GetText(), 0, true) == 0)
        return decoder.CreateInstance(log);

    bool found = false;
    // The type itself is the value name under the key, and the data is the path stored by the last
    // successful search.
    const XStr cached = ReadRegistryString(type.GetText(), HKEY_CURRENT_USER, kDecoderCacheKey);
    // Only the file name of the stored path counts. It is joined to the current decoder folder, so
    // an entry written for another program folder still leads to this one.
    const XStr cachedName = NameAfterLastSeparator(cached);
    // A cached name is only ever a file name in our own folder.
    if (!cachedName.IsEmpty() && cachedName.Find(u"..") == 0)
        found = QueryDecoderExtensions(DecoderFolder(programFolder).JoinPath(cachedName.GetText()), type, decoder,
            log, byType);
    // A stale cache entry costs one failed try. QueryDecoderExtensions resets the decoder on
    // failure, so each candidate in the loop starts from an empty wrapper.
    if (!found) {
        for (const XStr& path : ListDecoderFiles(programFolder)) {
            if (QueryDecoderExtensions(path, type, decoder, log, byType)) {
                found = true;
                break;
            }
        }
    }
    if (!found)
        return false;
    const XStr& chosen = decoder.dllPath;
    // The size is in bytes and includes the terminating zero: a path of 10 units gives (10 + 1) *
    // 2 = 22.
    const uint32_t bytes = static_cast<uint32_t>((chosen.GetLength() + 1) * sizeof(char16_t));
    (void)WriteRegistryValue(chosen.GetText(), bytes, REG_SZ, type.GetText(), HKEY_CURRENT_USER, kDecoderCacheKey);
    return true;
}

void LoadDecoderDLLs(XStrList* list, const XStr& programFolder)
{
    XStrList extensions;
    XStrList descriptions;
    for (const XStr& path : ListDecoderFiles(programFolder)) {
        // Declared inside the loop so that its destructor cleans up instance and module on each
        // pass, including those left by continue.
        clTwDecoder decoder;
        if (!decoder.LoadDLL(&path))
            continue;
        decoder.type = XStr(kNotUsingType);
        decoder.dllPath = path;
        if (!decoder.CreateInstance(&kSilentLog))
            continue;
        CodecProperty unlisted{};
        // A nonzero answer to this property keeps the whole plug-in out of the list, though
        // FindDecoderForFile does not ask for it and can still choose the plug-in.
        if (decoder.Get(decoder.instance, kPropertyUnlisted, &unlisted) != 0)
            continue;
        for (int32_t index = 0;; ++index) {
            CodecProperty property{};
            property.index = index;
            if (decoder.Get(decoder.instance, kPropertyDecodes, &property) == 0 || !property.text1 ||
                !property.text2)
                break;
            // Find gives 0 when the marker is absent. A marked entry is passed over and the walk
            // goes on, whereas a missing text above ends it.
            if (XStr(property.text1).Find(kIgnoreMarker) != 0)
                continue;
            extensions.Add(property.text1);
            descriptions.Add(property.text2);
        }
    }
    // The results are gathered locally first, so the caller's list is not touched until the
    // plug-ins have been visited. With a null list they are still loaded, and the result is
    // dropped.
    if (list) {
        list->Clear();
        list->TakeAll(extensions);
    }
}
