/*
 * Picks one picture from a tag list in a single pass, holding two fallbacks until an exact kind
 * match ends the search early.
 */
#include "scanner/EmbeddedArt.h"

#include "foundation/formats/XTagList.h"

XTagItem* SelectMainPicture(XTagList& tags)
{
    XTagItem* first = nullptr;
    XTagItem* withoutKind = nullptr;
    XStr kind;
    XStr description;
    for (int n = 1;; ++n) {
        XTagItem* picture = tags.FindFrontCover(n, kind, description);
        if (!picture)
            break;
        if (EqualsNoCase(kind.GetText(), u"Front Album Cover"))
            return picture;
        if (!first)
            first = picture;
        // With another kind at 1 and an empty kind at 2, picture 2 is returned.
        if (!withoutKind && kind.IsEmpty())
            withoutKind = picture;
    }
    return withoutKind ? withoutKind : first;
}
