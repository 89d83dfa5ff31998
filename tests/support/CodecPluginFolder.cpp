/*
 * Finds built plug-in modules, copies them into a program folder laid out for a test, and reads
 * back the log lines the plug-ins wrote. MakeProgramFolder ties the first two together, looking up
 * each target and installing it under its own name.
 */
#include "tests/support/CodecPluginFolder.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

std::string TestCodecPluginFile(const std::string& target)
{
    const std::filesystem::path folder = std::filesystem::path(TUNDO_TEST_PLUGIN_DIR) / target;
    std::error_code error;
    // With the error code, a missing folder gives an empty loop instead of an exception of its
    // own, so it ends in the same message as a folder without a module.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".so")
            return entry.path().string();
    }
    throw std::runtime_error("test codec plug-in not built: " + folder.string());
}

std::string BuiltPluginFolder()
{
    return TUNDO_BUILT_PROGRAM_DIR;
}

std::string InstallPlugin(const std::string& source, const std::string& folder, const std::string& fileName)
{
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/" + fileName;
    // Replaces a file of that name, so a test can swap one plug-in for another.
    std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
    return path;
}

std::string MakeProgramFolder(const std::string& root, const std::vector<std::string>& decoderTargets)
{
    const std::string folder = root + "/program/";
    std::filesystem::create_directories(folder + "decoder");
    for (const std::string& target : decoderTargets)
        InstallPlugin(TestCodecPluginFile(target), folder + "decoder", target + ".so");
    return folder;
}

std::vector<std::string> ReadEventLog(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

int CountEvents(const std::vector<std::string>& log, const std::string& line)
{
    return static_cast<int>(std::count(log.begin(), log.end(), line));
}

} // namespace testsupport
