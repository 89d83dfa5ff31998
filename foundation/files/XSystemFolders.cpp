/*
 * Maps numeric folder kinds to Linux paths that the platform layer supplies as UTF-8.
 * GetSystemFolderPath handles the program's own kinds first and passes other numbers on to
 * GetSpecialFolderPath, then adds the trailing separator the latter leaves out.
 */
#include "foundation/files/XSystemFolders.h"

#include "foundation/files/XPath.h"
#include "platform/XdgFolders.h"

#include <string>

namespace {

XStr FromUtf8(const std::string& text)
{
    return text.empty() ? XStr() : XStr(text.c_str(), true);
}

} // namespace

XStr GetSpecialFolderPath(int number)
{
    switch (number) {
    case CSIDL_APPDATA:
        return FromUtf8(platform::DataHomeFolder());
    case CSIDL_PERSONAL:
        return FromUtf8(platform::UserFolder("DOCUMENTS", "Documents"));
    case CSIDL_MYMUSIC:
        return FromUtf8(platform::UserFolder("MUSIC", "Music"));
    default:
        return XStr();
    }
}

XStr GetSystemFolderPath(int kind)
{
    XStr result;
    switch (kind) {
    case kFolderProgramFiles:
    case kFolderWindows:
    case kFolderSystem:
    case kFolderProgramFiles64:
        break;
    case kFolderTemp:
        result = FromUtf8(platform::TempFolder());
        break;
    default:
        result = GetSpecialFolderPath(kind);
        break;
    }
    // An empty result is returned as it is, so callers can tell by IsEmpty() that nothing was
    // found.
    if (result.IsEmpty())
        return result;
    AddTrailingBackslash(result);
    return result;
}
