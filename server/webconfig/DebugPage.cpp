/*
 * Draws the troubleshooting page of the current instance and carries out what its buttons post.
 * GetBody first applies the posted fields, which change the setting, delete files or signal the
 * logging processes, and then reads the resulting state to choose the rows, so the page shows the
 * outcome of its own request. The actions hand back their failures as lines of text, and these
 * lines become rows near the control concerned. Rows and hidden forms are collected separately and
 * joined at the end.
 */
#include "server/webconfig/DebugPage.h"

#include "foundation/core/XStrList.h"
#include "foundation/files/XPath.h"
#include "platform/Event.h"
#include "server/common/DataFolder.h"
#include "server/common/SettingsStore.h"
#include "server/webconfig/RequestParameters.h"

#include <cerrno>
#include <cstring>

namespace {

// Deleting and the existence test both walk this table, so a log added here is covered by both.
constexpr const char16_t* kDebugLogs[] = {u"tundo-debug-tundo.txt", u"tundo-debug-lib.txt",
                                          u"tundo-debug-tundo-previous.txt", u"tundo-debug-lib-previous.txt"};
constexpr const char16_t* kIndexingErrors = u"MediaIndexingErrors.txt";
// The events on which the server child and the scanner of an instance empty
// and reopen their logs.
constexpr const char16_t* kClearLogEvents[] = {u"TundoEventClearLogsUPnP-", u"TundoEventClearLogsLibrary-"};

XStr ReasonOf(int error)
{
    return XStr(std::strerror(error), true);
}

// Deletes the file of the current instance's folder; a missing file counts.
// Otherwise the line "Could not delete <path>: <reason>" goes to failures.
bool DeleteInstanceFile(const char16_t* name, XStrList& failures)
{
    const XStr path = GetCollectionFilePath(name);
    if (path.IsEmpty()) {
        failures.Add(XStr::Formatted(u"Could not delete %s: %s", XStr(name), XStr(u"the data folder is unknown")).GetText());
        return false;
    }
    // Cleared first, so that an ENOENT left by an earlier call cannot pass for a missing file.
    errno = 0;
    if (DeleteFileByPath(path) || errno == ENOENT)
        return true;
    // Copied at once, because building the message may itself change errno.
    const int error = errno;
    failures.Add(XStr::Formatted(u"Could not delete %s: %s", path, ReasonOf(error)).GetText());
    return false;
}

// Sets the named clear-log events of the current instance; an event that
// cannot be opened is skipped.
void SetClearLogEvents()
{
    // Read once, so both event names carry the same number: instance 2 gives
    // "TundoEventClearLogsUPnP-2" and "TundoEventClearLogsLibrary-2".
    const int32_t instance = CurrentCollection.load();
    for (const char16_t* prefix : kClearLogEvents) {
        const XStr name = XStr::Formatted(u"%s%i", XStr(prefix), instance);
        platform::Event event;
        if (platform::Event::Create(name.ToUtf8(), event, false))
            event.Set();
    }
}

// A row of the page: one cell of class "center".
void WriteRow(htmlBuilder& rows, const htmlBuilder& content)
{
    rows.WriteRowCellWithAttributes(HtmlAttributes::Make1(u"class", u"center"), content.View());
}

} // namespace

bool DeleteDebugLogs(XStrList& failures)
{
    bool all = true;
    // The call stands left of the &&, so the remaining files are still tried after one has failed.
    for (const char16_t* name : kDebugLogs)
        all = DeleteInstanceFile(name, failures) && all;
    return all;
}

bool AnyDebugLogExists()
{
    for (const char16_t* name : kDebugLogs) {
        if (PathExists(GetCollectionFilePath(name)))
            return true;
    }
    return false;
}

bool IsDebugLoggingValue(const XStr& value)
{
    // "1" and "-1" count as on through the number; "TRUE" counts through the comparison, which
    // ignores the odd casing of the literal.
    return ParseInt64(value) != 0 || EqualsNoCase(value.GetText(), u"tRue");
}

XStr CPageDebug::GetTitle()
{
    XStr title = GetServerTitle();
    title += u" :: Troubleshooting";
    return title;
}

