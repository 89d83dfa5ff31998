#pragma once

#include "server/webconfig/FolderBrowsing.h"
#include "server/webconfig/PageFramework.h"

class PinAuthority;

// "/folders": the two watch-folder lists of the instance ("MediaFoldersWatch.txt",
// the music the scanner indexes; "PlaylistFoldersWatch.txt", the folders of
// playlists) with a remove button per folder, and the folder browser through
// which a folder is added. A change of the media list asks the supervisor to
// rescan for changes ('s') for an enabled instance. Browsing and adding show
// the server's folders, so from another computer they need a PIN session.
// A request waits for the folders it names at most kFolderWaitLimit in all
// (the browser's check and listing, the check of an added folder); a folder
// that does not answer by then is said, and nothing is added for it.
class CPageFolders : public clsRequestHandler {
public:
    // network: the servers of "\\"; mountTable: the source of the root list.
    CPageFolders(PinAuthority& pins, NetworkFolderList& network, MountTableReader mountTable);

    NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                             NPT_HttpResponse& response) override;
    XStr GetTitle() override;
    htmlBuilder GetBody(NPT_HttpRequest& request, const NPT_HttpRequestContext& context) override;

private:
    void WriteBrowser(htmlBuilder& body, XStr path, const XStr& listWord, FolderDeadline deadline);

    PinAuthority& pins_;
    NetworkFolderList& network_;
    MountTableReader mountTable_;
};

// Appends one list section: the folders of the list word ("Media" or
// "Playlist") with their remove buttons, "Add Folder..." and "Edit as plain
// text".
void WriteFolderListSection(htmlBuilder& body, const XStr& word, const XStrList& folders);
