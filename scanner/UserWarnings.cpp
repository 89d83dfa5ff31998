/*
 * Holds the current problems in a map by key and mirrors that map to a text file. Raising or
 * clearing a problem changes the map under the lock and, while still holding it, has Save write
 * the whole file anew. The number an entry gets when first raised decides its line's place in the
 * file.
 */
#include "scanner/UserWarnings.h"

#include "foundation/files/XFile.h"
#include "foundation/files/XPath.h"
#include "server/common/DebugLog.h"

#include <algorithm>
#include <vector>

UserWarnings::UserWarnings()
    : UserWarnings(GetUserWarningLogPath())
{
}

UserWarnings::UserWarnings(const XStr& path)
    : path_(path)
{
}

void UserWarnings::Raise(const std::string& key, const XStr& message)
{
    std::lock_guard guard(lock_);
    // An existing entry is left as it is here, so raising the same text again returns without
    // touching the disk.
    auto [it, added] = entries_.try_emplace(key);
    if (!added && it->second.message == message)
        return;
    if (added) {
        // A problem cleared and raised again counts as new: it gets a higher number and a fresh
        // stamp, and its line moves to the end.
        it->second.order = ++raised_;
        it->second.stamp = FormatLogTimestamp();
    }
    it->second.message = message;
    SendToDebugOutput(message);
    Save();
}

void UserWarnings::Clear(const std::string& key)
{
    std::lock_guard guard(lock_);
    if (entries_.erase(key) > 0)
        Save();
}

void UserWarnings::ClearStartingWith(const std::string& prefix, const std::set<std::string>& keep)
{
    std::lock_guard guard(lock_);
    bool changed = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
        // A key shorter than prefix does not match; an empty prefix matches every key.
        if (it->first.compare(0, prefix.size(), prefix) == 0 && keep.count(it->first) == 0) {
            it = entries_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed)
        Save();
}

void UserWarnings::ClearAll()
{
    std::lock_guard guard(lock_);
    entries_.clear();
    // Saves even when the map was already empty, because an old file is never loaded into it and
    // may still be on disk.
    Save();
}

bool UserWarnings::Has(const std::string& key) const
{
    std::lock_guard guard(lock_);
    return entries_.count(key) > 0;
}

void UserWarnings::Save()
{
    if (path_.IsEmpty())
        return;
    if (entries_.empty()) {
        if (PathExists(path_))
            (void)DeleteFileByPath(path_);
        return;
    }
    // Oldest problem first, as a reader of a log expects.
    std::vector<const Entry*> ordered;
    for (const auto& [key, entry] : entries_)
        ordered.push_back(&entry);
    // The map iterates in key order, so the raise order has to be restored here.
    std::sort(ordered.begin(), ordered.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
    std::string text;
    for (const Entry* entry : ordered) {
        text += XStr::Formatted(u"%s %s", entry->stamp, entry->message).ToUtf8();
        text += '\n';
    }
    // A failed write keeps the previous lines; the next change tries again.
    (void)WriteWholeFile(path_, text.data(), text.size());
}
