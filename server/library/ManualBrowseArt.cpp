/*
 * Keeps the pictures of one folder and finds them by a number computed from the file name. Load
 * fills Entries in the order the files are found and sorts Order, a list of indexes into Entries,
 * by key. Find searches Order, so it answers from the last Load, and hands out either the bytes
 * kept in memory or the file read afresh.
 */
#include "server/library/ManualBrowseArt.h"

#include "foundation/files/XFile.h"
#include "foundation/files/XFindFiles.h"
#include "foundation/files/XPath.h"
#include "foundation/image/ImageReencode.h"
#include "foundation/image/XImage.h"
#include "server/library/SortTables.h"

#include <algorithm>

namespace {

bool IsAsciiLetterOrDigit(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

} // namespace

// Case and punctuation do not count, and the position i advances on letters and digits alone: "Ab"
// and "a-B" both give 97*98 + 98*197 = 28812. Text without any gives 0, the sum wraps at 32 bits,
// and different names can share a key.
uint32_t NameKey(const XStr& text)
{
    uint32_t sum = 0;
    uint32_t i = 0;
    for (char16_t c : text.View()) {
        if (!IsAsciiLetterOrDigit(c))
            continue;
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
        ++i;
        sum += c * (i * c + 1);
    }
    return sum;
}

bool HasImageExtension(const XStr& name)
{
    const XStr extension = GetExtension(name);
    for (const char16_t* image : {u".jpg", u".jpeg", u".png", u".webp", u".bmp", u".gif"}) {
        if (extension.CompareNoCase(image) == 0)
            return true;
    }
    return false;
}

void clManualBrowseArt::Load(const XStr& folder, uint32_t colour, bool preload)
{
    Entries.clear();
    Order.clear();
    XFindFiles find(u"*.*", folder);
    while (find.Next()) {
        const XFindData& data = find.findData;
        if (data.IsFolder() || data.IsHidden() || !HasImageExtension(data.cFileName))
            continue;
        auto art = std::make_unique<STManualArt>();
        const XStr& name = data.cFileName;
        // The length without the extension and its dot: "Rock.png" gives 8 - 4 = 4, so the key is
        // that of "Rock".
        const int dot = name.GetLength() - GetExtension(name).GetLength();
        art->Key = NameKey(name.Mid(1, dot));
        art->Path = find.entryPath;
        // Otherwise the path alone is kept, and Find reads the file on every request.
        if (colour != kNoRecolour || preload) {
            // A file that cannot be read keeps no bytes and is read again when asked.
            if (ReadFileToBuffer(art->Path, art->Bytes) && art->Bytes.GetSize() > 0)
                RecolourImageBackground(art->Bytes, colour, XImage::TypeJpeg);
            else
                art->Bytes = XBuffer();
        }
        Entries.push_back(std::move(art));
    }
    Order.resize(Entries.size());
    for (size_t i = 0; i < Order.size(); ++i)
        Order[i] = static_cast<int32_t>(i);
    // Search must compare with the same CompareFirstKey, or its halving would miss entries.
    std::stable_sort(Order.begin(), Order.end(),
                     [this](int32_t a, int32_t b) { return CompareFirstKey(Entries[a]->Key, Entries[b]->Key) < 0; });
}

int64_t clManualBrowseArt::Search(uint32_t key) const
{
    int64_t lo = 0;
    // Signed, so that an empty list starts at -1 and skips the loop. The result is a place in
    // Order, not in Entries; among equal keys it may be any of them.
    int64_t hi = static_cast<int64_t>(Order.size()) - 1;
    while (hi >= lo) {
        const int64_t mid = (lo + hi) / 2;
        const int order = CompareFirstKey(Entries[Order[mid]]->Key, key);
        if (order > 0)
            hi = mid - 1;
        else if (order == 0)
            return mid;
        else
            lo = mid + 1;
    }
    return -1;
}

// True means the key is known, not that there are bytes: the buffer is left empty when the copy or
// the read fails. For an unknown key it is not touched.
bool clManualBrowseArt::Find(uint32_t key, XBuffer& buffer) const
{
    const int64_t place = Search(key);
    if (place < 0)
        return false;
    const STManualArt& art = *Entries[Order[place]];
    if (art.Bytes.GetSize() > 0) {
        if (!buffer.Assign(art.Bytes.GetData(), art.Bytes.GetSize()))
            buffer = XBuffer();
    } else if (!ReadFileToBuffer(art.Path, buffer)) {
        buffer = XBuffer();
    }
    return true;
}
