#include "foundation/formats/UstarReader.h"

#include <algorithm>
#include <array>

namespace {

constexpr size_t kBlock = 512;
// Header fields: offset and length.
constexpr size_t kNameAt = 0, kNameLength = 100;
constexpr size_t kSizeAt = 124, kSizeLength = 12;
constexpr size_t kChecksumAt = 148, kChecksumLength = 8;
constexpr size_t kTypeAt = 156;
constexpr size_t kMagicAt = 257;
constexpr size_t kPrefixAt = 345, kPrefixLength = 155;

// A NUL-terminated field, or the whole field when no NUL ends it.
std::string_view Field(std::string_view header, size_t at, size_t length)
{
    std::string_view field = header.substr(at, length);
    return field.substr(0, std::min(field.find('\0'), field.size()));
}

// An octal number field: blanks and NULs around the digits; false for a field
// with anything else or without digits (such as the GNU base-256 form).
bool ParseOctal(std::string_view field, uint64_t& value)
{
    size_t at = 0;
    while (at < field.size() && field[at] == ' ')
        ++at;
    value = 0;
    size_t digits = 0;
    for (; at < field.size() && field[at] >= '0' && field[at] <= '7'; ++at, ++digits) {
        if (value > (UINT64_MAX >> 3))
            return false;
        value = (value << 3) | static_cast<uint64_t>(field[at] - '0');
    }
    for (; at < field.size(); ++at) {
        if (field[at] != ' ' && field[at] != '\0')
            return false;
    }
    return digits > 0;
}

bool IsZeroBlock(std::string_view block)
{
    return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

// The header's checksum field against the sums of its bytes with the field
// itself counted as blanks; old writers summed signed bytes.
bool ChecksumMatches(std::string_view header)
{
    uint64_t stored = 0;
    if (!ParseOctal(header.substr(kChecksumAt, kChecksumLength), stored))
        return false;
    int64_t unsignedSum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        const bool inField = i >= kChecksumAt && i < kChecksumAt + kChecksumLength;
        const char c = inField ? ' ' : header[i];
        unsignedSum += static_cast<unsigned char>(c);
        signedSum += static_cast<signed char>(c);
    }
    return static_cast<int64_t>(stored) == unsignedSum || static_cast<int64_t>(stored) == signedSum;
}

std::string At(const char* what, size_t offset)
{
    return std::string(what) + " at byte " + std::to_string(offset);
}

} // namespace

UstarReadResult ReadUstarArchive(std::string_view archive, const std::function<bool(const UstarEntry&)>& visit)
{
    UstarReadResult result;
    size_t offset = 0;
    while (true) {
        if (offset == archive.size()) {
            // Some writers leave out the closing zero blocks.
            result.complete = true;
            return result;
        }
        if (archive.size() - offset < kBlock) {
            result.error = At("header cut short", offset);
            return result;
        }
        const std::string_view header = archive.substr(offset, kBlock);
        if (IsZeroBlock(header)) {
            result.complete = true;
            return result;
        }
        if (!ChecksumMatches(header)) {
            result.error = At("bad header checksum", offset);
            return result;
        }
        if (header.substr(kMagicAt, 5) != "ustar") {
            result.error = At("not a ustar header", offset);
            return result;
        }
        uint64_t size = 0;
        if (!ParseOctal(header.substr(kSizeAt, kSizeLength), size)) {
            result.error = At("bad entry size", offset);
            return result;
        }
        UstarEntry entry;
        entry.type = header[kTypeAt];
        const std::string_view prefix = Field(header, kPrefixAt, kPrefixLength);
        const std::string_view name = Field(header, kNameAt, kNameLength);
        if (!prefix.empty()) {
            entry.name.assign(prefix);
            entry.name += '/';
        }
        entry.name += name;

        // Links, devices, FIFOs and folders carry no body whatever their size
        // field says; every other type (files, pax and GNU headers) has one.
        const bool hasBody = !(entry.type >= '1' && entry.type <= '6');
        const size_t bodyAt = offset + kBlock;
        const uint64_t available = archive.size() - bodyAt;
        if (hasBody && size > available) {
            result.error = At("entry body cut short", offset);
            return result;
        }
        const uint64_t bodyBlocks = hasBody ? (size + kBlock - 1) / kBlock : 0;
        if (entry.IsRegularFile())
            entry.data = archive.substr(bodyAt, static_cast<size_t>(size));
        if (!visit(entry)) {
            result.complete = true;
            return result;
        }
        // The padding of the last block may be missing at the very end.
        offset = static_cast<size_t>(std::min<uint64_t>(bodyAt + bodyBlocks * kBlock, archive.size()));
    }
}
