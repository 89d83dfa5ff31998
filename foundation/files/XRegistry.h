#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Registry functions over the registry store of the platform layer: the
// current user's keys live in ${XDG_CONFIG_HOME:-$HOME/.config}/Vellumbra/
// Tonewright, the machine's in /etc/Vellumbra/Tonewright (written by root
// only). Key paths are the usual backslash paths; only keys below
// "Software\Vellumbra\Tonewright" exist, any other key cannot be opened.

enum class XRegistryRoot { CurrentUser, LocalMachine };
inline constexpr XRegistryRoot HKEY_CURRENT_USER = XRegistryRoot::CurrentUser;
inline constexpr XRegistryRoot HKEY_LOCAL_MACHINE = XRegistryRoot::LocalMachine;

// Value types, with the numbers stored values carry.
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// Access masks.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100; // accepted; there is one view

// The product key path used when a caller gives none.
inline constexpr const char16_t* kProductKeyPath = u"Software\\Vellumbra\\Tonewright";

// An open key. Values are written only through a key opened with
// KEY_SET_VALUE and read only through one opened with KEY_QUERY_VALUE.
class XRegistryKey {
public:
    ~XRegistryKey();
    XRegistryKey(const XRegistryKey&) = delete;
    XRegistryKey& operator=(const XRegistryKey&) = delete;

    [[nodiscard]] bool SetValue(const char16_t* name, uint32_t type, const void* data, uint32_t byteCount);
    // The value's type and bytes; false when it cannot be read.
    [[nodiscard]] bool QueryValue(const char16_t* name, uint32_t& type, std::string& data);
    [[nodiscard]] bool DeleteValue(const char16_t* name);

private:
    friend std::unique_ptr<XRegistryKey> CreateRegistryKey(uint32_t, std::optional<XRegistryRoot>, const char16_t*);
    struct Store;
    XRegistryKey(std::unique_ptr<Store> store, uint32_t access);

    std::unique_ptr<Store> store_;
    uint32_t access_;
};

// The process-wide default root and product key path (set by the program
// entry; the current user and kProductKeyPath until then).
void SetRegistryDefaultRoot(XRegistryRoot root);
void SetRegistryProductKeyPath(const XStr& path);

// Opens the key, creating it with every missing parent. No root: the default
// root; no path: the product key path (a given path replaces it). An empty
// path, a key outside the product key, or one that cannot be opened or
// created gives null.
std::unique_ptr<XRegistryKey> CreateRegistryKey(
    uint32_t access, std::optional<XRegistryRoot> root = std::nullopt, const char16_t* subKeyPath = nullptr);
// Opens the key with KEY_WRITE and sets the value; true when written.
[[nodiscard]] bool WriteRegistryValue(const void* data, uint32_t byteCount, uint32_t type, const char16_t* valueName,
    std::optional<XRegistryRoot> root = std::nullopt, const char16_t* subKeyPath = nullptr);
// The text of a REG_SZ or REG_EXPAND_SZ value (environment references are
// not expanded) up to its first NUL; empty for any other type or when it
// cannot be read. byteSizeOut (optional) receives the value's byte size.
XStr ReadRegistryString(const char16_t* valueName, std::optional<XRegistryRoot> root = std::nullopt,
    const char16_t* subKeyPath = nullptr, uint32_t* byteSizeOut = nullptr);
