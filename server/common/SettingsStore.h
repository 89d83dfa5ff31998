#pragma once

#include "foundation/core/XStr.h"
#include "server/common/SettingsTable.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

// The settings of one instance: text keys (matched exactly) to text values.
// An absent key and an empty value read the same. Movable, not copyable.
class SettingsMap {
public:
    SettingsMap() = default;
    SettingsMap(const SettingsMap&) = delete;
    SettingsMap& operator=(const SettingsMap&) = delete;
    SettingsMap(SettingsMap&& other) noexcept : values_(std::move(other.values_)) { other.values_.clear(); }
    SettingsMap& operator=(SettingsMap&& other) noexcept;

    // A copy of the value; the empty text when the key is absent.
    XStr Get(const char16_t* key) const;
    XStr Get(Setting setting) const { return Get(SettingKey(setting)); }
    // Inserts the key when absent and sets its value.
    void Set(const char16_t* key, const char16_t* value);
    void Set(const XStr& key, const XStr& value);
    void Set(Setting setting, const XStr& value) { Set(SettingKey(setting), value.GetText()); }
    // Whether the key is present (an empty value counts).
    bool Has(const char16_t* key) const;
    bool Has(Setting setting) const { return Has(SettingKey(setting)); }

    size_t GetCount() const { return values_.size(); }
    // Calls visit(key, value) for every entry, in no particular order.
    void ForEach(const std::function<void(const XStr& key, const XStr& value)>& visit) const;

private:
    std::unordered_map<std::u16string, std::u16string> values_;
};

// The settings file of the current instance ("TundoConfigV2.bin" in its
// instance folder).
XStr GetSettingsFilePath();
// The settings file of instance n.
XStr GetSettingsFilePathOf(int32_t n);
// Reads a settings file (one UTF-8 tag block, the later of two equal keys
// wins) and fills the defaults; a missing or unreadable file gives the
// defaults alone.
SettingsMap LoadSettingsFile(const XStr& path);
// Fills the defaults of the settings table (SettingInfo::fill) whose values
// are empty or read as the integer 0.
void FillDefaultSettings(SettingsMap& map);
// Writes the map as the settings file of the current instance through the safe
// whole-file rewrite; false when the old file had to be kept.
[[nodiscard]] bool SaveSettingsFile(const SettingsMap& map);
// The same for a settings file at a given path.
[[nodiscard]] bool SaveSettingsFileAt(const XStr& path, const SettingsMap& map);

// The process-wide settings of the current instance: the map, its file stamp
// and the loaded instance are kept with the lock that guards them in one
// object, and every function below takes that lock itself.
//
// Loads the current settings when nothing (or a missing file) was loaded.
void EnsureSettingsLoaded();
// Reloads when the file's stamp or the current instance changed.
void RefreshSettings();
// Ensures the settings and calls read with the current map, under the lock;
// read copies what it needs and keeps no reference to the map.
void ReadCurrentSettings(const std::function<void(const SettingsMap& settings)>& read);
// Ensures the settings and reads the setting's text (empty when it has none).
XStr GetSettingText(Setting setting);
// GetSettingText converted leniently to an integer (no digits read as 0).
int64_t GetSettingInt(Setting setting);
// GetSettingInt taken to its low 32 bits, as the browse tree reads its
// integer settings ("4294967297" reads as 1).
int32_t GetSettingInt32(Setting setting);
// Empties the current settings and forgets their stamp and instance, as at
// process start (the data folder itself changed, as in tests).
void ForgetLoadedSettings();
// Takes the lock, reloads like RefreshSettings and returns the keys whose
// values changed (a key removed from the file with the empty value). Empty on
// the first load.
SettingsMap GetChangedSettings();

// kStreamSettingPrefix and the extension with a to z upper-cased (".flac"
// gives "Stream-.FLAC").
XStr MakeStreamSettingKey(const XStr& extension);
// The entries whose key begins with kStreamSettingPrefix exactly.
SettingsMap CollectStreamKeys(const SettingsMap& map);
