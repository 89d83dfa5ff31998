#pragma once

#include "foundation/core/XStr.h"

// The system's temporary folder ($TMPDIR or /tmp) with a trailing '/'.
XStr GetTempFolder();

// An empty file with a unique name, deleted again when the object ends.
// The files live in a folder of their own below the temporary folder,
// "Tundo-tmp-<uid>", which only the user may enter (0700, owned by the user,
// never a symlink), so no other user can see or replace them.
class XTempFile {
public:
    XTempFile() = default;
    ~XTempFile();
    XTempFile(const XTempFile&) = delete;
    XTempFile& operator=(const XTempFile&) = delete;

    // Deletes a file created before, then creates a new empty file named
    // prefix (default "TMP"), "-", the process's GUID as 32 hexadecimal
    // digits, "-", a process-wide counter from 1, then suffix (such as
    // ".wav"). Prefix and suffix are 8-bit texts and may be null. Taken names
    // are skipped, up to 100 tries; false (and an empty path) when no file
    // could be created.
    [[nodiscard]] bool Create(const char* prefix = nullptr, const char* suffix = nullptr);
    // The same in a folder the caller chose (with or without a trailing
    // '/'), which must already keep other users out.
    [[nodiscard]] bool CreateIn(const XStr& folder, const char* prefix = nullptr, const char* suffix = nullptr);

    // The full path of the created file; empty when none.
    XStr path;
};
