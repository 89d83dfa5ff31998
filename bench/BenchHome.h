#pragma once

// What the benchmarks of the server's libraries share: pointing the process
// at a home of its own, so that the data folder, settings and runtime folder
// of instance 0 lie below it.

#include "server/common/DataFolder.h"
#include "server/common/SettingsStore.h"

#include <cstdlib>
#include <filesystem>

// HOME, the XDG data, config and runtime folders at root; instance 0; the
// settings loaded anew from there.
inline void UseBenchHome(const std::filesystem::path& root)
{
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    CurrentCollection = 0;
    ForgetLoadedSettings();
}
