#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Loading code from the program's own plug-in folders. Only a folder and a
// file that no one but root or the running user could have written supply
// code: both must be owned by one of them and writable by neither group nor
// others. The file is opened without following a link, checked on the open
// descriptor and loaded through that descriptor (/proc/self/fd), so a file
// swapped in after the check is never the one loaded.
namespace platform {

// One loaded shared module, released (dlclose) on destruction. Move-only.
// Two loads of the same file share one module of the system loader. A module
// stays mapped once loaded (RTLD_NODELETE), even after its last release: the
// codec libraries behind the plug-ins allocate tables when they load that
// they never free when unloaded, so loading one again for every stream
// would lose memory each time, and cost the time of their set-up.
class SharedModule {
public:
    SharedModule() = default;
    ~SharedModule() { Reset(); }
    SharedModule(const SharedModule&) = delete;
    SharedModule& operator=(const SharedModule&) = delete;
    SharedModule(SharedModule&& other) noexcept;
    SharedModule& operator=(SharedModule&& other) noexcept;

    bool IsLoaded() const { return handle_ != nullptr; }
    explicit operator bool() const { return IsLoaded(); }
    // The address of an exported symbol; null when there is none.
    void* Symbol(const char* name) const;
    // Releases the module (errno is left as it was).
    void Reset();

private:
    friend bool LoadPluginModule(const std::string&, const std::string&, SharedModule&, std::string*);
    void* handle_ = nullptr;
};

// The regular files directly in folder whose names end ".so" (any case), in
// the order the file system lists them. Links and sub-folders are left out.
// False with errno set when the folder cannot be opened or is refused: ELOOP
// for a link, EPERM for an owner or mode that lets others write it.
[[nodiscard]] bool ListPluginFiles(const std::string& folder, std::vector<std::string>& names);

// Loads folder/fileName after the checks above (RTLD_NOW, RTLD_LOCAL). False
// with errno set: EINVAL for a name that is empty, holds '/' or is "." or
// "..", ELOOP for a link, EPERM for an owner or mode that lets others write
// the file or the folder, ENOEXEC for a file that is not a loadable module
// (moduleError, when given, receives the loader's reason), or the error of
// opening either.
[[nodiscard]] bool LoadPluginModule(const std::string& folder, const std::string& fileName, SharedModule& out,
    std::string* moduleError = nullptr);

// How many times LoadPluginModule has loaded a module in this process (for
// diagnostics and tests: a module taken again counts again).
uint64_t PluginLoadCount();

} // namespace platform
