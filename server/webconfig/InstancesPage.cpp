/*
 * Applies the change that a form on the page posted, then draws the instance list, all in one
 * request. The handler loads the collection records once, carries out remove, add, enable and
 * disable on them in that order, and builds the table from the same records, so the answer to a
 * post already shows its effect. Buttons go into the table cells while the forms they belong to
 * are gathered in a second builder; the two are tied together by the form's name.
 */
#include "server/webconfig/InstancesPage.h"

#include "foundation/core/XBuffer.h"
#include "foundation/core/XStrList.h"
#include "server/browse/DefaultBrowseTree.h"
#include "server/common/InstancesFile.h"
#include "server/webconfig/RequestParameters.h"

namespace {

HtmlPairList OneField(const char16_t* name, const XStr& value)
{
    return {{XStr(name), value}};
}

} // namespace

XStr clsRequestHandlerInstances::GetTitle()
{
    return XStr(u"Tundo UPnP :: Instances");
}

htmlBuilder clsRequestHandlerInstances::GetBody(NPT_HttpRequest& request, const NPT_HttpRequestContext&)
{
    htmlBuilder body = BuildPageHeader(u"Instances");
    FormFieldList fields = MakeFormFieldList(request);
    XBuffer records;
    LoadCollections(records);

    XStrList problems;
    if (const XStr* remove = fields.Find(u"remove")) {
        // The id comes from the request, so it is range-checked as 64 bits before it is narrowed
        // to int32_t. Zero is refused here, though enable and disable below accept it: instance 0
        // can be switched off but not deleted.
        const int64_t id = ParseInt64(*remove);
        if (id > 0 && id <= kMaxCollectionId) {
            const auto n = static_cast<int32_t>(id);
            const CollectionDeletion result = RemoveCollection(records, n);
            // NotListed counts as done, because a repeated post, such as a reload of the page,
            // names an instance that is already gone.
            if (result != CollectionDeletion::Deleted && result != CollectionDeletion::NotListed)
                problems.Add(XStr::Formatted(u"Instance %i could not be deleted: %s", n,
                                             DescribeCollectionDeletion(result, n)).GetText());
        }
    }
    // Only the presence of the field counts; the "1" that the form sends with it is not looked at.
    if (fields.Find(u"add"))
        (void)AddCollection(records, GetDefaultBrowseTree);
    if (const XStr* enable = fields.Find(u"enable")) {
        const int64_t id = ParseInt64(*enable);
        if (id >= 0 && id <= kMaxCollectionId)
            SetCollectionEnabled(records, static_cast<int32_t>(id), true);
    }
    if (const XStr* disable = fields.Find(u"disable")) {
        const int64_t id = ParseInt64(*disable);
        if (id >= 0 && id <= kMaxCollectionId)
            SetCollectionEnabled(records, static_cast<int32_t>(id), false);
    }
    if (problems.GetCount() > 0)
        WriteMessageBox(body, problems, true);

    htmlBuilder table;
    htmlBuilder heading;
    heading.WritePlainElement(u"th", MakeText(u"Tundo UPnP Instances"));
    table.WritePlainElement(u"tr", heading);
    htmlBuilder forms;
    for (int64_t i = 0; i < GetCollectionCount(records); ++i) {
        const CollectionRecord record = GetCollectionRecord(records, i);
        const XStr name = GetCollectionName(record.id);
        const bool disabled = record.disabled != 0;
        const XStr idText = XStr::FromInt64(record.id);
        htmlBuilder cell;
        // Instance 0 lives at the root, so it links to "/", while instance 3 links to
        // "/subtundo-3/".
        cell.WriteLink(record.id == 0 ? XStr(u"/") : XStr::Formatted(u"/subtundo-%i%s", record.id, XStr(u"/")),
                       MakeText(name).View());
        if (disabled)
            cell.AppendText(u" - disabled");
        cell.Append(u"<br/>\n");
        // The id in the name keeps the forms of different rows apart. A disabled instance 3 gets
        // the button and form "enable-tundo-3", which posts enable=3; an enabled one gets
        // "disable-tundo-3" and posts disable=3.
        const XStr toggleForm = disabled ? XStr::Formatted(u"enable-tundo-%i", record.id)
                                         : XStr::Formatted(u"disable-tundo-%i", record.id);
        cell.WriteFormButtonSimple(toggleForm, disabled ? XStr(u"enable") : XStr(u"disable"));
        forms.WritePostForm(toggleForm, u"/instances", OneField(disabled ? u"enable" : u"disable", idText));
        // No delete button for instance 0, in line with the id > 0 test on removal.
        if (record.id != 0) {
            const XStr removeForm = XStr::Formatted(u"remove-tundo-%i", record.id);
            XStr confirmation(u"Tundo instance:\n");
            confirmation += name;
            confirmation += u"\n ... and all its settings will be deleted. Are you sure?";
            cell.AppendText(u" ");
            cell.WriteFormButton(removeForm, u"- delete instance", HtmlAttributes(), &confirmation);
            forms.WritePostForm(removeForm, u"/instances", OneField(u"remove", idText));
        }
        table.WriteRowCell(cell.View());
    }
    htmlBuilder addCell;
    addCell.WriteFormButtonSimple(u"add-tundo", u"+ new instance");
    table.WriteRowCell(addCell.View());
    forms.WritePostForm(u"add-tundo", u"/instances", OneField(u"add", XStr(u"1")));

    htmlBuilder content;
    content.WriteElement(u"table", HtmlAttributes::Make1(u"class", u"tundostatus center"), table);
    // The forms follow the table instead of sitting in its cells, since each button finds its form
    // by name.
    content.Append(forms);
    body.WritePlainElement(u"div", content);
    return body;
}
