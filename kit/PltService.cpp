/*
 * Loads a UPnP service description into action and state variable tables, holds the current
 * variable values, and carries the argument values of one action call. SetSCPDXML has to succeed
 * before actions or variables can be found; its results refer back to the service. A call's inputs
 * are recorded as sent, while its outputs are checked against the description, set directly or
 * from state variables, and then read in description order. A changed value of an evented variable
 * goes to the attached sink. The service's mutex guards values, rates and the sink, but lookups
 * walk the tables without it, so the description must be loaded before threads share the service.
 */
#include "kit/PltService.h"

#include "kit/NptUrl.h"
#include "kit/PltDeviceData.h"
#include "kit/internal/XmlTree.h"

#include "foundation/core/KTException.h"

using kit::internal::XmlChildText;
using kit::internal::XmlChildren;
using kit::internal::XmlFind;
using kit::internal::XmlNode;

// A null name is searched as the empty text, which matches no argument, because SetSCPDXML refuses
// arguments without a name.
const PLT_ArgumentDesc* PLT_ActionDesc::GetArgumentDesc(const char* name) const
{
    for (const PLT_ArgumentDesc& a : arguments_) {
        if (NPT_EqualsNoCase(a.name, name ? name : ""))
            return &a;
    }
    return nullptr;
}

// Returns the first match, so when an input was recorded twice the earlier value is the one seen.
// The pointer goes into the vector and is lost when a value is added.
const PLT_Action::Value* PLT_Action::Find(const std::vector<Value>& list, const char* name) const
{
    for (const Value& v : list) {
        if (NPT_EqualsNoCase(v.name, name ? name : ""))
            return &v;
    }
    return nullptr;
}

// Inputs are searched first: if an input and an output share a name, the input's value is
// returned. On failure the caller's text is left as it was.
NPT_Result PLT_Action::GetArgumentValue(const char* name, NPT_String& value) const
{
    const Value* v = Find(inputs_, name);
    if (!v)
        v = Find(outputs_, name);
    if (!v)
        return NPT_ERROR_NO_SUCH_ITEM;
    value = v->value;
    return NPT_SUCCESS;
}

NPT_Result PLT_Action::SetArgumentValue(const char* name, const char* value)
{
    return SetArgumentValue(name, NPT_String(value ? value : ""));
}

NPT_Result PLT_Action::SetArgumentValue(const char* name, NPT_String&& value)
{
    // An input argument is refused just like an unknown name, so a handler cannot overwrite what
    // the control point sent.
    const PLT_ArgumentDesc* desc = desc_.GetArgumentDesc(name);
    if (!desc || desc->input)
        return NPT_ERROR_NO_SUCH_ITEM;
    for (Value& v : outputs_) {
        // Outputs are stored under the description's spelling, not the caller's, so an exact
        // comparison is enough here. Setting "result" and then "Result" replaces one value instead
        // of adding a second.
        if (v.name == desc->name) {
            v.value = std::move(value);
            return NPT_SUCCESS;
        }
    }
    outputs_.push_back({desc->name, std::move(value)});
    return NPT_SUCCESS;
}

NPT_Result PLT_Action::SetArgumentOutFromStateVariable(const char* name)
{
    const PLT_ArgumentDesc* desc = desc_.GetArgumentDesc(name);
    if (!desc || desc->input)
        return NPT_ERROR_NO_SUCH_ITEM;
    NPT_String value;
    // Copies the value out under the service's lock. A related variable that the service does not
    // declare ends in NPT_ERROR_NO_SUCH_ITEM, and the output keeps what it had.
    const NPT_Result r = desc_.GetService().GetStateVariableValue(desc->relatedStateVariable.c_str(), value);
    if (r != NPT_SUCCESS)
        return r;
    return SetArgumentValue(desc->name.c_str(), value.c_str());
}

// Outputs filled before a failure stay set; nothing is rolled back.
NPT_Result PLT_Action::SetArgumentsOutFromStateVariable()
{
    for (const PLT_ArgumentDesc& a : desc_.GetArgumentDescs()) {
        if (a.input)
            continue;
        const NPT_Result r = SetArgumentOutFromStateVariable(a.name.c_str());
        if (r != NPT_SUCCESS)
            return r;
    }
    return NPT_SUCCESS;
}

// A code of 0 reads as "no error" in GetErrorCode, so a failure needs another code even when it
// has a description.
void PLT_Action::SetError(unsigned int code, const char* description)
{
    errorCode_ = code;
    errorDescription_ = description ? description : "";
}

// Appends without checking the name against the description, so an argument the action does not
// declare is kept too and can be read by GetArgumentValue.
void PLT_Action::SetInputValue(const NPT_String& name, const NPT_String& value)
{
    inputs_.push_back({name, value});
}

