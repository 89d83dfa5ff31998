/*
 * Shows the list files of an instance as editable text and writes back what is posted.
 * MakeEditTextPages describes the files, and RegisterEditTextPage gives each description to two
 * handlers, which keep their own copies. The editor reads the file and lets the preparer adjust
 * the lines; the apply handler splits the posted text, cleans folder lists, runs the validator,
 * writes the file and then posts the commands the flags ask for. The remaining functions show,
 * count or clear line lists of the same instance.
 */
#include "server/webconfig/TextEditors.h"

#include "foundation/core/XStrList.h"
#include "foundation/files/XFolderList.h"
#include "foundation/files/XPath.h"
#include "foundation/files/XTextFile.h"
#include "foundation/formats/XSqlite.h"
#include "server/common/ControlCommands.h"
#include "server/common/DataFolder.h"
#include "server/common/DefaultFiles.h"
#include "server/common/LineListFile.h"
#include "server/webconfig/FolderBrowsing.h"
#include "server/webconfig/PageHelpers.h"
#include "server/webconfig/RequestParameters.h"
#include "server/webconfig/TundoWCServer.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr const char16_t* kKnownControlPointsFile = u"KnownControlPoints.txt";

// This choice has to agree with GetHeadExtras of the apply handler, which returns folder lists to
// "/folders" and the others to "/advanced".
XStr MenuLabel(const EditTextPage& page)
{
    return XStr(page.folderList ? u"Folders" : u"Advanced");
}

// The lines of a folder list that name a folder the folder browser would
// not offer: every line the user added (lines the file holds already were
// accepted before, though their drive may be away now). The checks of one
// save wait for the folders only until one deadline; a folder that did not
// answer by then refuses the save like a folder that is not allowed.
std::function<XStr(const XStrList&)> WatchFolderValidator(const XStr& fileName)
{
    // The file name is captured by value, because the function is stored in a page description and
    // runs long after this call has returned.
    return [fileName](const XStrList& lines) {
        // Read anew at each save, so the comparison is with the file as it is now. If it holds /a
        // and /b and the user posts /a and /c, only /c is checked.
        const XStrList current = LoadLineList(fileName.GetText());
        // Taken once before the loop: taken inside it, each silent folder would add a full wait of
        // its own.
        const FolderDeadline deadline = FolderDeadlineFromNow();
        for (int64_t i = 0; i < lines.GetCount(); ++i) {
            const XStr& line = lines.At(i);
            if (line.IsEmpty() || current.Contains(line.GetText(), false))
                continue;
            // The first line that fails ends the check, so the message names one folder even when
            // several are wrong.
            switch (CheckServerFolderBy(line, FolderUse::Adding, deadline)) {
            case FolderCheck::Allowed:
                break;
            case FolderCheck::Unanswered:
                return FolderUnansweredText(line);
            case FolderCheck::Missing:
            case FolderCheck::Refused:
                return NotAllowedFolderText(line);
            }
        }
        return XStr();
    };
}

} // namespace

// Like every validator here, returns an empty text to accept; the apply handler writes the file
// only then. The content of the lines is not examined.
XStr ValidateBrowseTree(const XStrList& lines)
{
    return lines.GetCount() == 0 ? XStr(u"Browse tree cannot be empty.") : XStr();
}

XStr ValidateDatabaseFields(const XStrList& lines)
{
    return lines.GetCount() == 0 ? XStr(u"Database fields cannot be empty.") : XStr();
}

// Changes only the list it is handed. The editor thus shows the defaults for a missing or empty
// file, and they reach the file only when the user saves them.
void FillDefaultOverrides(XStrList& lines)
{
    if (lines.GetCount() == 0)
        DefaultControlPointOverrides(lines);
}

// Joined the way the editor joins its lines, so that the text fits the same text area.
XStr DatabaseFieldDefaultsText()
{
    XStrList lines;
    GetDefaultDatabaseFields(lines);
    return lines.Join(u"\r\n");
}

