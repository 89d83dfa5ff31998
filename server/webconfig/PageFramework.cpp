/*
 * Builds the pages of the configuration site and the pieces they share. A request enters
 * SetupResponse, which lets the page make its body first, then MakeDocument wraps title, head and
 * body into one UTF-8 string, and SendDocument hands that string to the response entity as a
 * stream. BuildPageHeader and the small markup helpers are there for pages to call while they make
 * a body. The server title and the instance paths depend on CurrentCollection, so it must hold the
 * request's instance before a page runs.
 */
#include "server/webconfig/PageFramework.h"

#include "foundation/core/XStrList.h"
#include "server/browse/DefaultBrowseTree.h"
#include "server/common/DataFolder.h"
#include "server/common/DebugLog.h"
#include "server/common/DefaultFiles.h"
#include "server/common/LineListFile.h"
#include "server/common/SettingsStore.h"
#include "server/webconfig/FileServing.h"
#include "server/webconfig/FormToken.h"
#include "server/webconfig/PageHelpers.h"

#include <array>

namespace {

// MakeDocument writes this before anything else: browsers choose their standards layout mode by a
// document type at the very start.
constexpr const char16_t* kDocumentType =
    u"<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
    u"\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">";

// One menu item. With perInstance set, BuildPageHeader sends the target through MakeInstancePath,
// so the link stays within the instance being viewed; the others are the same from every instance.
struct MenuEntry {
    const char16_t* label;
    const char* target;
    bool perInstance;
};

// The menu bar; the two absolute addresses are build settings.
const std::array<MenuEntry, 9> kMenu = {{
    {u"Web Site", TUNDO_WEBSITE_URL, false},
    {u"Help", TUNDO_HELP_URL, false},
    {u"Status", "/", true},
    {u"Folders", "/folders", true},
    {u"Options", "/config", true},
    {u"Advanced", "/advanced", true},
    {u"Troubleshooting", "/debug", true},
    {u"PIN", "/PIN", false},
    {u"Instances", "/instances", false},
}};

// Separates lines with CR LF and puts none after the last, so a list of one line comes out as just
// that line.
XStr JoinLines(const XStrList& lines)
{
    return lines.Join(u"\r\n");
}

} // namespace

// ---------------------------------------------------------------------------
// The document frame

NPT_Result clsRequestHandler::SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                            NPT_HttpResponse& response)
{
    // The body has to be made before the document, because GetBodyForRequest may fill headAddition
    // on the way and the head is written ahead of the body.
    htmlBuilder headAddition;
    const htmlBuilder body = GetBodyForRequest(request, context, response, headAddition);
    return SendDocument(request, context, response, body, headAddition);
}

// Also the way out for a page that makes its own body: title and head extras still come from the
// virtual methods, so its overrides apply here too.
NPT_Result clsRequestHandler::SendDocument(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                           NPT_HttpResponse& response, const htmlBuilder& body,
                                           const htmlBuilder& headAddition)
{
    // The bytes go to the response as they are, without further copies (a
    // page can hold a whole list file).
    std::string bytes = MakeDocument(GetTitle(), GetHeadExtras(), headAddition, body);
    // An entity already attached to the response is kept and reused; its content type and stream
    // are then replaced below.
    if (!response.GetEntity())
        response.SetEntity(new NPT_HttpEntity());
    NPT_HttpEntity& entity = *response.GetEntity();
    entity.SetContentType("text/html");
    // The string is moved into the stream, so bytes must not be used after this line.
    return entity.SetInputStream(std::make_shared<NPT_MemoryStream>(std::move(bytes)), true);
}

htmlBuilder clsRequestHandler::GetHeadExtras()
{
    return htmlBuilder();
}

XStr clsRequestHandler::GetTitle()
{
    return GetServerTitle();
}

// The default passes on neither the response nor headAddition. A page that needs one of them
// overrides this method; a page that only makes markup can override GetBody instead.
htmlBuilder clsRequestHandler::GetBodyForRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                                 NPT_HttpResponse&, htmlBuilder&)
{
    return GetBody(request, context);
}

htmlBuilder clsRequestHandler::GetBody(NPT_HttpRequest&, const NPT_HttpRequestContext&)
{
    return htmlBuilder();
}

// Puts the document together in two stages: the head is built as markup, then the frame and the
// body are converted to UTF-8 one after the other into a single string.
std::string MakeDocument(const XStr& title, const htmlBuilder& headExtras, const htmlBuilder& headAddition,
                         const htmlBuilder& body)
{
    htmlBuilder head;
    // The title holds the configured server name by default, so it is escaped before it becomes
    // markup.
    head.WritePlainElement(u"title", TextToHtmlLines(HtmlEscape(title)).View());
    head.WriteElement(u"link", HtmlAttributes::Make3(u"rel", u"stylesheet", u"type", u"text/css", u"href", u"/tundo.css"),
                      u"");
    head.WriteElement(u"link", HtmlAttributes::Make2(u"rel", u"shortcut icon", u"href", u"/tundo.png"), u"");
    head.WriteElement(u"meta",
                      HtmlAttributes::Make2(u"http-equiv", u"content-type", u"content", u"text/html; charset=utf-8"), u"");
    // The site script sends the form token of this meta element with every
    // POST it makes.
    head.WriteElement(u"meta",
                      HtmlAttributes::Make2(u"name", kFormTokenMetaName, u"content", XStr(SiteFormToken().c_str(), true)),
                      u"");
    head.WriteElement(u"script", HtmlAttributes::Make1(u"src", u"/tundo.js"), u"");
    // The page's own additions come last, so their style rules can override the site's style sheet
    // at equal weight, and their scripts run after the site script has loaded.
    head.Append(headExtras);
    head.Append(headAddition);

    // The frame around the body, which is converted once, straight into
    // the bytes that are sent (a page can hold a whole list file).
    htmlBuilder before;
    before.Append(kDocumentType);
    before.Append(u"<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\">");
    before.WritePlainElement(u"head", head);
    std::string document;
    // Reserves one byte per UTF-16 unit plus an eighth of the body for characters that need more,
    // and 64 for the tags. A frame of 1000 units and a body of 80000 reserve 1000 + 80000 + 10000
    // + 64 = 91064 bytes. A text that needs more only makes the string grow.
    document.reserve(before.GetLength() + body.GetLength() + body.GetLength() / 8 + 64);
    AppendUtf8(document, before.View());
    AppendUtf8(document, u"<body>");
    AppendUtf8(document, body.View());
    AppendUtf8(document, u"</body></html>");
    return document;
}

