/*
 * Answers a request for the folders page: it applies the removals and additions the form asks for
 * to the two watch lists, then writes either the lists or the folder browser. SetupResponse
 * decides first whether the request may see the server's folders. GetBody then loads both lists
 * from their files afresh, so no list is kept between requests, and saves each change before it
 * writes any of the page. One deadline is passed through the additions and then the browser, so
 * time spent waiting in one step is gone for the next. Problems are gathered as notices and shown
 * above the lists or browser.
 */
#include "server/webconfig/FoldersPage.h"

#include "foundation/files/XFolderList.h"
#include "foundation/files/XPath.h"
#include "server/common/ControlCommands.h"
#include "server/common/DataFolder.h"
#include "server/common/LineListFile.h"
#include "server/webconfig/PageHelpers.h"
#include "server/webconfig/PinAccess.h"
#include "server/webconfig/RequestParameters.h"
#include "server/webconfig/SiteAccess.h"

#include <vector>

namespace {

constexpr const char16_t* kMediaFile = u"MediaFoldersWatch.txt";
constexpr const char16_t* kPlaylistFile = u"PlaylistFoldersWatch.txt";
constexpr std::u16string_view kNetworkRoot = u"\\\\";

XStr PagePath()
{
    return MakeInstancePath(u"/folders");
}

XStr SaveFailureText(const char16_t* fileName)
{
    return XStr::Formatted(u"Could not save %s", XStr(fileName));
}

bool AsksForServerFolders(FormFieldList& fields)
{
    // The browser needs both of its fields, the same condition on which GetBody writes it.
    // Removals are not counted, because they make no call on the folder they name.
    return (fields.Find(u"Browsing") && fields.Find(u"Browsing-What")) || fields.Find(u"Add-Media-Folder")
        || fields.Find(u"Add-Playlist-Folder");
}

// One list of the page and what a request did to it.
struct WatchList {
    const char16_t* file;
    XStrList folders;
    // Set only after a successful write, so a failed or needless save announces no change and asks
    // for no rescan.
    bool changed = false;

    // Writes the list when it differs from the file.
    void Save(XStrList& notices)
    {
        switch (WriteLineListIfChanged(folders, XStr(file))) {
        case LineListWrite::Unchanged:
            break;
        case LineListWrite::Written:
            changed = true;
            break;
        case LineListWrite::Failed:
            notices.Add(SaveFailureText(file).GetText());
            break;
        }
    }
    void Remove(const XStr& folder, XStrList& notices)
    {
        (void)folders.RemoveAll(folder.GetText());
        // Removing a folder that is not in the list also comes here; the save then finds no
        // difference from the file, and nothing is announced. The folder is not checked first, so
        // one that no longer exists can still be removed.
        Save(notices);
    }
    // A folder that did not answer by deadline is not added: the list and
    // its file stay as they were.
    void Add(const XStr& folder, bool dropNested, FolderDeadline deadline, XStrList& notices)
    {
        // The check comes before the list is touched, so each refusal can return without undoing
        // anything. Missing is meant for browsing, but is handled like Refused so that a folder
        // that leads nowhere is not added.
        switch (CheckServerFolderBy(folder, FolderUse::Adding, deadline)) {
        case FolderCheck::Allowed:
            break;
        case FolderCheck::Unanswered:
            notices.Add(FolderUnansweredText(folder).GetText());
            return;
        case FolderCheck::Missing:
        case FolderCheck::Refused:
            notices.Add(NotAllowedFolderText(folder).GetText());
            return;
        }
        // A folder already listed ends here without a notice and without a save.
        if (folders.Contains(folder.GetText(), false))
            return;
        folders.Add(folder.GetText());
        if (dropNested)
            (void)RemoveDuplicateAndNestedFolders(folders);
        // One save covers both the addition and the clean-up of nested folders, so the file does
        // not hold the state between them.
        Save(notices);
    }
};

void WriteNotice(htmlBuilder& body, const XStr& text)
{
    body.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"tundostatus center"), MakeText(text));
}

HtmlPairList BrowseFields(const XStr& path, const XStr& listWord)
{
    // The list word travels with each step of the browser, so that the folder chosen at the end
    // goes to the list the user started from. An empty path asks for the root list.
    return {{XStr(u"Browsing"), path}, {XStr(u"Browsing-What"), listWord}};
}

