// make-test-dsf <path> <DSD rate> <seconds> <channels>: writes a DSF file of
// a 1 kHz tone. The build makes the self-test's DSD reference files with it.
#include "tools/DsdTone.h"

#include <cstdio>
#include <cstdlib>

// Checks the arguments, builds the whole file in memory and only then opens the output, so bad
// arguments leave an existing file untouched. Exit code 2 means bad arguments, 1 a failed open or
// write.
int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: make-test-dsf <path> <DSD rate> <seconds> <channels>\n");
        return 2;
    }
    const unsigned long rate = std::strtoul(argv[2], nullptr, 10);
    const double seconds = std::strtod(argv[3], nullptr);
    const unsigned long channels = std::strtoul(argv[4], nullptr, 10);
    // Text without digits parses as 0 and fails here; the negated seconds test also rejects NaN.
    // 5644800 (128 x 44100) passes, 3072000 leaves 29100 and fails.
    if (rate < 2822400 || rate > 45158400 || rate % 44100 != 0 || !(seconds > 0 && seconds <= 10) || channels < 1 ||
        channels > 6) {
        std::fprintf(stderr, "make-test-dsf: bad rate, length or channel count\n");
        return 2;
    }
    const std::vector<uint8_t> file =
        dsdtone::MakeDsf(dsdtone::ModulateTone(static_cast<uint32_t>(rate), seconds, static_cast<uint16_t>(channels)),
                         static_cast<uint32_t>(rate));
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    // fclose comes first so the file is closed even after a short write; buffered data may fail
    // only at this flush.
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "make-test-dsf: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