std::vector<EditTextPage> MakeEditTextPages()
{
    const XStr controlPointHelp(u"The list can contain control point names or IP addresses, one entry per line.");
    std::vector<EditTextPage> pages;
    // The reference points into the vector, and the next push_back may move its elements. Each one
    // may therefore be used only until the next call of add, as the blocks below do.
    auto add = [&pages](const char16_t* path, const char16_t* title, const char16_t* file) -> EditTextPage& {
        EditTextPage page;
        page.path = path;
        page.title = title;
        page.file = file;
        pages.push_back(std::move(page));
        return pages.back();
    };

    EditTextPage& overrides = add(u"/overrides", u"Control Point Overrides", u"OverrideSettings.txt");
    overrides.help = u"Customize Tundo interaction with specific apps.";
    overrides.defaultsPath = u"/override-defaults";
    overrides.restartServer = true;
    overrides.extraBlock = BuildKnownControlPointsTable;
    overrides.preparer = FillDefaultOverrides;

    EditTextPage& blocked = add(u"/blocked-control-points", u"Blocked Control Points", u"BlockedControlPoints.txt");
    blocked.help = XStr(u"Use this to block specific devices / programs from accessing Tundo.\n") + controlPointHelp.GetText();
    blocked.restartServer = true;
    blocked.extraBlock = BuildKnownControlPointsTable;

    EditTextPage& allowed = add(u"/allowed-control-points", u"Allowed Control Points", u"AllowedControlPoints.txt");
    allowed.help = XStr(u"Use this to restrict all access only to specified devices / programs.\n"
                        u"Leave empty to allow all programs / devices not on the blocked list to access Tundo.\n")
        + controlPointHelp.GetText();
    allowed.restartServer = true;
    allowed.extraBlock = BuildKnownControlPointsTable;

    EditTextPage& tree = add(u"/config/rawbrowsetree", u"Raw Browse Tree", u"TundoUPnPDefinedBrowseTreev7.txt");
    tree.defaultsPath = u"/browsetree-defaults";
    tree.restartServer = true;
    tree.validator = ValidateBrowseTree;

    // Sets the rescan flag alone: a save posts 'S' but no 'r'.
    EditTextPage& exclusions = add(u"/config/exclusions", u"Library Exclusions", u"TundoUPnPExclusions.txt");
    exclusions.fullRescan = true;

    EditTextPage& renames =
        add(u"/config/renames", u"User Rename List (Display / Tag Mapping)", u"TundoUPnPUserRenameList.txt");
    renames.helpLink = XStr(TUNDO_HELP_URL, true);
    renames.restartServer = true;
    renames.fullRescan = true;

    EditTextPage& fields = add(u"/config/databasefields", u"Database Fields", u"MediaDatabaseFieldsv7a.txt");
    fields.defaultsPath = u"/databasefields-defaults";
    fields.restartServer = true;
    fields.fullRescan = true;
    fields.validator = ValidateDatabaseFields;

    EditTextPage& media = add(u"/config/folders-media-raw", u"Media Folders", u"MediaFoldersWatch.txt");
    media.fullRescan = true;
    media.folderList = true;
    // media.file was already set by add, so the validator compares with the very file this page
    // writes.
    media.validator = WatchFolderValidator(media.file);

    // Unlike the media folders, neither flag is set, so saving this list posts no command.
    EditTextPage& playlists = add(u"/config/folders-playlist-raw", u"Playlist Folders", u"PlaylistFoldersWatch.txt");
    playlists.folderList = true;
    playlists.validator = WatchFolderValidator(playlists.file);

    // There is no validator, so the format given in the help text is not enforced on saving.
    EditTextPage& radio = add(u"/config/radio-streams", u"Manual Internet Radio Streams", u"UserRadioLinks.txt");
    radio.help = u"One station per line, format: <url>|<station name>.\nExample:\n"
                 u"https://stream.example.com/live.mp3|My Radio Station";
    return pages;
}

