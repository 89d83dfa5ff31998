/*
 * Settles what it can from the entry's text, then its extension, before asking the file system
 * where a path leads.
 */
#include "server/library/PlaylistEntryCheck.h"

#include "foundation/core/XStrList.h"
#include "foundation/files/XPath.h"
#include "foundation/net/XUrl.h"

namespace {

bool HasDecodedExtension(const XStrList& extensions, const XStr& path)
{
    const XStr extension = GetExtension(path);
    // A bare "." stands for no extension and fails even if the list holds one.
    return !extension.Equals(u".") && extensions.Contains(extension.GetText(), true);
}

bool Refuse(XStr* reason, const char16_t* why)
{
    if (reason)
        *reason = why;
    return false;
}

} // namespace

bool IsAcceptedPlaylistEntry(const XStrList& decoderExtensions, const XStr& entry, XStr* reason)
{
    if (IsHttpUrl(entry))
        return true;
    if (entry.IsEmpty())
        return Refuse(reason, u"empty entry");
    if (entry.Find(u"://") > 0)
        return Refuse(reason, u"not an http or https address");
    if (!HasDecodedExtension(decoderExtensions, entry))
        return Refuse(reason, u"no audio file extension");
    XStr target;
    switch (FindPathTarget(entry, target)) {
    // A missing file passes here; the stream look-up runs this check again and judges whatever is
    // there by then.
    case XPathTarget::Missing:
        return true;
    case XPathTarget::Other:
        return Refuse(reason, u"not a regular file");
    case XPathTarget::RegularFile:
        break;
    }
    // The entry's own name has passed; this tests the name it leads to, so "song.mp3" linked to
    // "notes.txt" is refused.
    if (!HasDecodedExtension(decoderExtensions, target))
        return Refuse(reason, u"leads to a file without an audio file extension");
    return true;
}
