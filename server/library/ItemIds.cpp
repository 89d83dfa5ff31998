/*
 * Splits an item id by position into letter, number and parent id, without checking that the
 * letter is a known one.
 */
#include "server/library/ItemIds.h"

bool ParseItemId(const XStr& id, ItemIdParts& parts)
{
    parts = ItemIdParts();
    if (id.IsEmpty())
        return false;
    parts.Prefix = id.CharAt(1);
    const XStr number(id.GetText() + 1);
    parts.Number = parts.Prefix == u'd' ? ParseInt64(number) : static_cast<int64_t>(number.ToUInt64());
    const int parent = id.Find(u"-co");
    // The position counts from 1, so as an offset it skips the hyphen: "d12-co7" gives 4 and
    // "co7".
    if (parent > 0)
        parts.ParentId = XStr(id.GetText() + parent);
    return true;
}
