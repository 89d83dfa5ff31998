// The tag-reader program's memory on files whose tags are far larger than
// real ones, as tests/scanner/readtags/make_huge_tag_files.py makes them
// (all of them, or the ones named):
//
//   bench_tagreader_memory [NAME...]
//
// Each file is read in a child process of its own through the scanner's
// client by a fresh Ferndex-ReadTags, whose peak resident memory is the
// child's ru_maxrss of its reaped children, even when the program ended on
// the file; then what the result kept: the longest item value in UTF-8
// bytes, the most values of one item, the pictures and their bytes.
#include "foundation/audio/CodecAbi.h"
#include "foundation/formats/XTagList.h"
#include "scanner/TagReaderClient.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Kept {
    size_t longestValue = 0;
    size_t mostValues = 0;
    size_t pictures = 0;
    uint64_t pictureBytes = 0;
};

Kept WhatWasKept(XTagList& tags)
{
    Kept kept;
    for (int64_t i = 0; i < tags.GetCount(); ++i) {
        const XTagItem& item = *tags.At(i);
        if (item.name.StartsWith(u"_albumart_")) {
            ++kept.pictures;
            kept.pictureBytes += item.data.GetSize();
            continue;
        }
        const std::string value = item.value.ToUtf8();
        kept.longestValue = std::max(kept.longestValue, value.size());
        kept.mostValues = std::max<size_t>(kept.mostValues, std::count(value.begin(), value.end(), '\r') + 1);
    }
    return kept;
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path scratch = fs::temp_directory_path() / ("tundo-bench-tagmemory-" + std::to_string(::getpid()));
    const fs::path files = scratch / "files";
    // Failed files are logged into the data folder: a scratch one, never the user's.
    fs::create_directories(scratch / "data");
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    std::string command = std::string("/usr/bin/python3 ") + MAKE_HUGE_TAG_FILES;
    for (int i = 1; i < argc; ++i)
        command += std::string(" ") + argv[i];
    command += " " + files.string();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "could not make the files: %s\n", command.c_str());
        return 1;
    }
    std::vector<fs::path> audio;
    for (const auto& entry : fs::directory_iterator(files)) {
        if (entry.path().extension() != ".png")
            audio.push_back(entry.path());
    }
    std::sort(audio.begin(), audio.end());
    std::printf("%-20s %9s %5s %11s %13s %11s %9s %14s\n", "file", "MB", "read", "reader MB", "longest value",
                "most values", "pictures", "picture bytes");
    std::fflush(stdout);
    for (const fs::path& path : audio) {
        const pid_t child = ::fork();
        if (child < 0)
            return 1;
        if (child == 0) {
            XTagList tags;
            bool read = false;
            {
                TagReaderClient client;
                XTagList properties;
                AudioInfo info{};
                read = client.ReadFile(XStr(path.c_str(), true), tags, properties, info);
            }
            rusage usage{};
            (void)::getrusage(RUSAGE_CHILDREN, &usage);
            const Kept kept = WhatWasKept(tags);
            std::printf("%-20s %9.1f %5s %11.1f %13zu %11zu %9zu %14llu\n", path.filename().c_str(),
                        fs::file_size(path) / 1048576.0, read ? "yes" : "no", usage.ru_maxrss / 1024.0,
                        kept.longestValue, kept.mostValues, kept.pictures,
                        static_cast<unsigned long long>(kept.pictureBytes));
            std::fflush(stdout);
            ::_exit(0);
        }
        int status = 0;
        (void)::waitpid(child, &status, 0);
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