void RegisterEditTextPage(TundoWCServer& server, const EditTextPage& description)
{
    const std::string path = description.path.ToUtf8();
    // The editor is registered without a method argument and so only shows; the apply page needs
    // Form to receive the post. The second path is a temporary that ends with its statement, so
    // the server must not keep the pointer.
    server.AddRequestHandler(new clsRequestHandlerEditText(description), path.c_str());
    server.AddRequestHandler(new clsRequestHandlerEditTextApply(description), (path + "-apply").c_str(),
                             SiteMethods::Form);
}

XStr clsRequestHandlerEditText::GetTitle()
{
    return GetServerTitle() + u" :: Configuration :: " + page_.title.GetText();
}

htmlBuilder clsRequestHandlerEditText::GetBody(NPT_HttpRequest&, const NPT_HttpRequestContext&)
{
    htmlBuilder body = BuildPageHeader(MenuLabel(page_));

    htmlBuilder rows;
    htmlBuilder heading;
    heading.AppendText(page_.title);
    if (!page_.helpLink.IsEmpty()) {
        heading.AppendText(u" [");
        heading.WriteTextLink(page_.helpLink, u"help");
        heading.AppendText(u"]");
    }
    rows.WritePlainElement(u"tr", MakeElement(u"th", heading.View()));
    if (!page_.help.IsEmpty())
        rows.WriteRowCell(MakeText(page_.help).View());

    XStrList lines;
    XTextReader reader;
    // A file that cannot be opened leaves the list empty and the page is still shown, which lets
    // the user create the file by saving.
    if (OpenDataFileForReading(reader, page_.file.GetText())) {
        XStr line;
        while (reader.ReadTextLine(line))
            lines.Add(line.GetText());
    }
    // An unset std::function throws when called, so the optional preparer, validator and extra
    // block are tested first.
    if (page_.preparer)
        page_.preparer(lines);
    htmlBuilder area;
    // CR LF matches the split in the apply handler, which also looks for the field under the name
    // "Settings". The id is what the "Get Defaults" script addresses.
    area.WriteTextArea(lines.Join(u"\r\n"), HtmlAttributes::Make1(u"id", u"Settings"));
    rows.WriteRowCell(area.View());

    htmlBuilder table;
    table.WriteElement(u"table", HtmlAttributes::Make1(u"class", u"tundostatus"), rows);
    htmlBuilder content;
    content.WriteForm(u"edittext", MakeInstancePath(page_.path + u"-apply"), u"POST", table);

    htmlBuilder buttons;
    // The button stands outside the form and reaches it by the id "edittext", so the two must stay
    // the same.
    buttons.WriteSetAndSubmitButtonSimple(u"edittext", u"Save & Apply", {});
    if (!page_.defaultsPath.IsEmpty()) {
        buttons.AppendText(u" ");
        HtmlAttributes attributes = HtmlAttributes::FromPairs({TypeButtonPair()});
        // The defaults path is used as it is, while the form's path is made for the instance: the
        // built-in text does not depend on one.
        attributes.Add(OnClickPair(XStr::Formatted(u"reloadContent('Settings','%s')", JsEscape(page_.defaultsPath))));
        buttons.WriteElement(u"button", attributes, MakeText(u"Get Defaults"));
    }
    content.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"center"), buttons);
    if (page_.extraBlock)
        content.Append(page_.extraBlock());
    body.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"tundoconfig"), content);
    return body;
}

htmlBuilder clsRequestHandlerEditTextApply::GetHeadExtras()
{
    // The page returns after a refusal too, and the answer does not repeat the posted text, so the
    // five seconds are also the time to read the reason.
    const XStr address = MakeInstancePath(page_.folderList ? XStr(u"/folders") : XStr(u"/advanced"));
    return MakeRefreshMeta(5, &address);
}

