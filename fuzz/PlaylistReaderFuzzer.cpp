#include "server/browse/PlaylistFile.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Playlist files come from the user's folders, the playlist store and
// station addresses. The first byte chooses the reader (even: M3U, odd:
// PLS); the rest is the file. Every row must hold a non-empty "filename",
// and an entry resolved again must stay what it was.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const XStr base(u"/lists/a/");
    PlaylistFile list;
    if (data[0] & 1)
        (void)ParsePlsText(list, bytes, base);
    else
        ParseM3uText(list, bytes, base);
    for (const auto& row : list.Rows) {
        const XStr filename = row->GetValue(u"filename");
        if (filename.IsEmpty())
            __builtin_trap();
        if (filename.View().starts_with(u'/') && ResolvePlaylistEntry(filename, base, true) != filename)
            __builtin_trap();
    }
    return 0;
}