// Walks the description rather than the stored outputs, so the order in which the handler set them
// does not matter. With outputs A and B declared and B alone set, the result is A with an empty
// text, then B with its value.
std::vector<std::pair<std::string_view, std::string_view>> PLT_Action::GetOutputValues() const
{
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (const PLT_ArgumentDesc& a : desc_.GetArgumentDescs()) {
        if (a.input)
            continue;
        const Value* v = Find(outputs_, a.name.c_str());
        out.emplace_back(a.name, v ? std::string_view(v->value) : std::string_view());
    }
    return out;
}

std::vector<std::pair<NPT_String, NPT_String>> PLT_Action::TakeOutputValues()
{
    std::vector<std::pair<NPT_String, NPT_String>> out;
    for (const PLT_ArgumentDesc& a : desc_.GetArgumentDescs()) {
        if (a.input)
            continue;
        out.emplace_back(a.name, NPT_String());
        for (Value& v : outputs_) {
            if (NPT_EqualsNoCase(v.name, a.name.c_str())) {
                out.back().second = std::move(v.value);
                // A moved-from string has no promised content; clearing it makes sure that a later
                // read finds an empty value.
                v.value.clear();
                break;
            }
        }
    }
    return out;
}

// Null texts become empty ones. The URLs stay empty until InitURLs, and there are no actions or
// variables until SetSCPDXML.
PLT_Service::PLT_Service(PLT_DeviceData* device, const char* type, const char* id, const char* name)
    : device_(device), type_(type ? type : ""), id_(id ? id : ""), name_(name ? name : "")
{
}

PLT_Service::~PLT_Service() = default;

NPT_Result PLT_Service::SetSCPDXML(const char* scpd)
{
    if (!scpd || kit::internal::XmlHasDoctype(scpd))
        return NPT_ERROR_INVALID_PARAMETERS;
    // Everything is built in local tables and handed over at the end, so each early return, and a
    // parser exception, leaves the previous description in place.
    std::vector<std::unique_ptr<PLT_ActionDesc>> actions;
    std::vector<std::unique_ptr<PLT_StateVariable>> variables;
    try {
        const char* text = scpd;
        size_t length = std::char_traits<char>::length(scpd);
        KT::xmlParser::skipProlog(text, length);
        const std::vector<XmlNode> top = XmlChildren({}, std::string_view(text, length));
        const XmlNode* root = XmlFind(top, "scpd");
        if (!root)
            return NPT_ERROR_INVALID_PARAMETERS;
        const std::vector<XmlNode> parts = XmlChildren(root->context, root->content);
        if (const XmlNode* table = XmlFind(parts, "serviceStateTable")) {
            for (const XmlNode& v : XmlChildren(table->context, table->content)) {
                if (v.name != "stateVariable")
                    continue;
                const std::vector<XmlNode> fields = XmlChildren(v.context, v.content);
                auto variable = std::make_unique<PLT_StateVariable>();
                variable->service_ = this;
                variable->name_ = XmlChildText(fields, "name");
                variable->dataType_ = XmlChildText(fields, "dataType");
                const auto events = v.attributes.find("sendEvents");
                variable->sendEvents_ = events != v.attributes.end() && NPT_EqualsNoCase(events->second, "yes");
                variable->value_ = XmlChildText(fields, "defaultValue");
                if (const XmlNode* list = XmlFind(fields, "allowedValueList")) {
                    for (const XmlNode& a : XmlChildren(list->context, list->content)) {
                        if (a.name == "allowedValue")
                            variable->allowedValues_.push_back(kit::internal::XmlText(a.content));
                    }
                }
                if (variable->name_.empty())
                    return NPT_ERROR_INVALID_PARAMETERS;
                variables.push_back(std::move(variable));
            }
        }
        if (const XmlNode* list = XmlFind(parts, "actionList")) {
            for (const XmlNode& a : XmlChildren(list->context, list->content)) {
                if (a.name != "action")
                    continue;
                const std::vector<XmlNode> fields = XmlChildren(a.context, a.content);
                auto action = std::make_unique<PLT_ActionDesc>();
                action->service_ = this;
                action->name_ = XmlChildText(fields, "name");
                if (action->name_.empty())
                    return NPT_ERROR_INVALID_PARAMETERS;
                if (const XmlNode* args = XmlFind(fields, "argumentList")) {
                    for (const XmlNode& g : XmlChildren(args->context, args->content)) {
                        if (g.name != "argument")
                            continue;
                        const std::vector<XmlNode> f = XmlChildren(g.context, g.content);
                        PLT_ArgumentDesc desc;
                        desc.name = XmlChildText(f, "name");
                        // Whatever is not "out", including a missing direction, counts as an
                        // input.
                        desc.input = !NPT_EqualsNoCase(XmlChildText(f, "direction"), "out");
                        desc.relatedStateVariable = XmlChildText(f, "relatedStateVariable");
                        if (desc.name.empty())
                            return NPT_ERROR_INVALID_PARAMETERS;
                        action->arguments_.push_back(std::move(desc));
                    }
                }
                actions.push_back(std::move(action));
            }
        }
    } catch (const KT::invalid_input&) {
        return NPT_ERROR_INVALID_PARAMETERS;
    }
    // Replacing the tables destroys the old descriptions, so pointers from FindActionDesc or
    // FindStateVariable, and PLT_Action objects that refer to them, must not outlive a reload.
    // Current values start again from the defaults in the new text.
    std::lock_guard guard(lock_);
    scpd_ = scpd;
    actions_ = std::move(actions);
    variables_ = std::move(variables);
    return NPT_SUCCESS;
}