htmlBuilder CPageDebug::GetBody(NPT_HttpRequest& request, const NPT_HttpRequestContext&)
{
    const XStr action(request.GetUrl().GetPath().c_str(), true);
    htmlBuilder body = BuildPageHeader(u"Troubleshooting");

    // A GET only shows the state: a link that anything may make the browser
    // follow changes nothing.
    FormFieldList fields;
    if (request.GetMethod() == "POST")
        fields = MakeFormFieldList(request);
    const XStr settingsPath = GetSettingsFilePath();
    SettingsMap settings = LoadSettingsFile(settingsPath);
    XStrList saveFailures;
    XStrList errorFailures;
    XStrList logFailures;

    // From here on the field names must match those the forms below post; after a GET the list is
    // empty and no branch runs.
    if (const XStr* debug = fields.Find(SettingKey(Setting::TundoDebug))) {
        settings.Set(Setting::TundoDebug, *debug);
        if (!SaveSettingsFile(settings)) {
            // Taken before the message is formatted and the file is loaded again, since both may
            // overwrite errno.
            const int error = errno;
            saveFailures.Add(XStr::Formatted(u"Could not save %s: %s", settingsPath, ReasonOf(error)).GetText());
            // Show what is stored, not what could not be.
            settings = LoadSettingsFile(settingsPath);
        }
    }
    bool logsCleared = false;
    if (fields.Find(u"ClearLogs")) {
        logsCleared = DeleteDebugLogs(logFailures);
        // Signalled even when a file stayed, and after the deletion: the other way round, a log
        // just reopened could be deleted under its writer.
        SetClearLogEvents();
    }
    bool errorsCleared = false;
    if (fields.Find(u"ClearIndexingErrors"))
        errorsCleared = DeleteInstanceFile(kIndexingErrors, errorFailures);
    // Evaluated after the save, so a toggle already shows its new state in this answer, or the
    // stored one if saving failed.
    const bool active = IsDebugLoggingValue(settings.Get(Setting::TundoDebug));

    htmlBuilder rows;
    htmlBuilder forms;
    auto writeFailures = [&rows](const XStrList& failures) {
        for (int64_t i = 0; i < failures.GetCount(); ++i)
            WriteRow(rows, MakeText(failures.At(i)));
    };
    writeFailures(saveFailures);
    writeFailures(errorFailures);
    // After a failed deletion this is false, so the button is offered again below the failure
    // line. A list of 0 bytes gives no row.
    if (errorsCleared) {
        WriteRow(rows, MakeText(u"Media indexing error logs have been cleared."));
    } else if (GetFileSizeOfPath(GetCollectionFilePath(kIndexingErrors)) > 0) {
        htmlBuilder cell;
        cell.AppendText(u"Some files could not be indexed.\n");
        cell.WriteLink(MakeInstancePath(u"/indexing-errors"), u"Show Details");
        cell.AppendText(u" | ");
        cell.WriteElement(u"button",
                          HtmlAttributes::Make2(u"type", u"button", u"onclick",
                                                MakeSubmitScript(u"ClearIndexingErrors", nullptr)),
                          u"Clear");
        WriteRow(rows, cell);
        forms.WritePostForm(u"ClearIndexingErrors", action, {{u"ClearIndexingErrors", u"1"}});
    }

    htmlBuilder logging;
    logging.AppendText(active ? u"Debug logging is ACTIVE\n" : u"Debug logging is inactive\n");
    logging.WriteFormButtonSimple(u"toggleLogging", active ? u"Stop logging" : u"Start logging");
    WriteRow(rows, logging);
    // Posts the opposite of the present state: "0" while logging is active, "1" while it is not.
    forms.WritePostForm(u"toggleLogging", action, {{SettingKey(Setting::TundoDebug), active ? u"0" : u"1"}});

    writeFailures(logFailures);
    if (logsCleared) {
        WriteRow(rows, MakeText(u"Debug logs have been cleared."));
    } else if (AnyDebugLogExists()) {
        htmlBuilder clearing;
        clearing.WriteFormButtonSimple(u"clearLogs", active ? u"Clear logs" : u"Clear archived logs");
        WriteRow(rows, clearing);
        forms.WritePostForm(u"clearLogs", action, {{u"ClearLogs", u"1"}});
    }
    if (active) {
        htmlBuilder links;
        links.WriteLink(MakeInstancePath(u"/logs-upnp"), u"Show UPnP Logs");
        links.Append(u"<br/>\n");
        links.WriteLink(MakeInstancePath(u"/logs-lib"), u"Show Library Logs");
        WriteRow(rows, links);
    }

    // The forms go into a div after the table, because HTML does not allow a form between table
    // rows.
    body.WriteElement(u"table", HtmlAttributes::Make1(u"class", u"tundostatus"), rows);
    body.WritePlainElement(u"div", forms);
    return body;
}
