#pragma once

#include "foundation/core/XPtrList.h"
#include "foundation/core/XStrList.h"

#include <cstdint>

// A table of rows, each an XStrList with a name at the same index, and the row
// chosen last. The per-control-point option table: its owner fills it, picks a
// row by name and falls back to the row named "{no-identification}".
// Not safe for concurrent use.
class XNamedList {
public:
    XNamedList() = default;
    XNamedList(const XNamedList&) = delete;
    XNamedList& operator=(const XNamedList&) = delete;
    ~XNamedList();

    // Appends an empty row with that name and returns it.
    XStrList& AddRow(const char16_t* name);
    int64_t GetCount() const { return rows_.GetCount(); }
    XStrList& GetRow(int64_t index) { return *static_cast<XStrList*>(rows_.At(index)); }
    const XStr& GetName(int64_t index) const { return names_.At(index); }

    // Makes row index current and returns it; an index outside the table makes
    // no row current and returns null.
    XStrList* SelectRow(int64_t index);
    // Makes the first row named exactly "{no-identification}" current and returns
    // it; without one, no row is current and null is returned.
    XStrList* SelectNoIdentification();
    XStrList* GetCurrent() const { return current_; }

    // Deletes every row and name; no row is current.
    void Clear();

private:
    XPtrList rows_;
    XStrList names_;
    XStrList* current_ = nullptr;
};
