#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <deque>

// The named fields of a request body (or the cookies of a request) in the
// order read: names and values side by side, duplicates kept, with a
// current field. Texts handed out stay valid until the list is cleared.
class FormFieldList {
public:
    FormFieldList() = default;
    FormFieldList(FormFieldList&&) noexcept = default;
    FormFieldList& operator=(FormFieldList&&) noexcept = default;
    FormFieldList(const FormFieldList&) = delete;
    FormFieldList& operator=(const FormFieldList&) = delete;

    // Appends a field with an empty value, makes it current and returns the
    // value for the reader to fill.
    XStr& Add(const XStr& name);
    XStr& Add(char16_t name);
    // The value of the first field named exactly name (case-sensitive), made
    // current; null (and no current field) when there is none.
    XStr* Find(const XStr& name);
    void Clear();

    int64_t GetCount() const { return static_cast<int64_t>(names_.size()); }
    const XStr& NameAt(int64_t index) const { return names_[static_cast<size_t>(index)]; }
    const XStr& ValueAt(int64_t index) const { return values_[static_cast<size_t>(index)]; }
    // The current field's value, or null.
    XStr* GetCurrent() const { return current_; }

private:
    std::deque<XStr> names_;
    std::deque<XStr> values_;
    XStr* current_ = nullptr;
};