XStr StatusText(const FolderListing& listing, const XStr& path)
{
    const bool found = listing.totalFiles > 0 || listing.totalFolders > 0;
    // The order of these tests matters. A missing or forbidden folder is reported as such whatever
    // was counted, while any other error gives way to the counts: a listing that stopped with code
    // 5 after 3 files and 1 folder says "Found 3 files and 1 folders", and shows the code only
    // when nothing was found.
    if (listing.error == ENOENT || listing.error == ENOTDIR)
        return XStr(u"Folder not found");
    if (listing.error == EACCES || listing.error == EPERM)
        return XStr(u"Access to folder contents denied, please check permissions");
    if (found)
        return XStr::Formatted(u"Found %u files and %u folders", listing.totalFiles, listing.totalFolders);
    if (listing.error == ETIMEDOUT)
        return FolderUnansweredText(path);
    if (listing.error != 0)
        return XStr::Formatted(u"Could not list contents, code=%i", listing.error);
    return XStr(u"Folder is empty.");
}

void WriteMoreNotShown(htmlBuilder& cell, uint32_t total, int64_t shown)
{
    // The total can exceed what is listed, because a listing keeps at most kMaxListedEntries: with
    // 12000 files and 10000 shown, this writes "2000 more not shown". The test also keeps the
    // subtraction above zero before it is cast to unsigned.
    if (total > shown) {
        cell.AppendText(XStr::Formatted(u"\u2026 %u more not shown", static_cast<uint32_t>(total - shown)));
        cell.Append(u"<br/>\n");
    }
}

} // namespace

void WriteFolderListSection(htmlBuilder& body, const XStr& word, const XStrList& folders)
{
    const XStr path = PagePath();
    htmlBuilder rows;
    rows.WritePlainElement(u"tr", MakeElement(u"th", MakeText(XStr::Formatted(u"%s Folders", word)).View()));
    htmlBuilder list;
    if (folders.GetCount() == 0)
        list.AppendText(u"No folders set.");
    // The word is part of the field name: "Media" gives "Delete-Media-Folder", which GetBody looks
    // up literally. A new word would need matching fields there.
    const XStr field = XStr::Formatted(u"Delete-%s-Folder", word);
    for (int64_t i = 0; i < folders.GetCount(); ++i) {
        const XStr& folder = folders.At(i);
        // The index only makes the form's id unique for its button. The folder itself is sent as
        // the field's value, so a list that changed since the page was loaded cannot make the
        // button remove a different folder.
        const XStr formId = XStr::Formatted(u"Form-Delete-%s-Folder-%u", word, static_cast<uint32_t>(i));
        list.WritePostForm(formId, path, {{field, folder}});
        if (word.Equals(u"Media")) {
            const XStr confirmation = XStr::Formatted(
                u"Stop indexing %s?\nContents of this folder and its subfolders will be removed from Tundo library.", folder);
            list.WriteCrossButton(formId, &confirmation);
        } else {
            list.WriteCrossButtonNoConfirm(formId);
        }
        list.AppendText(u" ");
        list.AppendText(folder);
        list.Append(u"<br/>\n");
    }
    rows.WriteRowCell(list.View());
    htmlBuilder buttons;
    buttons.WriteFormButtonSimple(XStr::Formatted(u"Form-Add-%s-Folder", word), u"Add Folder...");
    buttons.Append(u"<br/>\n");
    buttons.WriteFormButtonSimple(XStr::Formatted(u"Form-Raw-%s-Folders", word), u"Edit as plain text");
    rows.WriteRowCell(buttons.View());
    body.WriteElement(u"table", HtmlAttributes::Make1(u"class", u"tundostatus"), rows);

    // The buttons above name their forms by id, so the forms can stand outside the table. The
    // empty path opens the browser at its root list.
    body.WritePostForm(XStr::Formatted(u"Form-Add-%s-Folder", word), path, BrowseFields(XStr(), word));
    const XStr editor = MakeInstancePath(XStr::Formatted(u"/config/folders-%s-raw", word.ToLower()));
    body.WriteForm(XStr::Formatted(u"Form-Raw-%s-Folders", word), editor, u"GET", u"");
}

// The PIN authority and the network list are held by reference and must outlive the page. The
// mount table reader may be empty; WriteBrowser then uses an empty table.
CPageFolders::CPageFolders(PinAuthority& pins, NetworkFolderList& network, MountTableReader mountTable)
    : pins_(pins), network_(network), mountTable_(std::move(mountTable))
{
}

XStr CPageFolders::GetTitle()
{
    return GetServerTitle() + u" :: Folders";
}

NPT_Result CPageFolders::SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                       NPT_HttpResponse& response)
{
    FormFieldList fields = MakeFormFieldList(request);
    // A request from this computer passes without a PIN. Any other needs a PIN to be set and its
    // own session to be authorized, so with no PIN set, other computers cannot browse or add at
    // all.
    if (AsksForServerFolders(fields) && !IsLocalRequest(context)
        && !(pins_.IsPinSet() && pins_.IsPinAuthorized(request))) {
        response.SetStatus(403, "Forbidden");
        PLT_HttpHelper::SetBody(response,
                                NPT_String("The folders of this computer are shown to other computers only after the "
                                           "PIN was entered."),
                                "text/plain; charset=utf-8");
        // The refusal is a complete response, hence success; returning here keeps the base class
        // from handling the request.
        return NPT_SUCCESS;
    }
    return clsRequestHandler::SetupResponse(request, context, response);
}

