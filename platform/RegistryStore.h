#pragma once

#include "platform/UniqueFd.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A small typed key/value store in files that stands in for the registry.
// The product key of each scope is a folder; a sub-key is a sub-folder and a
// value is a file "<name>.value" holding a 32-bit little-endian type and the
// value's bytes. Names keep their case but are looked up without regard to
// ASCII case, as registry names are. Bytes of a name that could change the
// path ('/', '%', control characters, a leading '.') are stored as %XX.
// Writes replace a value file atomically (temporary file, flush, rename) while
// holding the store's lock file, so concurrent writers in several processes
// never leave a partial value; readers need no lock.
namespace platform {

enum class RegistryScope {
    User,    // ${XDG_CONFIG_HOME:-$HOME/.config}/Vellumbra/Tonewright
    Machine, // /etc/Vellumbra/Tonewright, created and written by root only
};

// The folder of the product key of a scope; empty when it cannot be named.
std::string RegistryRootFolder(RegistryScope scope);

class RegistryKey {
public:
    // Opens the key named by components below the product key (none: the
    // product key itself), creating it and every missing parent. Each key
    // folder is opened within the one above it, and one that is a symbolic
    // link is refused (ELOOP). False with errno set on failure; EACCES for a
    // machine key that would have to be created by a user other than root.
    [[nodiscard]] static bool Open(RegistryScope scope, const std::vector<std::string>& components, RegistryKey& out);
    // The same below an explicit root folder.
    [[nodiscard]] static bool OpenIn(const std::string& rootFolder, RegistryScope scope,
        const std::vector<std::string>& components, RegistryKey& out);

    // Sets a value. False with errno set on failure; EACCES in the machine
    // scope for any user but root.
    [[nodiscard]] bool SetValue(const std::string& name, uint32_t type, std::string_view data) const;
    // Deletes a value; errno ENOENT when there is none.
    [[nodiscard]] bool DeleteValue(const std::string& name) const;
    // Reads a value: errno ENOENT when it does not exist, EINVAL when its file
    // is not a value file.
    [[nodiscard]] bool QueryValue(const std::string& name, uint32_t& type, std::string& data) const;

    // Where the key's folder lay when it was opened.
    const std::string& Folder() const { return folder_; }

private:
    // The store's root folder and the key's own folder, held open: every
    // value is read and written relative to the folder the key was opened
    // on, whatever happens to the path afterwards.
    UniqueFd root_;
    UniqueFd key_;
    std::string folder_;
    RegistryScope scope_ = RegistryScope::User;
};

// The file-name form of a key or value name (exposed for tests).
std::string EncodeRegistryName(std::string_view name);

} // namespace platform
