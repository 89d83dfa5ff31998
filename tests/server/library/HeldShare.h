#pragma once

// A network share that stops answering, as the server child meets it: every
// call on the user's files at or below one folder (or one of several: shares
// that stop answering together) (a folder's listing, a
// playlist file, a folder's art, a stream's own file, a media folder's real
// path, and on request the steps of the look-ups of places that read it) is
// held where the server's test hooks are, until the test lets it go. The
// browse and device tests share it.

#include "server/common/UserFileCalls.h"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sharetest {

class HeldShare {
public:
    // What a held call was doing.
    enum class Call { FolderRead, PlaylistRead, FolderArt, StreamFile, MediaFolder, PlaceLookUp };

    // Holds the calls at or below folder from now on.
    explicit HeldShare(const std::filesystem::path& folder);
    // Holds the calls at or below any of folders from now on.
    explicit HeldShare(const std::vector<std::filesystem::path>& folders);
    // Lets every held call go, waits until every call on the user's files
    // has ended, and clears the hooks.
    ~HeldShare();
    HeldShare(const HeldShare&) = delete;
    HeldShare& operator=(const HeldShare&) = delete;

    // Holds, from now on, also the steps of the look-ups of places' real
    // paths that read the folder or below it (a share that stops answering
    // holds the look-up of every place on it): the folder's own step too,
    // which reads the share when the folder is its mount point. A look-up
    // whose walk only passes through a link at the folder (on the disk that
    // holds the link) is held as well.
    void HoldPlaceLookUps();
    // Waits (up to 30 s) until count calls of that kind are held.
    bool WaitUntilHeld(Call call, int count);
    // The calls held so far, of every kind (until Release, every one of them
    // is still held).
    int HeldInAll();
    // Whether a held call was made under BrowseMutex.
    bool HeldUnderBrowseMutex();
    // Lets the held calls go, and every later one pass.
    void Release();

private:
    void Hold(Call call, const std::u16string& path);

    std::vector<std::u16string> folders_;
    std::mutex lock_;
    std::condition_variable released_;
    std::map<Call, int> held_;
    bool underBrowseMutex_ = false;
    bool release_ = false;
};

} // namespace sharetest