htmlBuilder CPageFolders::GetBody(NPT_HttpRequest& request, const NPT_HttpRequestContext&)
{
    // This does not wait for the first pass over the mount table, so a request that comes right
    // after the start may find no servers yet.
    network_.EnsureStarted();
    // One bound for all the calls of this request on the user's folders.
    const FolderDeadline deadline = FolderDeadlineFromNow();
    FormFieldList fields = MakeFormFieldList(request);
    WatchList media {kMediaFile, LoadLineList(kMediaFile)};
    WatchList playlists {kPlaylistFile, LoadLineList(kPlaylistFile)};
    XStrList notices;
    // Removals run before additions, so a request that removes and adds the same folder ends with
    // it listed, provided the check allows it. Both additions share the deadline: a slow media
    // folder leaves less time for the playlist folder.
    if (const XStr* folder = fields.Find(u"Delete-Media-Folder"))
        media.Remove(*folder, notices);
    if (const XStr* folder = fields.Find(u"Delete-Playlist-Folder"))
        playlists.Remove(*folder, notices);
    if (const XStr* folder = fields.Find(u"Add-Media-Folder"))
        media.Add(*folder, true, deadline, notices);
    if (const XStr* folder = fields.Find(u"Add-Playlist-Folder"))
        playlists.Add(*folder, false, deadline, notices);

    htmlBuilder body = BuildPageHeader(u"Folders");
    if (media.changed || playlists.changed) {
        ChangeFollowUp followUp;
        followUp.enabled = IsCurrentInstanceEnabled();
        followUp.rescan = media.changed;
        // Only a change of the media list sends the message, and only for an enabled instance; a
        // playlist change is announced on the page alone.
        if (followUp.enabled && media.changed)
            PostControlMessage('s', CurrentCollection.load());
        XStr text(u"Folders changed.\n");
        const XStrList lines = ChangeFollowUpLines(followUp);
        for (int64_t i = 0; i < lines.GetCount(); ++i) {
            text += lines.At(i);
            text += u"\n";
        }
        WriteNotice(body, text);
    }
    for (int64_t i = 0; i < notices.GetCount(); ++i)
        WriteNotice(body, notices.At(i));

    // Both pointers stay usable although the second search moves the current field, since each
    // points to its own value in the list.
    const XStr* browsing = fields.Find(u"Browsing");
    const XStr* what = fields.Find(u"Browsing-What");
    if (browsing && what) {
        // Any word other than "Playlist" becomes "Media", so text from the request never gets into
        // the names of fields and forms.
        WriteBrowser(body, *browsing, what->Equals(u"Playlist") ? XStr(u"Playlist") : XStr(u"Media"), deadline);
    } else {
        WriteFolderListSection(body, u"Media", media.folders);
        WriteFolderListSection(body, u"Playlist", playlists.folders);
    }
    return body;
}

