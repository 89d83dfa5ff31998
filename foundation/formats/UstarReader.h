#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// A reader of tar archives in the POSIX ustar layout, held in memory: 512-byte
// headers, each followed by its entry's body padded to a whole block, ended by
// a block of zeros or by the end of the data. It only walks the archive; what
// is written where is the caller's business, and every entry (whatever its
// type) is handed over as it stands, names unchecked.

struct UstarEntry {
    // The header's type flag: '0' (or NUL) a regular file, '5' a folder,
    // anything else another kind ('1' hard link, '2' symbolic link, '3' and '4'
    // devices, '6' FIFO, 'x' and 'g' pax headers, 'L' and 'K' GNU long names).
    char type = 0;
    // The prefix field, a "/" and the name field when the prefix is set, else
    // the name field: at most 256 bytes.
    std::string name;
    // The body (empty for every type but a file's, whose size the header gives;
    // the bodies of other types are stepped over).
    std::string_view data;

    bool IsRegularFile() const { return type == '0' || type == '\0'; }
    bool IsFolder() const { return type == '5'; }
};

struct UstarReadResult {
    bool complete = false; // the archive was read to its end
    std::string error;     // why it was not: "bad header checksum at byte 512", ...
};

// Calls visit for every entry in order until visit returns false (complete is
// then true). A header whose checksum does not match (neither the unsigned
// nor the signed sum), which is not marked "ustar", whose size is not an
// octal number, or whose body the data cuts short ends the walk with the
// reason in error; the entries before it were visited.
UstarReadResult ReadUstarArchive(std::string_view archive, const std::function<bool(const UstarEntry&)>& visit);
