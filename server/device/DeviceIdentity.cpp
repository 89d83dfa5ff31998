/*
 * Builds the name, manufacturer, UUID and port that one server instance is published under.
 * ReadDeviceIdentity takes the current instance number and settings and passes them through the
 * helpers, which derive the fields. The only lasting state is the UUID prefix in the registry. It
 * does not depend on the instance, so the instance number is what keeps the UUIDs and ports of
 * several instances apart.
 */
#include "server/device/DeviceIdentity.h"

#include "foundation/core/XRandom.h"
#include "foundation/core/XUtf8.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XPath.h"
#include "foundation/files/XRegistry.h"
#include "server/common/DataFolder.h"
#include "server/common/DefaultFiles.h"
#include "server/common/SettingsStore.h"

#include <cctype>

namespace {

constexpr const char16_t* kUuidPrefixValue = u"CD-PellicorGUID";

} // namespace

std::string MakeFriendlyName(const XStr& setting, int32_t instance)
{
    std::string name = (setting.IsEmpty() ? DefaultServerName(instance) : setting).ToUtf8();
    // Each of these is a single ASCII byte that never occurs inside a multi-byte UTF-8 character,
    // so the swap can go byte by byte: Bob's <Den> becomes Bob-s -Den-.
    for (char& c : name) {
        if (c == '<' || c == '>' || c == '\\' || c == '/' || c == '"' || c == '\'')
            c = '-';
    }
    return name;
}

std::string ReadManufacturerFile(const XStr& path)
{
    XFile file;
    if (!file.OpenPath(path, XFile::kRead, XFileDisposition::OpenExisting))
        return kDefaultManufacturer;
    // The first line only; the file may hold anything after it, of any size.
    std::string line;
    char chunk[256];
    for (;;) {
        const uint32_t got = file.Read(chunk, sizeof chunk);
        if (got == 0)
            break;
        const std::string_view piece(chunk, got);
        // With no line end in the chunk, end is npos and substr takes all of it, so a line longer
        // than 256 bytes is joined over several reads.
        const size_t end = piece.find_first_of("\r\n");
        line.append(piece.substr(0, end));
        if (end != std::string_view::npos)
            break;
    }
    // Written as UTF-8 today, or in the Windows code page by older set-ups.
    XStr text(Ansi8ToUtf16(line));
    return text.ToUtf8();
}

std::string GetMachineUuidPrefix()
{
    XStr stored = ReadRegistryString(kUuidPrefixValue);
    if (!stored.IsEmpty())
        return stored.ToUtf8();
    // The first three fields of a fresh random GUID.
    std::string guid = NewGuidText().ToUtf8();
    for (char& c : guid)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The cuts at 0, 8 and 12 count on a GUID text of bare hex digits, without braces or hyphens.
    const std::string prefix = guid.substr(0, 8) + "-" + guid.substr(8, 4) + "-" + guid.substr(12, 4);
    XStr value;
    value.SetFromUtf8(prefix);
    // A prefix that cannot be stored is still used for this run.
    (void)WriteRegistryValue(value.GetText(), static_cast<uint32_t>((value.GetLength() + 1) * sizeof(char16_t)),
                             REG_SZ, kUuidPrefixValue);
    return prefix;
}

std::string MakeDeviceUuid(const std::string& prefix, int32_t instance)
{
    return prefix + "-" + std::to_string(instance) + "-123456789abc";
}

uint16_t DevicePortFor(int32_t instance)
{
    // Instance 3 gets 26128; 39410 is the last to fit, at 65535, and 39411 would wrap to 0.
    return static_cast<uint16_t>(26125u + static_cast<uint32_t>(instance));
}

DeviceIdentity ReadDeviceIdentity()
{
    // Read once, so that name, UUID and port belong to the same instance even if the value changes
    // meanwhile.
    const int32_t instance = CurrentCollection.load();
    const XStr name = GetSettingText(Setting::TundoName);
    DeviceIdentity identity;
    identity.friendlyName = MakeFriendlyName(name, instance);
    XStr manufacturerPath = GetFolder(GetProgramFilePath());
    manufacturerPath.Append(u"TundoManufacturer.txt");
    identity.manufacturer = ReadManufacturerFile(manufacturerPath);
    identity.uuid = MakeDeviceUuid(GetMachineUuidPrefix(), instance);
    identity.port = DevicePortFor(instance);
    return identity;
}
