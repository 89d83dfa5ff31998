#pragma once

#include "foundation/core/XStr.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

// The audio formats the server offers, as the user may extend them: rows of
// an extension, the protocolInfo of a file of that extension and the MIME type
// it is served with, read from "TundoUPnPDefinedAudioTypesv5.txt" of the
// instance folder (written with the built-in rows when it is missing or
// empty). protocolInfo, the SourceProtocolInfo list, Content-Type and the item
// classes read it.

inline constexpr const char16_t* kDefinedAudioTypesFileName = u"TundoUPnPDefinedAudioTypesv5.txt";

// One row, texts as the file holds them (not trimmed, case kept).
struct DefinedAudioType {
    XStr Extension; // with its leading dot (".flac")
    XStr ProtocolInfo;
    XStr MimeType;
};

// The rows in file order. Look-ups take the first row that matches, so an
// earlier row hides a later one of the same extension. Filled once by the
// library object's constructor and never changed afterwards: read without a
// lock (the item writer of a page reads it outside BrowseMutex).
class DefinedAudioTypeTable {
public:
    bool IsEmpty() const { return Rows.empty(); }
    size_t GetCount() const { return Rows.size(); }
    // Appends a row; it becomes Current.
    void Add(const XStr& extension, const XStr& protocolInfo, const XStr& mimeType);
    // The first row whose extension equals extension, ASCII letters A to Z
    // compared without case (other characters must be equal); null when none.
    const DefinedAudioType* Find(std::u16string_view extension) const;
    // The first row whose extension the text ends with, compared the same
    // way; null when none.
    const DefinedAudioType* FindEndOf(std::u16string_view text) const;

    std::vector<std::unique_ptr<DefinedAudioType>> Rows;
    DefinedAudioType* Current = nullptr; // the row added last
};

// One built-in row.
struct BuiltInAudioType {
    const char16_t* extension;
    const char16_t* protocolInfo;
    const char16_t* mimeType;
};
// The 19 rows the file is written with when it is missing or empty, in order.
std::span<const BuiltInAudioType> BuiltInAudioTypes();

// Whether a and b are equal with the ASCII letters A to Z compared without
// case (every other character must be equal), as extensions are compared.
bool ExtensionEquals(std::u16string_view a, std::u16string_view b);