NPT_Result PLT_Service::GetSCPDXML(NPT_String& scpd) const
{
    std::lock_guard guard(lock_);
    // An empty text means that no description was loaded yet.
    if (scpd_.empty())
        return NPT_ERROR_INVALID_STATE;
    scpd = scpd_;
    return NPT_SUCCESS;
}

NPT_Result PLT_Service::InitURLs(const char* serviceName)
{
    if (!serviceName || !*serviceName || !device_)
        return NPT_ERROR_INVALID_PARAMETERS;
    name_ = serviceName;
    // The UUID and the name are percent-encoded one by one, slashes included, so that each stays a
    // single path segment. The name "A/B" becomes "A%2FB" in the URLs, while GetServiceName still
    // returns "A/B".
    const NPT_String base = "/" + NPT_Url::PercentEncode(device_->GetUUID().c_str(), " /?#<>\"") + "/"
        + NPT_Url::PercentEncode(serviceName, " /?#<>\"") + "/";
    scpdUrl_ = base + "scpd.xml";
    controlUrl_ = base + "control.xml";
    eventUrl_ = base + "event.xml";
    return NPT_SUCCESS;
}

PLT_ActionDesc* PLT_Service::FindActionDesc(const char* name)
{
    for (auto& a : actions_) {
        if (NPT_EqualsNoCase(a->GetName(), name ? name : ""))
            return a.get();
    }
    return nullptr;
}

// Compares exactly, unlike FindActionDesc: "volume" does not find "Volume". A null name finds
// nothing, since variables without a name are refused on loading.
PLT_StateVariable* PLT_Service::FindStateVariable(const char* name)
{
    for (auto& v : variables_) {
        if (v->GetName() == (name ? name : ""))
            return v.get();
    }
    return nullptr;
}

NPT_Result PLT_Service::SetStateVariable(const char* name, const char* value)
{
    PLT_StateVariable* variable = FindStateVariable(name);
    if (!variable)
        return NPT_ERROR_NO_SUCH_ITEM;
    PLT_ServiceEventSink* sink;
    {
        std::lock_guard guard(lock_);
        const NPT_String text = value ? value : "";
        // Setting the value it already has succeeds without an event, so a caller may repeat its
        // state freely.
        if (variable->value_ == text)
            return NPT_SUCCESS;
        variable->value_ = text;
        // The sink is picked under the same lock as the change but called after it is released:
        // the mutex is not recursive, and a sink that reads values back through
        // GetStateVariableValue or GetEventedValues would otherwise deadlock.
        sink = variable->IsSendingEvents() ? sink_ : nullptr;
    }
    if (sink)
        sink->OnStateVariableChanged(*this, *variable);
    return NPT_SUCCESS;
}

// Records the rate and nothing more; SetStateVariable tells the sink about each change regardless,
// and the sink can ask for the rate through GetStateVariableRate.
NPT_Result PLT_Service::SetStateVariableRate(const char* name, unsigned int seconds)
{
    PLT_StateVariable* variable = FindStateVariable(name);
    if (!variable)
        return NPT_ERROR_NO_SUCH_ITEM;
    std::lock_guard guard(lock_);
    variable->rateSeconds_ = seconds;
    return NPT_SUCCESS;
}

NPT_Result PLT_Service::GetStateVariableValue(const char* name, NPT_String& value) const
{
    for (const auto& v : variables_) {
        if (v->GetName() == (name ? name : "")) {
            std::lock_guard guard(lock_);
            value = v->value_;
            return NPT_SUCCESS;
        }
    }
    return NPT_ERROR_NO_SUCH_ITEM;
}

unsigned int PLT_Service::GetStateVariableRate(const PLT_StateVariable& variable) const
{
    std::lock_guard guard(lock_);
    return variable.rateSeconds_;
}

std::vector<std::pair<NPT_String, NPT_String>> PLT_Service::GetEventedValues() const
{
    std::vector<std::pair<NPT_String, NPT_String>> out;
    // One lock spans the whole walk, so the values belong to the same moment and no
    // SetStateVariable falls between two of them.
    std::lock_guard guard(lock_);
    for (const auto& v : variables_) {
        if (v->IsSendingEvents())
            out.emplace_back(v->GetName(), v->value_);
    }
    return out;
}

void PLT_Service::SetEventSink(PLT_ServiceEventSink* sink)
{
    std::lock_guard guard(lock_);
    sink_ = sink;
}
