/*
 * Serves the page that lists, adds, deletes and restores a collection's custom images, and the
 * address that delivers a single one. A request to the page first applies whatever its form items
 * ask for, collecting one message per outcome, and then lists the folder, so the table already
 * shows the result. Names from a browser are cut to their last path part before they are joined to
 * the images folder. A backup takes a longer way: it is unpacked into a separate restore folder,
 * and only its image files are moved from there into the images folder.
 */
#include "server/webconfig/ImagesPage.h"

#include "foundation/core/XStrList.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XFindFiles.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/UstarReader.h"
#include "foundation/formats/XTagList.h"
#include "foundation/net/XUrl.h"
#include "platform/ConfinedFolder.h"
#include "server/common/ControlCommands.h"
#include "server/common/DataFolder.h"
#include "server/library/ManualBrowseArt.h"
#include "server/webconfig/FileServing.h"
#include "server/webconfig/PageHelpers.h"
#include "server/webconfig/RequestParameters.h"

#include <string>
#include <vector>

namespace {

// The two folders are kept apart so that an archive never unpacks straight among the images; only
// files that pass the checks in MoveImagesFromTree cross over.
constexpr const char16_t* kImagesFolderName = u"TundoUserUpstreamImages";
constexpr const char16_t* kRestoreFolderName = u"TundoUserUpstreamImages-restore";
// The longest archive name extracted: what a ustar header can hold.
constexpr size_t kMaxArchiveName = 255;

// Takes a 32-bit character so that both archive name bytes and UTF-16 units can be tested.
bool IsControl(char32_t c)
{
    return c < 0x20 || c == 0x7F;
}

// The parts of an archive entry's name, "/" and "\" both separating, empty
// and "." parts dropped; false for a name that must not be extracted.
bool SplitArchiveName(const std::string& name, std::vector<std::string>& parts)
{
    // The caller reuses one vector for all entries, so the parts of the previous name have to go
    // first.
    parts.clear();
    if (name.empty() || name.size() > kMaxArchiveName)
        return false;
    // A leading separator would make the name absolute. The drive check below refuses "C:x.png"
    // for the same reason: names must stay relative to the restore folder.
    if (name[0] == '/' || name[0] == '\\')
        return false;
    const bool driveLetter = (name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z');
    if (name.size() >= 2 && driveLetter && name[1] == ':')
        return false;
    std::string part;
    // Ends the current part. "a//./b.png" gives "a" and "b.png", while "a/../b.png" is refused as
    // a whole rather than resolved.
    auto finish = [&] {
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            parts.push_back(part);
        part.clear();
        return true;
    };
    for (char c : name) {
        // Bytes from 0x80 up pass, so names in UTF-8 remain possible.
        if (IsControl(static_cast<unsigned char>(c)))
            return false;
        if (c == '/' || c == '\\') {
            if (!finish())
                return false;
        } else {
            part.push_back(c);
        }
    }
    // The last part has no separator after it and must be finished here. A name such as "./"
    // leaves no parts and is refused too.
    return finish() && !parts.empty();
}

// Extracts the archive below the open restore folder; the reason of a stop
// goes to error.
void ExtractArchive(std::string_view archive, platform::ConfinedFolder& folder, XStr& error)
{
    int64_t entries = 0;
    std::vector<std::string> parts;
    // Returning false from the callback stops the reading; returning true goes on, also for an
    // entry that was passed over.
    const UstarReadResult read = ReadUstarArchive(archive, [&](const UstarEntry& entry) {
        // Counts entries before they are judged, so skipped ones use up the limit as well.
        if (++entries > kMaxBackupEntries) {
            error = XStr::Formatted(u"the archive holds more than %i entries", static_cast<int32_t>(kMaxBackupEntries));
            return false;
        }
        // Links, devices and other special entries are passed over, as are names that
        // SplitArchiveName refuses; neither ends the restore.
        if (!(entry.IsRegularFile() || entry.IsFolder()) || !SplitArchiveName(entry.name, parts))
            return true;
        // A name that cannot be made (taken twice, or a file where a folder
        // is needed) is left out like any other unusable entry.
        if (entry.IsFolder())
            (void)folder.MakeFolders(parts);
        else
            (void)folder.WriteNewFile(parts, entry.data);
        return true;
    });
    // What was extracted before the reading broke off stays in the folder, and
    // RestoreImagesFromArchive still moves it.
    if (!read.complete)
        error = XStr(read.error.c_str(), true);
}

// Zero takes the plural, as in "Restored 0 files from backup".
XStr PluralS(int64_t count)
{
    return count == 1 ? XStr() : XStr(u"s");
}

void Upload(XTagItem& item, const XStr& folder, XStrList& messages, bool& changed)
{
    XStr name;
    // A browser may send a whole client path, of which the last part is kept. A name that fails
    // either check is ignored without a message.
    if (!ReduceToImageName(item.value, name) || !HasImageExtension(name))
        return;
    const XStr path = folder.JoinPath(name.GetText());
    if (WriteWholeFile(path, item.data.GetData(), item.data.dataLength)) {
        messages.Add(XStr::Formatted(u"Added: %s", name).GetText());
        // The flag is only ever set here, not reset, so an upload and a removal in the same
        // request add up.
        changed = true;
    } else {
        messages.Add(XStr::Formatted(u"Could not save: %s", name).GetText());
    }
}

void Remove(const XStr& requested, const XStr& folder, XStrList& messages, bool& changed)
{
    XStr name;
    // The order matters: a refused name ends the test before a path is built from it. No image
    // extension is asked for, since the listing offers removal for every entry it finds.
    if (ReduceToImageName(requested, name) && DeleteFileByPath(folder.JoinPath(name.GetText()))) {
        messages.Add(XStr::Formatted(u"Deleted: %s", name).GetText());
        changed = true;
        return;
    }
    // The reduced name is empty when the request ends in a separator: for "a/" the message shows
    // "a/" instead of nothing.
    messages.Add(XStr::Formatted(u"Could not delete: %s", name.IsEmpty() ? requested : name).GetText());
}

void Restore(XTagItem& item, const XStr& folder, bool clear, XStrList& messages)
{
    XStrList restored;
    ImageRestore result;
    // The result only borrows this list, so the list has to outlive the call below.
    result.restored = &restored;
    // A view of the uploaded bytes without a copy; the item must stay unchanged while the archive
    // is read.
    const std::string_view archive(reinterpret_cast<const char*>(item.data.GetData()),
                                   static_cast<size_t>(item.data.dataLength));
    RestoreImagesFromArchive(archive, GetCollectionFilePath(kRestoreFolderName), folder, result);
    // The error and the count are both reported, because a damaged archive can still have brought
    // some images.
    if (!result.error.IsEmpty())
        messages.Add(XStr::Formatted(u"Could not read backup: %s", result.error).GetText());
    const int64_t count = restored.GetCount();
    messages.Add(XStr::Formatted(u"Restored %i file%s from backup", static_cast<int32_t>(count), PluralS(count)).GetText());
    // A damaged archive clears nothing: the images it did not bring are kept.
    if (!clear || count == 0 || !result.error.IsEmpty())
        return;
    int64_t cleared = 0;
    XFindFiles find(u"*.*", folder);
    while (find.Next()) {
        // Spares folders and everything the backup has just brought, so that only the older files
        // are removed.
        if (find.findData.IsFolder() || restored.Contains(find.findData.cFileName.GetText(), false))
            continue;
        if (DeleteFileByPath(find.entryPath))
            ++cleared;
    }
    messages.Add(XStr::Formatted(u"Cleared %i existing file%s", static_cast<int32_t>(cleared), PluralS(cleared)).GetText());
}

// The table of the folder's entries with their removal forms after it, and
// the upload form.
void WriteListing(htmlBuilder& body, const XStr& folder, const XStr& action)
{
    htmlBuilder rows;
    rows.WritePlainElement(u"tr", MakeElementWithAttributes(u"th", HtmlAttributes::Make1(u"colspan", u"3"),
                                                            MakeText(u"Custom Images").View()));
    htmlBuilder help;
    help.WriteExternalLink(XStr(TUNDO_HELP_URL, true), u"How does this work?");
    rows.WriteRowCellWithAttributes(HtmlAttributes::Make1(u"colspan", u"3"), help.View());

    // Names are collected first because the rows must follow the natural sort order and not the
    // order in which the folder is read.
    XStrList names;
    XFindFiles find(u"*.*", folder);
    while (find.Next())
        names.Add(find.findData.cFileName.GetText());
    names.SortNatural();

    // A form may not stand between table rows, so the removal forms are gathered here and written
    // after the table. Each button finds its own form by id.
    htmlBuilder forms;
    for (int64_t i = 0; i < names.GetCount(); ++i) {
        const XStr& name = names.At(i);
        // The name is encoded because it may hold spaces, percent signs or other characters with a
        // meaning in an address; SetupResponse decodes it again.
        const XStr view = MakeInstancePath(XStr::Formatted(u"/config/images/view/%s", UrlEncode(name)));
        // The row number makes the id unique in this page. It identifies nothing on the server,
        // which gets the file name in the hidden field.
        const XStr formId = XStr::Formatted(u"remove-%i", static_cast<int32_t>(i));
        htmlBuilder thumbnail;
        HtmlAttributes image = HtmlAttributes::Make2(u"src", view, u"alt", u"image");
        image.Add(u"width", u"30");
        image.Add(u"height", u"30");
        thumbnail.WriteElement(u"img", image, u"");
        htmlBuilder cells;
        htmlBuilder link;
        link.WriteLink(view, thumbnail.View());
        cells.WritePlainElement(u"td", link);
        cells.Append(MakeTextCell(name));
        htmlBuilder button;
        button.WriteFormButtonSimple(formId, u"x");
        cells.WritePlainElement(u"td", button);
        rows.WritePlainElement(u"tr", cells);
        // The hidden field carries the name exactly as listed, and GetBodyForRequest reads it back
        // under the same key.
        forms.WritePostForm(formId, action, {{u"remove-image", name}});
    }
    if (names.GetCount() == 0)
        rows.WriteRowCellWithAttributes(HtmlAttributes::Make1(u"colspan", u"3"), MakeText(u"no images present").View());

    htmlBuilder upload;
    {
        htmlBuilder paragraph;
        paragraph.AppendText(u"Add image:\n");
        paragraph.WriteElement(u"input", HtmlAttributes::Make2(u"type", u"file", u"name", u"add-image"), u"");
        paragraph.Append(u"<br/>\n");
        paragraph.WriteSubmitInput(u"Submit");
        htmlBuilder content;
        content.WritePlainElement(u"p", paragraph);
        // This form needs an enctype, which WriteForm does not offer, so it is put together by
        // hand and the token has to be added explicitly.
        content.WriteFormToken();
        HtmlAttributes attributes = HtmlAttributes::Make3(u"enctype", u"multipart/form-data", u"method", u"post",
                                                          u"action", action);
        upload.WriteElement(u"form", attributes, content);
    }
    rows.WriteRowCellWithAttributes(HtmlAttributes::Make1(u"colspan", u"3"), upload.View());

    body.WriteElement(u"table", HtmlAttributes::Make1(u"class", u"tundostatus center"), rows);
    body.Append(forms);
    // No handler answers this address: the download of the folder is not
    // offered.
    body.WriteForm(u"DownloadBackup", MakeInstancePath(u"/config/images/tundo-user-images.tar"), u"GET", u"");
}

} // namespace

XStr GetUserImagesFolder()
{
    return GetCollectionFilePath(kImagesFolderName);
}

// Keeps what follows the last separator of either kind, so "C:\pics\logo.png" becomes "logo.png".
// The two arguments must be different objects, because the checks after the assignment still read
// the text of the first.
bool ReduceToImageName(const XStr& requested, XStr& name)
{
    const std::u16string_view text = requested.View();
    const size_t slash = text.find_last_of(u"/\\");
    const std::u16string_view last = slash == std::u16string_view::npos ? text : text.substr(slash + 1);
    // Set even when the answer is false; Remove uses it for its failure message.
    name = XStr(last);
    // An empty name or a dot name would address the folder itself or its parent.
    if (last.empty() || last == u"." || last == u"..")
        return false;
    for (char16_t c : last) {
        if (IsControl(c))
            return false;
    }
    return true;
}

// The type follows from the extension alone: "Photo.JPG" gives "image/jpeg" and "a.png" gives
// "image/png". Without a dot the result is just "image/". The content of the file is not looked
// at.
std::string ImageContentType(const XStr& name)
{
    std::string type = "image/";
    const std::u16string_view text = name.View();
    const size_t dot = text.rfind(u'.');
    if (dot == std::u16string_view::npos)
        return type;
    XStr extension(text.substr(dot + 1));
    extension = extension.ToLower();
    // The registered type name is jpeg, so this extension cannot be used as it is.
    if (extension.Equals(u"jpg"))
        extension = u"jpeg";
    return type + extension.ToUtf8();
}

// Flattens the tree: "a/x.png" and "b/x.png" both go to "x.png" in the destination. Folders are
// noted during the search and entered after it, so the files of a folder are moved before those
// below it.
XStrList MoveImagesFromTree(const XStr& folder, const XStr& destination)
{
    XStrList moved;
    XStrList subFolders;
    XFindFiles find(u"*.*", folder);
    while (find.Next()) {
        const XFindData& entry = find.findData;
        if (entry.IsFolder()) {
            subFolders.Add(find.entryPath.GetText());
            continue;
        }
        // Links and special files are left where they are, so that only real image files reach the
        // destination.
        const bool link = (entry.dwFileAttributes & XFindData::kReparsePoint) != 0;
        if (link || !entry.IsRegularFile() || !HasImageExtension(entry.cFileName))
            continue;
        // Only a successful move is recorded. Restore relies on that list to count the images and
        // to decide which files a clearing must keep.
        if (MoveFileReplacing(find.entryPath, destination.JoinPath(entry.cFileName.GetText())))
            moved.Add(entry.cFileName.GetText());
    }
    for (int64_t i = 0; i < subFolders.GetCount(); ++i)
        moved.AddAll(MoveImagesFromTree(subFolders.At(i), destination));
    return moved;
}

// Unpacks into the restore folder, moves the images out and deletes the folder again. Everything
// found in the restore folder beforehand is removed, so it must not be used for anything else.
void RestoreImagesFromArchive(std::string_view archive, const XStr& restoreFolder, const XStr& imagesFolder,
                              ImageRestore& result)
{
    // What an earlier restore left, a link in its place included.
    (void)DeleteFolderTree(restoreFolder, true);
    (void)DeleteFileByPath(restoreFolder);
    platform::ConfinedFolder folder;
    // The folder must exist before it can be opened, and extraction then writes through the opened
    // object.
    if (!CreateFolderTree(restoreFolder) || !folder.Open(restoreFolder.ToUtf8())) {
        result.error = XStr::Formatted(u"cannot make the folder %s", restoreFolder);
        return;
    }
    // An error here does not end the restore: the entries read before it are moved all the same,
    // and the caller sees both the reason and the list.
    ExtractArchive(archive, folder, result.error);
    XStrList moved = MoveImagesFromTree(restoreFolder, imagesFolder);
    if (result.restored)
        result.restored->TakeAll(moved);
    (void)DeleteFolderTree(restoreFolder, true);
}

XStr clsRequestHandlerImages::GetTitle()
{
    XStr title = GetServerTitle();
    title += u" :: Custom Images";
    return title;
}

// Changes are applied before the listing is written, so that the table shows the folder as it is
// afterwards.
htmlBuilder clsRequestHandlerImages::GetBodyForRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext&,
                                                       NPT_HttpResponse&, htmlBuilder&)
{
    htmlBuilder body = BuildPageHeader(u"Custom Images");
    const XStr action(request.GetUrl().GetPath().c_str(), true);
    // Stays empty for any method but POST, so a plain visit changes nothing and goes straight to
    // the listing.
    XTagList items;
    if (request.GetMethod() == "POST")
        ReadFormItems(items, request);
    const XStr folder = GetUserImagesFolder();
    (void)CreateFolderTree(folder);
    const bool enabled = IsCurrentInstanceEnabled();
    bool changed = false;
    XStrList messages;

    XTagItem* upload = items.Find(u"add-image");
    // A file field sent without a chosen file has an empty name or no data, and is passed over
    // without a message.
    if (upload && !upload->value.IsEmpty() && upload->data.dataLength > 0)
        Upload(*upload, folder, messages, changed);
    XTagItem* backup = items.Find(u"backup");
    // Only the presence of "clear" counts, as a checkbox is sent only when ticked; its value is
    // not read.
    if (backup && !backup->value.IsEmpty() && backup->data.dataLength > 0)
        Restore(*backup, folder, items.Find(u"clear") != nullptr, messages);
    const XStr removal = items.GetValue(u"remove-image");
    if (!removal.IsEmpty())
        Remove(removal, folder, messages, changed);

    // Nothing is posted when the instance is disabled or no image was added or removed.
    if (enabled && changed)
        PostControlMessage('r', CurrentCollection.load());
    ChangeFollowUp followUp;
    followUp.restart = changed;
    followUp.enabled = enabled;
    messages.AddAll(ChangeFollowUpLines(followUp));
    if (messages.GetCount() > 0) {
        htmlBuilder notice;
        // The messages contain file names, which AppendText escapes; it also turns the joining
        // line feeds into line breaks.
        notice.AppendText(messages.Join(u"\n"));
        body.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"tundostatus center"), notice);
    }
    WriteListing(body, folder, action);
    return body;
}

NPT_Result clsRequestHandlerViewImage::SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext&,
                                                     NPT_HttpResponse& response)
{
    const std::string path(request.GetUrl().GetPath().c_str());
    // Cuts off the last path segment while it is still encoded: "/config/images/view/a%20b.png"
    // leaves "a%20b.png". With no slash at all, rfind plus one wraps to zero and the whole path is
    // taken.
    const XStr encoded(path.substr(path.rfind('/') + 1).c_str(), true);
    XStr name;
    // The reduction must come after decoding, because %2F turns into a separator only then.
    if (!ReduceToImageName(UrlDecode(encoded), name)) {
        response.SetStatus(404, "Not Found", NPT_HTTP_PROTOCOL_1_0);
        // Success here means that the response has been filled in, which holds for the 404 as
        // well.
        return NPT_SUCCESS;
    }
    const std::string type = ImageContentType(name);
    return ServeFile(GetUserImagesFolder().JoinPath(name.GetText()), type.c_str(), request, response);
}
