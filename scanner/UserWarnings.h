#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

// The problems of the scanner that the user must see, kept as the lines of
// "userwarning.txt" in the instance folder (which the status page shows): one
// line per current problem, stamped "[date time]" when it first appeared. A
// problem that clears takes its line away; without problems the file is gone.
// Each problem has a key of the raiser's choosing ("write", "fieldlist:3").
// Safe to use from several threads.
class UserWarnings {
public:
    // The file of the current instance, taken now.
    UserWarnings();
    explicit UserWarnings(const XStr& path);
    UserWarnings(const UserWarnings&) = delete;
    UserWarnings& operator=(const UserWarnings&) = delete;

    // Adds the problem, or changes its text (keeping its stamp), and rewrites
    // the file when anything changed. The message also goes to the debug output.
    void Raise(const std::string& key, const XStr& message);
    // Drops the problem of that key.
    void Clear(const std::string& key);
    // Drops every problem whose key begins with prefix, except those of keep.
    void ClearStartingWith(const std::string& prefix, const std::set<std::string>& keep = {});
    // Drops every problem, also those a previous run left in the file.
    void ClearAll();

    bool Has(const std::string& key) const;

private:
    struct Entry {
        uint64_t order = 0; // when it was raised, among the current problems
        XStr stamp;
        XStr message;
    };

    // Writes the file from the entries, or deletes it when there are none
    // (the caller holds the lock).
    void Save();

    XStr path_;
    mutable std::mutex lock_;
    std::map<std::string, Entry> entries_;
    uint64_t raised_ = 0;
};
