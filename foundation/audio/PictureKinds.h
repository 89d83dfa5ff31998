#pragma once

#include <cstdint>

// The kinds of embedded pictures, numbered as ID3v2 APIC frames and FLAC
// picture blocks number them (0 to 20). Their names are what album-art items
// carry after "_albumart_<n>_": 3 is "Front Album Cover", 4 "Back Album
// Cover". This is the one table of them; every reader and writer of picture
// items uses it.

// The name of a picture kind; numbers outside 0 to 20 are "Other", as 0 is.
const char16_t* PictureKindName(uint32_t kind);
// The number of a kind name (A to Z compared without case); -1 when the name
// is none of the table's.
int32_t PictureKindFromName(const char16_t* name);
