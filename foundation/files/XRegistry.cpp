/*
 * Opens keys in the platform layer's store and moves typed values in and out of them.
 * CreateRegistryKey fills in the default root and path, checks that the path lies at or below the
 * product key, and returns a key that carries its access mask. WriteRegistryValue and
 * ReadRegistryString each open such a key for a single call. The defaults are shared by the whole
 * process and guarded by one lock.
 */
#include "foundation/files/XRegistry.h"

#include "foundation/core/XByteOrder.h"
#include "platform/RegistryStore.h"

#include <mutex>
#include <vector>

// Keeps the platform key out of the header. XRegistryKey's destructor is defined in this file
// because unique_ptr needs the full Store to delete it.
struct XRegistryKey::Store {
    platform::RegistryKey key;
};

namespace {

struct Defaults {
    std::mutex lock;
    XRegistryRoot root = XRegistryRoot::CurrentUser;
    std::u16string productKeyPath = kProductKeyPath;
};

Defaults& GetDefaults()
{
    static Defaults defaults;
    return defaults;
}

std::string NameToUtf8(const char16_t* name)
{
    return name ? XStr(name).ToUtf8() : std::string();
}

// The sub-key components below the product key, or nothing when the path
// names a key outside it. Names compare without regard to ASCII case.
std::optional<std::vector<std::string>> ComponentsBelowProduct(std::u16string_view path)
{
    std::vector<std::u16string> parts;
    size_t start = 0;
    // Empty parts are dropped, so doubled or trailing backslashes do not matter.
    // Software\Vellumbra\Tonewright\Player gives one component, Player; the product key itself
    // gives an empty list, which is not the same as nullopt.
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos)
            end = path.size();
        if (end > start)
            parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    static const char16_t* const kProduct[] = {u"Software", u"Vellumbra", u"Tonewright"};
    if (parts.size() < 3)
        return std::nullopt;
    for (size_t i = 0; i < 3; ++i) {
        if (!EqualsNoCase(parts[i].c_str(), kProduct[i]))
            return std::nullopt;
    }
    std::vector<std::string> below;
    for (size_t i = 3; i < parts.size(); ++i)
        below.push_back(XStr(std::u16string_view(parts[i])).ToUtf8());
    return below;
}

} // namespace

XRegistryKey::XRegistryKey(std::unique_ptr<Store> store, uint32_t access) : store_(std::move(store)), access_(access) {}

XRegistryKey::~XRegistryKey() = default;

bool XRegistryKey::SetValue(const char16_t* name, uint32_t type, const void* data, uint32_t byteCount)
{
    // KEY_WRITE (0x20006) contains the KEY_SET_VALUE bit 0x0002, KEY_READ (0x20019) does not. Null
    // data is accepted with a count of 0 and passed on as an empty value.
    if (!(access_ & KEY_SET_VALUE) || (!data && byteCount > 0))
        return false;
    std::string_view bytes(static_cast<const char*>(data), data ? byteCount : 0);
    return store_->key.SetValue(NameToUtf8(name), type, bytes);
}

bool XRegistryKey::QueryValue(const char16_t* name, uint32_t& type, std::string& data)
{
    type = 0;
    data.clear();
    if (!(access_ & KEY_QUERY_VALUE))
        return false;
    return store_->key.QueryValue(NameToUtf8(name), type, data);
}

bool XRegistryKey::DeleteValue(const char16_t* name)
{
    if (!(access_ & KEY_SET_VALUE))
        return false;
    return store_->key.DeleteValue(NameToUtf8(name));
}

void SetRegistryDefaultRoot(XRegistryRoot root)
{
    Defaults& defaults = GetDefaults();
    std::lock_guard guard(defaults.lock);
    defaults.root = root;
}

void SetRegistryProductKeyPath(const XStr& path)
{
    Defaults& defaults = GetDefaults();
    std::lock_guard guard(defaults.lock);
    defaults.productKeyPath = path.View();
}

std::unique_ptr<XRegistryKey> CreateRegistryKey(uint32_t access, std::optional<XRegistryRoot> root, const char16_t* subKeyPath)
{
    XRegistryRoot useRoot;
    std::u16string path;
    {
        Defaults& defaults = GetDefaults();
        std::lock_guard guard(defaults.lock);
        // Both defaults are copied under the lock, so that a concurrent setter cannot change the
        // string while it is read; the lock is released before the store is opened.
        useRoot = root.value_or(defaults.root);
        path = subKeyPath ? std::u16string(subKeyPath) : defaults.productKeyPath;
    }
    if (path.empty())
        return nullptr;
    auto components = ComponentsBelowProduct(path);
    if (!components)
        return nullptr;
    auto store = std::make_unique<XRegistryKey::Store>();
    auto scope = useRoot == XRegistryRoot::LocalMachine ? platform::RegistryScope::Machine : platform::RegistryScope::User;
    if (!platform::RegistryKey::Open(scope, *components, store->key))
        return nullptr;
    // The constructor is private and open to this function as a friend, which make_unique is not.
    // access was not passed to Open: the key's own methods test it.
    return std::unique_ptr<XRegistryKey>(new XRegistryKey(std::move(store), access));
}

bool WriteRegistryValue(const void* data, uint32_t byteCount, uint32_t type, const char16_t* valueName,
    std::optional<XRegistryRoot> root, const char16_t* subKeyPath)
{
    std::unique_ptr<XRegistryKey> key = CreateRegistryKey(KEY_WRITE, root, subKeyPath);
    return key && key->SetValue(valueName, type, data, byteCount);
}

XStr ReadRegistryString(const char16_t* valueName, std::optional<XRegistryRoot> root, const char16_t* subKeyPath,
    uint32_t* byteSizeOut)
{
    if (byteSizeOut)
        *byteSizeOut = 0;
    std::unique_ptr<XRegistryKey> key = CreateRegistryKey(KEY_QUERY_VALUE, root, subKeyPath);
    uint32_t type = 0;
    std::string data;
    if (!key || !key->QueryValue(valueName, type, data))
        return XStr();
    // The size is reported before the type is checked: a REG_DWORD of 4 bytes gives 4 here and an
    // empty text.
    if (byteSizeOut)
        *byteSizeOut = static_cast<uint32_t>(data.size());
    if (data.empty() || (type != REG_SZ && type != REG_EXPAND_SZ))
        return XStr();
    // UTF-16LE up to the first NUL; a value stored without one is taken whole.
    std::u16string text;
    // The bytes 41 00 42 00 00 00 give AB, with a byte size of 6. An odd last byte is left out,
    // since i + 1 must still lie inside the data.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        auto unit = static_cast<char16_t>(ReadUInt16LE(reinterpret_cast<const uint8_t*>(data.data() + i)));
        if (unit == 0)
            break;
        text += unit;
    }
    return XStr(std::u16string_view(text));
}
