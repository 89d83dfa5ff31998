/*
 * Stores names and values in two deques that grow together. Appending to a deque does not move its
 * elements, so the value pointers handed out, and current_, survive later additions.
 */
#include "server/webconfig/FormFieldList.h"

XStr& FormFieldList::Add(const XStr& name)
{
    names_.push_back(name);
    values_.emplace_back();
    current_ = &values_.back();
    return *current_;
}

XStr& FormFieldList::Add(char16_t name)
{
    const char16_t text[2] = {name, 0};
    return Add(XStr(text));
}

XStr* FormFieldList::Find(const XStr& name)
{
    current_ = nullptr;
    for (size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) {
            current_ = &values_[i];
            break;
        }
    }
    return current_;
}

void FormFieldList::Clear()
{
    names_.clear();
    values_.clear();
    // Left as it was, it would point to a destroyed value.
    current_ = nullptr;
}
