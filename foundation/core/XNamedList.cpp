/*
 * Keeps two parallel lists, row pointers and names, and owns the rows, which the pointer list
 * holds untyped. AddRow and Clear change both lists together, so that an index means the same row
 * in each.
 */
#include "foundation/core/XNamedList.h"

#include <memory>

XNamedList::~XNamedList() { Clear(); }

XStrList& XNamedList::AddRow(const char16_t* name)
{
    auto row = std::make_unique<XStrList>();
    names_.Add(name);
    // Takes the name back if the row cannot be stored; the unique_ptr then deletes the row.
    try {
        rows_.Add(row.get());
    } catch (...) {
        names_.RemoveAt(names_.GetCount() - 1);
        throw;
    }
    return *row.release();
}

XStrList* XNamedList::SelectRow(int64_t index)
{
    current_ = (index >= 0 && index < GetCount()) ? &GetRow(index) : nullptr;
    return current_;
}

XStrList* XNamedList::SelectNoIdentification()
{
    for (int64_t i = 0; i < names_.GetCount(); ++i) {
        if (names_.At(i).View() == u"{no-identification}")
            return SelectRow(i);
    }
    current_ = nullptr;
    return nullptr;
}

void XNamedList::Clear()
{
    for (int64_t i = 0; i < rows_.GetCount(); ++i)
        delete static_cast<XStrList*>(rows_.At(i));
    rows_.Reset();
    names_.Clear();
    // The row it pointed to has just been deleted.
    current_ = nullptr;
}