void CPageFolders::WriteBrowser(htmlBuilder& body, XStr path, const XStr& listWord, FolderDeadline deadline)
{
    // Network paths are answered from the cached server list and are not absolute folder paths, so
    // the folder check would refuse them; they skip it, as does the empty path of the root list.
    const bool network = path.View() == kNetworkRoot || IsNetworkServerPath(path);
    const FolderCheck check =
        path.IsEmpty() || network ? FolderCheck::Allowed : CheckServerFolderBy(path, FolderUse::Browsing, deadline);
    // A refused path falls back to the root list under its notice. A missing one keeps its path
    // and goes on to the listing, whose error becomes the status text.
    if (check == FolderCheck::Refused) {
        WriteNotice(body, NotAllowedFolderText(path));
        path = XStr();
    }
    FolderListing listing;
    if (path.IsEmpty()) {
        listing.folders = ListDriveRoots(mountTable_ ? mountTable_() : std::string());
        listing.folders.Add(XStr(kNetworkRoot).GetText());
        // When the network is the only root there is nothing to choose, so it is opened at once:
        // the path is no longer empty, and the listing below replaces this one.
        if (listing.folders.GetCount() == 1)
            path = listing.folders.At(0);
    }
    if (check == FolderCheck::Unanswered)
        listing.error = ETIMEDOUT; // shown at its path, with its way up, and nothing to add
    else if (!path.IsEmpty())
        listing = ListServerFolder(path, network_, deadline);
    else
        listing.totalFolders = static_cast<uint32_t>(listing.folders.GetCount());
    // Sorting must come before the loops below: the form "Browse-Folder-3" and the link that
    // submits it are written in separate passes and match only by their index in this order.
    listing.folders.SortNatural();
    listing.files.SortNatural();

    const XStr pagePath = PagePath();
    // A listing of many entries makes a large page: the hidden forms and the
    // listing go straight into the body instead of through builders of
    // their own that would be copied in.
    body.Reserve(body.View().size() + static_cast<size_t>(listing.folders.GetCount()) * 420
                 + static_cast<size_t>(listing.files.GetCount()) * 48 + 4096);
    // The rows wait in a builder of their own while the hidden forms go into the body, which puts
    // the forms ahead of the table.
    htmlBuilder rows;
    if (path.IsEmpty()) {
        rows.WritePlainElement(u"tr", MakeElement(u"th", MakeText(u"Please choose a folder to browse:").View()));
    } else {
        const bool playlist = listWord.Equals(u"Playlist");
        body.WritePostForm(u"Add-This-Folder", pagePath,
                           {{XStr(playlist ? u"Add-Playlist-Folder" : u"Add-Media-Folder"), path}});
        htmlBuilder heading;
        heading.AppendText(XStr(u"In: ") + path.GetText());
        // An empty folder that was read without error can be added, and so can one whose listing
        // failed after finding entries. One that timed out with nothing found gets no button.
        const bool listed = listing.error == 0 || listing.totalFiles > 0 || listing.totalFolders > 0;
        // The network root and whole servers are only steps of the browser, not folders the check
        // for adding would accept.
        if (listed && path.View() != kNetworkRoot && !IsNetworkServerPath(path)) {
            heading.AppendText(u" ");
            heading.WriteFormButtonSimple(u"Add-This-Folder", u"Add this folder");
        }
        rows.WritePlainElement(u"tr", MakeElement(u"th", heading.View()));
        rows.WriteRowCell(MakeText(StatusText(listing, path)).View());
        body.WritePostForm(u"Browse-Parent", pagePath, BrowseFields(GetBrowseParent(path), listWord));
    }
    // The forms of the folders that can be chosen, before the table.
    std::vector<bool> browsable(static_cast<size_t>(listing.folders.GetCount()));
    for (int64_t i = 0; i < listing.folders.GetCount(); ++i) {
        const XStr& folder = listing.folders.At(i);
        // A name that was not UTF-8 could never come back from the browser
        // as it is.
        browsable[static_cast<size_t>(i)] = !HasLoneSurrogate(folder);
        if (browsable[static_cast<size_t>(i)])
            body.WritePostForm(XStr::Formatted(u"Browse-Folder-%u", static_cast<uint32_t>(i)), pagePath,
                               BrowseFields(folder, listWord));
    }

    body.Append(u"<table class=\"tundostatus\">");
    body.Append(rows);
    body.Append(u"<tr><td>");
    if (!path.IsEmpty()) {
        body.WriteSubmitTextLink(u"Browse-Parent", u".. up one level");
        body.Append(u"<br/>\n");
    }
    for (int64_t i = 0; i < listing.folders.GetCount(); ++i) {
        const XStr& folder = listing.folders.At(i);
        // A root shows its full path, a server loses the two leading backslashes ("\\nas" becomes
        // "nas"), and any other folder shows its last part ("/music/jazz" becomes "jazz").
        XStr label;
        if (path.IsEmpty())
            label = folder;
        else if (folder.View().substr(0, kNetworkRoot.size()) == kNetworkRoot)
            label = XStr(folder.View().substr(kNetworkRoot.size())); // a server of the network list
        else
            label = GetFileName(folder);
        if (path.IsEmpty() && folder.View() == kNetworkRoot)
            label += u" <local network>";
        // A link is written only where the earlier loop wrote a form; other names still appear, as
        // plain text.
        if (browsable[static_cast<size_t>(i)])
            body.WriteSubmitTextLink(XStr::Formatted(u"Browse-Folder-%u", static_cast<uint32_t>(i)), label);
        else
            body.AppendText(label);
        body.Append(u"<br/>\n");
    }
    WriteMoreNotShown(body, listing.totalFolders, listing.folders.GetCount());
    for (int64_t i = 0; i < listing.files.GetCount(); ++i) {
        // Files are plain text because only folders can be opened or added; they show what the
        // folder holds.
        body.AppendText(GetFileName(listing.files.At(i)));
        body.Append(u"<br/>\n");
    }
    WriteMoreNotShown(body, listing.totalFiles, listing.files.GetCount());
    body.Append(u"</td></tr></table>");
}
