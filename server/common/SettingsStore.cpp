/*
 * Keeps one settings map in memory together with the file stamp and instance number it was loaded
 * for, and reads and writes such maps as tag-list files. The getters load the map while the stamp
 * is zero and otherwise answer from memory without looking at the file. RefreshSettings and
 * GetChangedSettings compare stamp and instance and reload on a difference. Saving leaves the map
 * in memory as it is, so saved values arrive with a later reload.
 */
#include "server/common/SettingsStore.h"

#include "foundation/core/XBuffer.h"
#include "foundation/files/XFile.h"
#include "foundation/formats/XTagList.h"
#include "foundation/threads/XCriticalSection.h"
#include "platform/FileStamp.h"
#include "server/common/DataFolder.h"
#include "server/common/DefaultFiles.h"

#include <string_view>

namespace {

constexpr const char16_t* kSettingsFileName = u"TundoConfigV2.bin";

// The process-wide settings of the current instance.
struct SettingsState {
    SettingsMap current;
    platform::FileStamp stamp; // zero: nothing loaded, or the file was missing
    int32_t loadedInstance = -1;
};

// The settings state and the lock that guards it, in one object: the state
// is reached only through Locked, which holds the lock while it runs. The
// lock is recursive, so what runs under it may call the public functions
// below.
class GuardedSettings {
public:
    template <typename Access>
    decltype(auto) Locked(Access&& access)
    {
        XCriticalSectionLock lock(&lock_);
        // The result is built before the lock is released. The accessors below return by value, so
        // no reference to the state leaves with it.
        return access(state_);
    }

private:
    XCriticalSection lock_;
    SettingsState state_;
};

GuardedSettings& Settings()
{
    // Built on first use, and once only even when several threads arrive together.
    static GuardedSettings settings;
    return settings;
}

platform::FileStamp StampOf(const XStr& path)
{
    return platform::GetFileStamp(path.ToUtf8());
}

// Loads the settings file of the current instance into the state.
void LoadCurrent(SettingsState& state, const XStr& path, const platform::FileStamp& stamp)
{
    state.current = LoadSettingsFile(path);
    state.stamp = stamp;
    state.loadedInstance = CurrentCollection.load();
}

// Loads the current settings when nothing (or a missing file) was loaded.
void EnsureLoaded(SettingsState& state)
{
    // While the file is missing the stamp stays zero, so each getter loads again and picks up a
    // file that appears later without a refresh.
    if (!state.stamp.IsZero())
        return;
    const XStr path = GetSettingsFilePath();
    // The stamp is taken before the read, so a save that lands in between is
    // seen by the next refresh instead of being lost.
    const platform::FileStamp stamp = StampOf(path);
    LoadCurrent(state, path, stamp);
}

} // namespace

SettingsMap& SettingsMap::operator=(SettingsMap&& other) noexcept
{
    // Without this test a self-move would end by clearing the map's own values.
    if (this != &other) {
        values_ = std::move(other.values_);
        // A moved-from container may still hold entries; clearing it leaves the source empty, as
        // the move constructor does.
        other.values_.clear();
    }
    return *this;
}

XStr SettingsMap::Get(const char16_t* key) const
{
    // A null key stands for the empty key, as it does in Set and Has, so the three agree.
    const auto it = values_.find(key ? key : u"");
    return it == values_.end() ? XStr() : XStr(std::u16string_view(it->second));
}

void SettingsMap::Set(const char16_t* key, const char16_t* value)
{
    values_[key ? key : u""] = value ? value : u"";
}

void SettingsMap::Set(const XStr& key, const XStr& value)
{
    values_[std::u16string(key.View())] = std::u16string(value.View());
}

bool SettingsMap::Has(const char16_t* key) const
{
    return values_.count(key ? key : u"") > 0;
}

void SettingsMap::ForEach(const std::function<void(const XStr& key, const XStr& value)>& visit) const
{
    for (const auto& [key, value] : values_)
        visit(XStr(std::u16string_view(key)), XStr(std::u16string_view(value)));
}

XStr GetSettingsFilePath()
{
    return GetCollectionFilePath(kSettingsFileName);
}

XStr GetSettingsFilePathOf(int32_t n)
{
    const XStr folder = GetCollectionFolder(n);
    return folder.IsEmpty() ? folder : folder.JoinPath(kSettingsFileName);
}

SettingsMap LoadSettingsFile(const XStr& path)
{
    SettingsMap map;
    XBuffer content;
    if (ReadWholeFile(path, content) && content.dataLength > 0) {
        XTagList items;
        ParseTagListUtf8(items, content.GetData(), static_cast<int64_t>(content.dataLength));
        for (int64_t i = 0; i < items.GetCount(); ++i)
            map.Set(items.At(i)->name, items.At(i)->value);
    }
    FillDefaultSettings(map);
    return map;
}

