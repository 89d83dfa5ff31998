/*
 * Maps picture kind numbers to names and back through one table, in which a name's index is its
 * number.
 */
#include "foundation/audio/PictureKinds.h"

#include "foundation/core/XStr.h"

namespace {

constexpr const char16_t* kKindNames[] = {
    u"Other",
    u"32x32 File Icon",
    u"Other File Icon",
    u"Front Album Cover",
    u"Back Album Cover",
    u"Leaflet Page",
    u"Media",
    u"Lead Artist",
    u"Artist",
    u"Conductor",
    u"Band",
    u"Composer",
    u"Lyricist",
    u"Recording Location",
    u"During Recording",
    u"During Performance",
    u"Movie Screen Capture",
    u"Coloured Fish",
    u"Illustration",
    u"Band Logo",
    u"Publisher Logo",
};
constexpr uint32_t kKindCount = sizeof kKindNames / sizeof kKindNames[0];
// Catches an added or missing name, but not a swapped pair, which would silently renumber both.
static_assert(kKindCount == 21);

} // namespace

const char16_t* PictureKindName(uint32_t kind)
{
    return kind < kKindCount ? kKindNames[kind] : kKindNames[0];
}

int32_t PictureKindFromName(const char16_t* name)
{
    if (!name)
        return -1;
    for (uint32_t i = 0; i < kKindCount; ++i) {
        if (EqualsNoCase(name, kKindNames[i]))
            return static_cast<int32_t>(i);
    }
    // Unlike an unknown number, an unknown name does not fall back to "Other", so callers can tell
    // it from kind 0.
    return -1;
}
