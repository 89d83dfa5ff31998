#pragma once

// Files the scanner benchmarks read and write beside the programs they run.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The whole content of a file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A line-list file as the scanner reads it: UTF-16LE with its byte-order mark.
inline void WriteLineList(const std::filesystem::path& path, const std::vector<std::string>& lines)
{
    std::string bytes = "\xFF\xFE";
    for (const std::string& line : lines) {
        for (char c : line + "\r\n") {
            bytes.push_back(c);
            bytes.push_back('\0');
        }
    }
    std::ofstream(path, std::ios::binary) << bytes;
}