void FillDefaultSettings(SettingsMap& map)
{
    // In the order of the table.
    for (const SettingInfo& info : AllSettings()) {
        if (info.fill == SettingFill::Never)
            continue;
        const XStr current = map.Get(info.key);
        // A WhenEmpty setting keeps an explicit "0"; for the other kind that is filled, "0" counts
        // as unset, just like text without digits.
        const bool fill = info.fill == SettingFill::WhenEmpty ? current.IsEmpty() : ParseInt64(current) == 0;
        if (!fill)
            continue;
        // A row without a fixed value gets the default server name, made for the instance that is
        // current at the time of the call.
        if (info.fillValue)
            map.Set(info.key, info.fillValue);
        else
            map.Set(XStr(info.key), DefaultServerName(CurrentCollection.load()));
    }
}

bool SaveSettingsFile(const SettingsMap& map)
{
    return SaveSettingsFileAt(GetSettingsFilePath(), map);
}

bool SaveSettingsFileAt(const XStr& path, const SettingsMap& map)
{
    XTagList items;
    map.ForEach([&items](const XStr& key, const XStr& value) { items.Add(key, value); });
    XBuffer block;
    SerializeTagListUtf8(items, block);
    return WriteWholeFile(path, block.GetData(), block.dataLength);
}

void EnsureSettingsLoaded()
{
    Settings().Locked([](SettingsState& state) { EnsureLoaded(state); });
}

void RefreshSettings()
{
    Settings().Locked([](SettingsState& state) {
        const XStr path = GetSettingsFilePath();
        const platform::FileStamp stamp = StampOf(path);
        // The stamp alone is not enough: two instances whose files are both missing have the same
        // zero stamp.
        if (stamp == state.stamp && CurrentCollection.load() == state.loadedInstance)
            return;
        LoadCurrent(state, path, stamp);
    });
}

void ReadCurrentSettings(const std::function<void(const SettingsMap& settings)>& read)
{
    Settings().Locked([&read](SettingsState& state) {
        EnsureLoaded(state);
        // Other threads that need the settings wait until read returns. A call from inside it that
        // loads again replaces the entries of this same map, so a ForEach under way must not make
        // one; while the stamp is zero, even a getter loads.
        read(state.current);
    });
}

void ForgetLoadedSettings()
{
    Settings().Locked([](SettingsState& state) {
        state.current = SettingsMap();
        // The zero stamp makes the next getter load again and the next GetChangedSettings that
        // loads report no changes.
        state.stamp = {};
        state.loadedInstance = -1;
    });
}

XStr GetSettingText(Setting setting)
{
    return Settings().Locked([setting](SettingsState& state) {
        EnsureLoaded(state);
        return state.current.Get(setting);
    });
}

int64_t GetSettingInt(Setting setting)
{
    return ParseInt64(GetSettingText(setting));
}

int32_t GetSettingInt32(Setting setting)
{
    // Going through the unsigned type keeps the low 32 bits: 4294967295 becomes -1.
    return static_cast<int32_t>(static_cast<uint32_t>(GetSettingInt(setting)));
}

namespace {

// GetChangedSettings under the lock.
SettingsMap ChangedSettings(SettingsState& state)
{
    SettingsMap changed;
    const XStr path = GetSettingsFilePath();
    const platform::FileStamp stamp = StampOf(path);
    if (stamp == state.stamp && CurrentCollection.load() == state.loadedInstance)
        return changed;
    SettingsMap loaded = LoadSettingsFile(path);
    // With a zero stamp there is no earlier file to compare with, so the loaded map is taken over
    // and nothing is reported.
    if (!state.stamp.IsZero()) {
        state.current.ForEach([&](const XStr& key, const XStr& value) {
            // The defaults are already filled in loaded, so a key dropped from the file but filled
            // again counts as present, and the pass below reports its default if that differs. An
            // old empty value is skipped because absent and empty read the same.
            if (!value.IsEmpty() && !loaded.Has(key.GetText()))
                changed.Set(key, XStr());
        });
        loaded.ForEach([&](const XStr& key, const XStr& value) {
            // Get gives the empty text for a key the old map lacked. Going from a=1 to a=2 with a
            // new empty b therefore reports a alone.
            if (value != state.current.Get(key.GetText()))
                changed.Set(key, value);
        });
    }
    // Replaced only after both passes, since they read the old map.
    state.current = std::move(loaded);
    state.stamp = stamp;
    state.loadedInstance = CurrentCollection.load();
    return changed;
}

} // namespace

SettingsMap GetChangedSettings()
{
    return Settings().Locked([](SettingsState& state) { return ChangedSettings(state); });
}

XStr MakeStreamSettingKey(const XStr& extension)
{
    std::u16string key(kStreamSettingPrefix);
    // Only the letters a to z change, whatever the locale; digits and other characters stay, so
    // ".mp3" ends the key as ".MP3".
    for (char16_t c : extension.View())
        key.push_back((c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c);
    return XStr(std::u16string_view(key));
}

SettingsMap CollectStreamKeys(const SettingsMap& map)
{
    SettingsMap streams;
    map.ForEach([&streams](const XStr& key, const XStr& value) {
        if (IsStreamSettingKey(key.View()))
            streams.Set(key, value);
    });
    return streams;
}
