#pragma once

#include "server/webconfig/PageFramework.h"

#include <functional>
#include <vector>

class TundoWCServer;
class XStrList;

// The list files of an instance edited as plain text: one description per
// file, each served by an editor page (the file in a text area) and its
// "-apply" twin (which checks, writes and asks for the restart or rescan the
// file needs).
struct EditTextPage {
    XStr title;
    XStr help;         // shown above the text area; empty: none
    XStr path;         // the editor's path; the apply page is path + "-apply"
    XStr file;         // the list file in the instance folder
    XStr helpLink;     // address of a help page linked after the title; empty: none
    XStr defaultsPath; // a text page with the built-in content; empty: no "Get Defaults"
    bool restartServer = false;
    bool fullRescan = false;
    bool folderList = false; // lines are folder paths; the pages belong to "Folders"
    std::function<htmlBuilder()> extraBlock;                 // markup below the editor
    std::function<XStr(const XStrList& lines)> validator;    // an error message, or empty
    std::function<void(XStrList& lines)> preparer;           // adjusts the lines shown
};

// The ten editors, in the order they are registered.
std::vector<EditTextPage> MakeEditTextPages();
// Registers the editor under its path and the apply page under path + "-apply".
void RegisterEditTextPage(TundoWCServer& server, const EditTextPage& description);

class clsRequestHandlerEditText : public clsRequestHandler {
public:
    explicit clsRequestHandlerEditText(EditTextPage description) : page_(std::move(description)) {}

    XStr GetTitle() override;
    htmlBuilder GetBody(NPT_HttpRequest& request, const NPT_HttpRequestContext& context) override;

protected:
    EditTextPage page_;
};

// Writes the posted "Settings" text (lines split at CR LF) unless the
// validator refuses it, then asks for a rescan ('S') and a restart ('r') as
// the page's flags say, for an enabled instance. A failed write says "Could
// not save <file>: <reason>" and asks for nothing. Returns to the editors'
// index after 5 seconds.
class clsRequestHandlerEditTextApply : public clsRequestHandlerEditText {
public:
    using clsRequestHandlerEditText::clsRequestHandlerEditText;

    htmlBuilder GetHeadExtras() override;
    htmlBuilder GetBody(NPT_HttpRequest& request, const NPT_HttpRequestContext& context) override;
};

// The known control points of the instance ("KnownControlPoints.txt": a name,
// a tab and the address a line) with a button that clears the list; empty
// without any.
htmlBuilder BuildKnownControlPointsTable();
// Deletes the instance's "KnownControlPoints.txt"; the empty text.
XStr ClearKnownControlPoints();
// The label and " (<count>)" of the non-empty lines of the instance's file,
// or the label alone when there are none.
XStr MakeListCountLabel(const XStr& label, const XStr& fileName);
// The built-in database field list, lines joined by CR LF.
XStr DatabaseFieldDefaultsText();

// The validators and the preparer of the table.
XStr ValidateBrowseTree(const XStrList& lines);
XStr ValidateDatabaseFields(const XStrList& lines);
void FillDefaultOverrides(XStrList& lines);
