#pragma once

#include <string>

// The per-user folders of the XDG base-directory and user-dirs rules. Every
// function returns an absolute path without a trailing slash, or an empty
// string when the folder cannot be named; none of them creates anything.
namespace platform {

// $HOME when absolute, else the home folder of the user's account.
std::string HomeFolder();
// ${XDG_DATA_HOME:-$HOME/.local/share}; a relative XDG_DATA_HOME is ignored.
std::string DataHomeFolder();
// ${XDG_CONFIG_HOME:-$HOME/.config}; a relative XDG_CONFIG_HOME is ignored.
std::string ConfigHomeFolder();
// The folder that xdg-user-dir names for kind ("MUSIC", "DOCUMENTS", ...):
// XDG_<kind>_DIR from user-dirs.dirs in the config folder, else from the
// environment; a missing or unusable entry (or one naming the home folder
// itself) gives $HOME/<fallbackName>.
std::string UserFolder(const char* kind, const char* fallbackName);
// $TMPDIR when absolute, else "/tmp".
std::string TempFolder();
// The name of the account the process runs as (its real user); empty when
// the system cannot tell.
std::string UserAccountName();

} // namespace platform
