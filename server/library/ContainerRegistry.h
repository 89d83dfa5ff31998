#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <memory>
#include <vector>

// The container registry: every container the browse tree has shown since the
// server child started, each registered once and named from then on by its
// container index (its position in its bucket x 256 + the bucket), which
// stays valid for the life of the process.

// What a registered container is: the values of a record's Kind (and of
// NewContainer::kind). The numbers are the stored values and never change;
// 2 is not used.
enum ContainerKind : int32_t {
    kBrowseTreeContainer = 0,    // a level of the configured browse tree
    kFolderContainer = 1,        // a folder of the folder view
    kPlaylistContainer = 3,      // a playlist file's container
    kRadioLevelContainer = 4,    // a level of a radio directory (OPML or JSON)
    kDynamicContainer = 5,       // a level that dynamic browsing registers
    kPlaylistStoreContainer = 6, // the playlist store under the root
};

// One registered container.
struct STReturnedContainer {
    // Which of the compared texts were given as no text at all (not even an
    // empty one); a missing text never matches at registration.
    enum MissingText : uint8_t { MissingName = 1, MissingContainerLong = 2, MissingSql = 4 };

    uint32_t Key = 0;           // registration key; its low byte chooses the bucket
    int32_t ParentIndex = 0;    // container index of the parent; -1 for the root
    XStr Name;                  // the name shown (already the display name)
    XStr SortText;              // sort text written instead of the name; empty: the name
    XStr ContainerLong;         // the container path, rooted at "0\"
    int32_t AtoZLimiter = 0;    // the A-to-Z group letter's code; 0: no group
    XStr Sql;                   // the condition that selects the content; may be empty
    uint64_t ArtKey = 0;        // art key standing for the container; 0: none
    XStr ArtistText;            // handed down to child containers
    int32_t Year = 0;
    XStr GenreText;             // genre values joined by "; "
    int32_t Kind = kBrowseTreeContainer; // a ContainerKind
    uint64_t SegmentKey = 0;    // from name, artist text and condition; summed into short ids
    XStr OptionText;            // option text handed down to the children
    uint8_t MissingTexts = 0;   // MissingText bits
};

// What registers a container (clsDBInterface::ContainerAddToCache): its place,
// the texts its key and record are made of, and what the record hands down to
// its children. Callers name the fields they set; the rest keep these
// defaults. A null text is a missing text: it never matches and is written
// "(null)" into the keys.
struct NewContainer {
    int32_t kind = kBrowseTreeContainer; // the record's Kind, a ContainerKind
    int32_t parent = -1;              // container index of the parent; -1: none (the root itself)
    const char16_t* name = u"";       // the name shown
    const char16_t* sortText = u"";   // sort text written instead of the name; empty: the name
    const char16_t* path = u"";       // the container path, rooted at "0\" (the record's ContainerLong)
    const char16_t* sql = u"";        // the condition that selects the content
    uint64_t artKey = 0;              // art key standing for the container; 0: none
    const char16_t* artistText = u""; // handed down to child containers
    int32_t atoZ = 0;                 // the A-to-Z group letter's code; 0: no group
    const char16_t* genreText = u"";  // genre values joined by "; "
    const char16_t* optionText = u""; // option text handed down to the children
    int32_t year = 0;
};

// One bucket of the registry: the records in the order they were registered
// (positions never change, nothing is ever removed) and their positions
// sorted by key.
class STContainerCacheInt {
public:
    int64_t GetCount() const { return static_cast<int64_t>(Entries.size()); }
    // The first place in Order whose record has key; -1 when none has.
    int64_t FindFirst(uint32_t key) const;
    // Appends a record and enters its position in Order after every record
    // whose key is not greater; returns its position in Entries.
    int32_t Append(std::unique_ptr<STReturnedContainer> record);

    std::vector<std::unique_ptr<STReturnedContainer>> Entries;
    std::vector<int32_t> Order;
    // The key of the record at each place of Order: the searches run over
    // these contiguous keys instead of following every position to its record.
    std::vector<uint32_t> OrderKeys;
};

// The registration key: MD5 over the UTF-16LE units of "%d%s%s%s%d" (parent,
// name, container path, condition, A-to-Z letter), the digest's four
// little-endian 32-bit words XORed. A missing (null) text is written
// "(null)".
uint32_t ContainerRegistrationKey(int32_t parent, const char16_t* name, const char16_t* containerLong,
                                  const char16_t* sql, int32_t atoZ);

// The segment key of a container: MD5 over the UTF-8 bytes of "%s\t%s\t%s"
// (name, artist text, condition; a missing text is written "(null)") up to
// the first zero byte, and digest byte i XOR byte i + 8 as byte i of a
// little-endian 64-bit number.
uint64_t SegmentKey(const char16_t* name, const char16_t* artistText, const char16_t* sql);

// The segment key of every container whose path is exactly this: all search
// answers of one kind share their position in the short-id space.
inline constexpr uint64_t kUniqueSearchTitleSegmentKey = 0x0FFE712B3A0F92F2ull;

// The one-line description of a record for the debug log: name, " :: ",
// path, then " [SQL: ...]", " [AtoZ: c]" when set, and " [Seg: 0x...]".
XStr DescribeContainer(const STReturnedContainer& record);
