#pragma once

#include "foundation/core/XBuffer.h"
#include "foundation/core/XStr.h"

#include <cstdint>
#include <memory>
#include <vector>

// The user's own images: pictures the user put into a folder, each named like
// the browse entry it stands for ("Rock.jpg" for the genre Rock), found by the
// NameKey of that name.

// The key of a name for the user images: every character that is not an
// ASCII letter or digit removed, then the sum over the rest (A to Z folded to
// lower case), i = 1, 2, ...: c x (i x c + 1), wrapping at 32 bits.
uint32_t NameKey(const XStr& text);

// Whether the name ends in an image extension: ".jpg", ".jpeg", ".png",
// ".webp", ".bmp" or ".gif" (ASCII case ignored).
bool HasImageExtension(const XStr& name);

// One user image.
struct STManualArt {
    uint32_t Key = 0; // NameKey of the file name without its extension
    XStr Path;        // full path of the image file
    XBuffer Bytes;    // the image read in advance (recoloured, as JPEG); empty: read at request
};

// A sorted list of user images: the records in folder listing order and their
// positions sorted by key. A loaded list is not changed again (a reload makes
// a new list), so readers on other threads may keep using it.
class clManualBrowseArt {
public:
    // Colour value that leaves the images' colours as they are.
    static constexpr uint32_t kNoRecolour = 12345;

    // Rebuilds the list from the folder's image files (no sub-folders, no
    // hidden files). With a colour other than kNoRecolour, or preload set,
    // each image is read now, its background painted in the colour (none with
    // kNoRecolour) and re-encoded as JPEG.
    void Load(const XStr& folder, uint32_t colour, bool preload);
    // True when an image has the key; its bytes go to buffer (from memory, or
    // read from its file now: whatever that read gives, even nothing).
    bool Find(uint32_t key, XBuffer& buffer) const;
    // The place in Order of a record with the key; -1 when there is none.
    int64_t Search(uint32_t key) const;

    int64_t GetCount() const { return static_cast<int64_t>(Entries.size()); }

    std::vector<std::unique_ptr<STManualArt>> Entries;
    std::vector<int32_t> Order;
};
