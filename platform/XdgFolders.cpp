/*
 * Works out per-user folder paths and the account name from environment variables, the account
 * database and the user-dirs.dirs file, afresh on each call with no cached state. HomeFolder is
 * the base: the data and config folders fall back to a name below it, and UserFolder looks for its
 * file in the config folder. An environment value that is unset or not absolute is passed over for
 * the next source. When no home folder can be found, whatever depends on it comes back empty.
 */
#include "platform/XdgFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

namespace platform {

namespace {

bool IsAbsolute(const char* path)
{
    return path && path[0] == '/';
}

std::string WithoutTrailingSlashes(std::string path)
{
    // The size test keeps the root folder: "/a//" becomes "/a", but "//" stops at "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string FolderBelowHome(const char* name)
{
    std::string home = HomeFolder();
    if (home.empty())
        return {};
    // The root is the one home that already ends in a slash, so "/" gives "/.config" and "/home/u"
    // gives "/home/u/.config".
    if (home != "/")
        home += '/';
    return home + name;
}

// A value of user-dirs.dirs: "$HOME/sub" or "/absolute", in double quotes,
// with backslash escapes. Empty when the line does not follow that form.
std::string ParseUserDirsValue(std::string_view value)
{
    if (value.size() < 2 || value.front() != '"')
        return {};
    std::string text;
    size_t i = 1;
    for (; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size())
            ++i;
        text += value[i];
    }
    // The loop stops at the closing quote, so reaching the end means the quote is missing. Text
    // after the closing quote is ignored.
    if (i >= value.size())
        return {};
    // $HOME must be a whole path component: "$HOME/Music" leaves "/Music", while "$HOMES/x" leaves
    // "S/x" and is refused.
    if (text.rfind("$HOME", 0) == 0) {
        std::string rest = text.substr(5);
        if (!rest.empty() && rest.front() != '/')
            return {};
        std::string home = HomeFolder();
        if (home.empty())
            return {};
        text = home + rest;
    }
    if (text.empty() || text.front() != '/')
        return {};
    return WithoutTrailingSlashes(text);
}

// The account entry of the process's real user; its texts point into buffer.
bool LookUpOwnAccount(passwd& entry, std::vector<char>& buffer)
{
    // sysconf gives -1 when the system names no limit; the fixed size then takes over.
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    buffer.assign(size > 0 ? static_cast<size_t>(size) : 16384, 0);
    passwd* found = nullptr;
    return getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found;
}

} // namespace

std::string HomeFolder()
{
    const char* home = std::getenv("HOME");
    if (IsAbsolute(home))
        return WithoutTrailingSlashes(home);
    // The buffer has to outlive entry, whose pw_dir points into it; the result is copied into a
    // string before both go.
    std::vector<char> buffer;
    passwd entry {};
    if (!LookUpOwnAccount(entry, buffer) || !IsAbsolute(entry.pw_dir))
        return {};
    return WithoutTrailingSlashes(entry.pw_dir);
}

std::string UserAccountName()
{
    std::vector<char> buffer;
    passwd entry {};
    if (!LookUpOwnAccount(entry, buffer) || !entry.pw_name)
        return {};
    return entry.pw_name;
}

std::string DataHomeFolder()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    if (IsAbsolute(data))
        return WithoutTrailingSlashes(data);
    return FolderBelowHome(".local/share");
}

std::string ConfigHomeFolder()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (IsAbsolute(config))
        return WithoutTrailingSlashes(config);
    return FolderBelowHome(".config");
}

std::string UserFolder(const char* kind, const char* fallbackName)
{
    const std::string key = std::string("XDG_") + kind + "_DIR";
    std::string found;
    std::string config = ConfigHomeFolder();
    if (!config.empty()) {
        std::ifstream file(config + "/user-dirs.dirs");
        std::string line;
        while (std::getline(file, line)) {
            std::string_view view(line);
            while (!view.empty() && (view.front() == ' ' || view.front() == '\t'))
                view.remove_prefix(1);
            // The second substr runs only when the whole key matched, so its start can't lie past
            // the end of the view and throw.
            if (view.substr(0, key.size()) != key || view.substr(key.size(), 1) != "=")
                continue;
            // The loop doesn't stop at a match, so the last line for the key wins. A malformed
            // last line empties the result again and sends the search to the environment.
            found = ParseUserDirsValue(view.substr(key.size() + 1));
        }
    }
    if (found.empty()) {
        const char* fromEnvironment = std::getenv(key.c_str());
        if (IsAbsolute(fromEnvironment))
            found = WithoutTrailingSlashes(fromEnvironment);
    }
    // xdg-user-dirs points a disabled folder at the home folder itself.
    if (!found.empty() && found != HomeFolder())
        return found;
    return FolderBelowHome(fallbackName);
}

std::string TempFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    if (IsAbsolute(tmp))
        return WithoutTrailingSlashes(tmp);
    return "/tmp";
}

} // namespace platform
