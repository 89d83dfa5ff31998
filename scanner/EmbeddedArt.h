#pragma once

class XTagList;
struct XTagItem;

// The embedded picture a track's art is made from: pictures are looked at by
// number 1, 2, 3, ...; the first whose kind is "Front Album Cover" (A to Z
// compared without case) wins at once, failing that the first without a
// kind, failing that the first. Null when the tags hold no picture.
XTagItem* SelectMainPicture(XTagList& tags);