// ---------------------------------------------------------------------------
// Common pieces

XStr GetServerTitle()
{
    const XStr name = GetSettingText(Setting::TundoName);
    // Only the copy being searched is upper-cased; the name is returned in its own letter case.
    if (name.ToUpper().Find(u"TUNDO") > 0)
        return name;
    return XStr(u"Tundo UPnP: ") + name.GetText();
}

// With 5 seconds and the address "/" the content is "5; url=/"; with a null address it is just
// "5", which reloads the same page.
htmlBuilder MakeRefreshMeta(int seconds, const XStr* address)
{
    XStr content = XStr::FromInt64(seconds);
    if (address) {
        content.AppendWithSlack(u"; url=");
        content.AppendWithSlack(address->View());
    }
    return MakeElementWithAttributes(u"meta", HtmlAttributes::Make2(u"http-equiv", u"refresh", u"content", content), u"");
}

void WrapHomeDiv(htmlBuilder& builder, const htmlBuilder& markup)
{
    builder.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"tundohome"), markup);
}

void WriteMessageBox(htmlBuilder& builder, const XStrList& lines, bool error)
{
    htmlBuilder box;
    if (error)
        box.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"catastrophic_head"),
                         MakeText(u"Internal error, details below:"));
    else
        box.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"warning_head"), MakeText(u"Warning"));
    for (int64_t i = 0; i < lines.GetCount(); ++i) {
        // The break goes before each line but the first, so none trails at the end of the box.
        if (i > 0)
            box.Append(u"<br/>\n");
        box.AppendText(lines.At(i));
    }
    builder.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"catastrophic"), box);
}

// The format adds no slash of its own, so the path must start with one: for instance 2, "/config"
// becomes "/subtundo-2/config".
XStr MakeInstancePath(const XStr& path)
{
    const int32_t instance = CurrentCollection.load();
    if (instance < 1)
        return path;
    return XStr::Formatted(u"/subtundo-%i%s", instance, path);
}

htmlBuilder BuildPageHeader(const XStr& currentLabel)
{
    XStrList errors;
    XStrList warnings;
    ReadLineListFile(GetCatastrophicLogPath(), errors, true);
    ReadLineListFile(GetUserWarningLogPath(), warnings, true);

    htmlBuilder header;
    htmlBuilder title = MakeLogoImage();
    title.Append(u"<br/>\n");
    title.AppendText(GetServerTitle());
    title.Append(u"<br/>\n");
    WrapHomeDiv(header, title);

    // One box at most: while there are error lines, the warnings are not shown.
    if (errors.GetCount() > 0)
        WriteMessageBox(header, errors, true);
    else if (warnings.GetCount() > 0)
        WriteMessageBox(header, warnings, false);

    htmlBuilder menu;
    for (size_t i = 0; i < kMenu.size(); ++i) {
        const MenuEntry& entry = kMenu[i];
        if (i > 0) {
            // The break after Help puts the two outside links on a row of their own. It depends on
            // the label text, so renaming that entry joins the rows unless this test changes with
            // it.
            if (XStr(kMenu[i - 1].label).Equals(u"Help"))
                menu.Append(u"<br/>\n");
            else
                menu.AppendText(u" | ");
        }
        const XStr label(entry.label);
        if (label == currentLabel) {
            WriteTextElement(menu, u"b", label);
            continue;
        }
        XStr target(entry.target, true);
        // This comes before the test for "://" below; the two absolute addresses are not marked
        // per instance, so they never get the prefix.
        if (entry.perInstance)
            target = MakeInstancePath(target);
        // Tells the absolute addresses from the site's own paths, which start with a slash and
        // hold no scheme.
        if (target.Find(u"://") > 0)
            menu.WriteExternalLink(target, label);
        else
            menu.WriteTextLink(target, label);
    }
    WrapHomeDiv(header, menu);
    return header;
}

XStr OverrideDefaultsText()
{
    XStrList lines;
    DefaultControlPointOverrides(lines);
    return JoinLines(lines);
}

XStr BrowseTreeDefaultsText()
{
    XStrList lines;
    GetDefaultBrowseTree(lines);
    return JoinLines(lines);
}

// ---------------------------------------------------------------------------
// Text pages

NPT_Result clsServeTextDynamic::SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext&,
                                              NPT_HttpResponse& response)
{
    // An empty callback is answered with an empty text instead of being called, which would throw.
    const std::string text = callback_ ? callback_().ToUtf8() : std::string();
    return ServeText(text.data(), text.size(), "text/plain; charset=utf-8", request, response);
}
