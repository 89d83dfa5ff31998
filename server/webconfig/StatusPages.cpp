/*
 * Builds the status page of an instance and the answer pages of its maintenance actions. The
 * status page writes POST forms that carry only an id and a path, and buttons that refer to them
 * by that id; pressing one leads to clsRequestHandlerAction, which passes its command letter to
 * the supervisor and words the answer. Both handlers take the instance from CurrentCollection, and
 * links and forms go through MakeInstancePath where they belong to that instance.
 */
#include "server/webconfig/StatusPages.h"

#include "foundation/core/XStrList.h"
#include "platform/XdgFolders.h"
#include "server/common/ControlCommands.h"
#include "server/common/DataFolder.h"
#include "server/common/StatusFile.h"
#include "server/webconfig/OldLibraryData.h"
#include "server/webconfig/PageHelpers.h"

#include <chrono>

namespace {

// How long an action waits for the supervisor's answer: it comes once the
// command has been carried out, which takes one stop of a child that does
// not end (2.5 s), more only while another command is being carried out.
// Without an answer the action says its usual message.
constexpr std::chrono::milliseconds kAnswerWait(5000);

// The line breaks are for a plain-text question, not for markup.
constexpr const char16_t* kRescanAllConfirmation =
    u"Entire Tundo UPnP media database will be rebuilt.\n\n"
    u"Depending on your library size, this may take a long time to finish before Tundo is usable again.\n\n"
    u"Are you sure?";

void WriteRow(htmlBuilder& table, const htmlBuilder& cell)
{
    table.WriteRowCell(cell.View());
}

// formId must be the id of a form written on the same page with WritePostForm; the button need not
// stand inside it. Callers pass null as confirmation when the button needs no question.
void WriteStatusButton(htmlBuilder& cell, const XStr& formId, const XStr& label, const XStr* confirmation)
{
    cell.WriteFormButton(formId, label, HtmlAttributes::Make1(u"class", u"statusops"), confirmation);
}

} // namespace

htmlBuilder clsRequestHandlerRoot::GetBody(NPT_HttpRequest&, const NPT_HttpRequestContext&)
{
    htmlBuilder body = BuildPageHeader(u"Status");
    htmlBuilder table;

    htmlBuilder status;
    if (IsCurrentInstanceEnabled()) {
        status.WriteElement(u"div", HtmlAttributes::Make1(u"id", u"TundoStatus"), MakeText(u"loading status..."));
        // The path lands inside a quoted script string, hence JsEscape. 500 is the refresh
        // interval in milliseconds.
        const XStr script =
            XStr::Formatted(u"setupRefreshStatus('TundoStatus', '%s', 500)", JsEscape(MakeInstancePath(u"/status")));
        body.WriteElement(u"script", HtmlAttributes(), script.View());
    } else {
        status.AppendText(u"Instance not running - ");
        status.WriteTextLink(u"/instances", u"Manage Tundo instances");
        status.Append(u"<br/>");
    }
    WriteRow(table, status);

    htmlBuilder version;
    version.AppendFormattedText(u"Version: %s\n", GetVersionTextCached());
    WriteRow(table, version);

    htmlBuilder account;
    const std::string user = platform::UserAccountName();
    // An account without a known name leaves out this line rather than showing an empty one.
    if (!user.empty()) {
        account.AppendText(u"Running as user: ");
        account.AppendText(XStr(user.c_str(), true));
        account.AppendText(u"\n");
    }
    account.AppendText(u"Configuration data: ");
    account.AppendText(GetTonewrightAppDataFolder());
    account.AppendText(u"\n");
    WriteRow(table, account);

    // The instance number is tested first, so pages of other instances never search the folder for
    // old data.
    if (CurrentCollection.load() == 0 && FindOldLibraryEntries(GetTonewrightAppDataFolder()).GetCount() > 0) {
        htmlBuilder old;
        old.AppendText(u"Library data from previous Tundo UPnP version found.\n"
                       u"If you do not plan to use older versions, you can delete it to free disk space.\n");
        WriteStatusButton(old, u"prune-old-library", u"Delete old library data", nullptr);
        WriteRow(table, old);
        // The path goes without MakeInstancePath because the offer appears for instance 0 only.
        body.WritePostForm(u"prune-old-library", u"/prune-old-library", {});
    }

    htmlBuilder maintenance;
    // The three ids must match those given to the buttons below, or a button would submit nothing.
    maintenance.WritePostForm(u"restart", MakeInstancePath(u"/restart"), {});
    maintenance.WritePostForm(u"rescan", MakeInstancePath(u"/rescan"), {});
    maintenance.WritePostForm(u"rescanall", MakeInstancePath(u"/rescanall"), {});
    WriteStatusButton(maintenance, u"restart", u"Restart Tundo UPnP", nullptr);
    WriteStatusButton(maintenance, u"rescan", u"Rescan folders detecting changes", nullptr);
    const XStr confirmation(kRescanAllConfirmation);
    WriteStatusButton(maintenance, u"rescanall", u"Clear database, rescan all folders", &confirmation);
    WriteRow(table, maintenance);

    body.WriteElement(u"table", HtmlAttributes::Make1(u"class", u"tundostatus"), table);
    return body;
}

XStr clsRequestHandlerAction::GetTitle()
{
    return GetServerTitle() + u" :: Maintenance";
}

htmlBuilder clsRequestHandlerAction::GetBody(NPT_HttpRequest& request, const NPT_HttpRequestContext&)
{
    htmlBuilder body;
    // Opening the address with a GET, for instance by reloading it from the address bar, must not
    // start a restart or rescan, so this check comes before the command is posted.
    if (request.GetMethod() != "POST") {
        body.AppendText(u"Expected a POST request");
        return body;
    }
    // The supervisor answers once it has carried the command out: a restart
    // that must wait for stopped processes held by a share is said to wait.
    const ControlAnswer answer = PostControlMessageForAnswer(command_, CurrentCollection.load(), kAnswerWait);
    htmlBuilder home = MakeLogoImage();
    home.Append(u"<br/>\n");
    home.AppendText(GetTitle());
    home.Append(u"<br/>\n");
    // Only the answer "waits" changes the text. Any other outcome, including no answer within
    // kAnswerWait, shows the handler's own message.
    home.AppendText(answer == ControlAnswer::waits ? XStr(kRestartWaitsText) : message_);
    home.Append(u"<br/>\n");
    home.WriteTextLink(MakeInstancePath(u"/"), u"Back to main page");
    WrapHomeDiv(body, home);
    return body;
}