htmlBuilder clsRequestHandlerEditTextApply::GetBody(NPT_HttpRequest& request, const NPT_HttpRequestContext&)
{
    FormFieldList fields = MakeFormFieldList(request);
    ChangeFollowUp followUp;
    followUp.enabled = IsCurrentInstanceEnabled();
    XStr message = XStr::Formatted(u"%s Edited\n", page_.title);

    if (const XStr* text = fields.Find(u"Settings")) {
        XStrList lines;
        lines.Split(text->GetText(), u"\r\n");
        // Cleaning comes before the validator so that the lines checked are the lines written.
        if (page_.folderList)
            (void)RemoveDuplicateAndNestedFolders(lines);
        XStr refusal = page_.validator ? page_.validator(lines) : XStr();
        if (!refusal.IsEmpty()) {
            message = refusal + u"\n";
        } else if (WriteLineListFile(page_.file, lines, false)) {
            // The flags are copied only once the file is written. followUp feeds both the commands
            // and the closing text below, so the two cannot disagree.
            followUp.restart = page_.restartServer;
            followUp.fullRescan = page_.fullRescan;
        } else {
            // errno is saved at once, since building the message may change it. A value of 0 means
            // the write failed without a system error to name.
            const int error = errno;
            message = XStr::Formatted(u"Could not save %s: %s\n", page_.file,
                                      XStr(error != 0 ? std::strerror(error) : "unknown error", true));
        }
    }
    // Exclusions post 'S', overrides post 'r', and database fields post 'S' and then 'r'. For a
    // disabled instance nothing is posted, and ChangeFollowUpText learns this through
    // followUp.enabled.
    if (followUp.enabled) {
        if (followUp.fullRescan)
            PostControlMessage('S', CurrentCollection.load());
        if (followUp.restart)
            PostControlMessage('r', CurrentCollection.load());
    }

    htmlBuilder body = BuildPageHeader(MenuLabel(page_));
    htmlBuilder home;
    home.AppendText(message);
    home.AppendText(ChangeFollowUpText(followUp));
    WrapHomeDiv(body, home);
    return body;
}

htmlBuilder BuildKnownControlPointsTable()
{
    const XStrList lines = LoadLineList(kKnownControlPointsFile);
    htmlBuilder block;
    // Returning the empty block leaves out the heading and the clear button too, as there is
    // nothing to clear.
    if (lines.GetCount() == 0)
        return block;
    htmlBuilder heading;
    heading.AppendText(u"Known control points ");
    HtmlAttributes button = HtmlAttributes::FromPairs({TypeButtonPair()});
    // Clearing goes through a script because its path is registered as PostOnly, which a plain
    // link could not use. The path is the instance's, as the list is.
    button.Add(OnClickPair(
        XStr::Formatted(u"clearControlPoints('%s')", JsEscape(MakeInstancePath(u"/clear-control-points")))));
    heading.WriteElement(u"button", button, MakeText(u"clear list"));
    htmlBuilder rows;
    rows.WritePlainElement(u"tr", MakeElementWithAttributes(u"th", HtmlAttributes::FromPairs({ColspanTwoPair()}),
                                                            heading.View()));
    for (int64_t i = 0; i < lines.GetCount(); ++i) {
        XStr name;
        XStr address;
        lines.At(i).SplitAt(u"\t", name, address);
        htmlBuilder row;
        row.Append(MakeTextCell(name));
        row.Append(MakeTextCell(address));
        rows.WritePlainElement(u"tr", row);
    }
    block.WriteElement(u"table", HtmlAttributes::Make2(u"class", u"tundostatus", u"id", u"controlpoints"), rows);
    return block;
}

// The result of the deletion is ignored: a file that is already gone is as good as cleared.
XStr ClearKnownControlPoints()
{
    (void)DeleteFileByPath(GetCollectionFilePath(kKnownControlPointsFile));
    return XStr();
}

XStr MakeListCountLabel(const XStr& label, const XStr& fileName)
{
    const XStrList lines = LoadLineList(fileName.GetText());
    if (lines.GetCount() == 0)
        return label;
    // The cast fits the count to %u. Three lines under the label "Exclusions" give "Exclusions
    // (3)".
    return XStr::Formatted(u"%s (%u)", label, static_cast<uint32_t>(lines.GetCount()));
}
