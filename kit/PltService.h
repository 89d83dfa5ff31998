#pragma once

#include "kit/NptTypes.h"

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

class PLT_DeviceData;
class PLT_Service;

// One state variable of a service, as its description declares it, with its
// current value (a text) and its event moderation rate.
class PLT_StateVariable {
public:
    const NPT_String& GetName() const { return name_; }
    const NPT_String& GetDataType() const { return dataType_; }
    bool IsSendingEvents() const { return sendEvents_; }
    const NPT_List<NPT_String>& GetAllowedValues() const { return allowedValues_; }
    PLT_Service& GetService() const { return *service_; }

private:
    friend class PLT_Service;

    PLT_Service* service_ = nullptr;
    NPT_String name_;
    NPT_String dataType_;
    bool sendEvents_ = false;
    NPT_List<NPT_String> allowedValues_;
    NPT_String value_;       // guarded by the service's lock
    unsigned rateSeconds_ = 0;
};

// One argument of an action, as the description declares it.
struct PLT_ArgumentDesc {
    NPT_String name;
    bool input = true;
    NPT_String relatedStateVariable;
};

// One action of a service with its arguments in description order.
class PLT_ActionDesc {
public:
    const NPT_String& GetName() const { return name_; }
    const std::vector<PLT_ArgumentDesc>& GetArgumentDescs() const { return arguments_; }
    // The argument of that name (A to Z compared without case), or null.
    const PLT_ArgumentDesc* GetArgumentDesc(const char* name) const;
    PLT_Service& GetService() const { return *service_; }

private:
    friend class PLT_Service;

    PLT_Service* service_ = nullptr;
    NPT_String name_;
    std::vector<PLT_ArgumentDesc> arguments_;
};

// One call of an action: the input values the control point sent, the output
// values the handler sets, and an error (code and description) the handler
// may set. Names are found without regard to A to Z case.
class PLT_Action {
public:
    explicit PLT_Action(PLT_ActionDesc& desc) : desc_(desc) {}

    PLT_ActionDesc& GetActionDesc() const { return desc_; }

    // The value of an argument (input, or an output already set);
    // NPT_ERROR_NO_SUCH_ITEM when it has none.
    NPT_Result GetArgumentValue(const char* name, NPT_String& value) const;
    // Sets an output argument; NPT_ERROR_NO_SUCH_ITEM when the action has no
    // output of that name.
    NPT_Result SetArgumentValue(const char* name, const char* value);
    // The same, taking the value over without copying it (a Result of
    // hundreds of kilobytes).
    NPT_Result SetArgumentValue(const char* name, NPT_String&& value);
    // Sets the output argument from the current value of its related state variable.
    NPT_Result SetArgumentOutFromStateVariable(const char* name);
    // The same for every output argument; stops at the first failure.
    NPT_Result SetArgumentsOutFromStateVariable();

    void SetError(unsigned int code, const char* description);
    // 0 when no error was set.
    unsigned int GetErrorCode() const { return errorCode_; }
    const NPT_String& GetErrorDescription() const { return errorDescription_; }

    // Used by the kit's control handling: records an input value as sent.
    void SetInputValue(const NPT_String& name, const NPT_String& value);
    // The output arguments in description order; unset ones are empty. The
    // texts are views into the description and the action, valid while
    // neither changes.
    std::vector<std::pair<std::string_view, std::string_view>> GetOutputValues() const;
    // The same, the values moved out of the action (which holds empty ones
    // afterwards).
    std::vector<std::pair<NPT_String, NPT_String>> TakeOutputValues();

private:
    struct Value {
        NPT_String name;
        NPT_String value;
    };
    const Value* Find(const std::vector<Value>& list, const char* name) const;

    PLT_ActionDesc& desc_;
    std::vector<Value> inputs_;
    std::vector<Value> outputs_;
    unsigned int errorCode_ = 0;
    NPT_String errorDescription_;
};

// Told when an evented state variable changes (the kit's eventing).
class PLT_ServiceEventSink {
public:
    virtual ~PLT_ServiceEventSink() = default;
    virtual void OnStateVariableChanged(PLT_Service& service, const PLT_StateVariable& variable) = 0;
};

// A service of a device: its type and id, its description (SCPD) with the
// actions and state variables read from it, its three URLs and the current
// values of its state variables. Safe to use from several threads once the
// description is loaded.
class PLT_Service {
public:
    // The device is the one the service is added to (its UUID forms the URLs).
    PLT_Service(PLT_DeviceData* device, const char* type, const char* id, const char* name = nullptr);
    virtual ~PLT_Service();
    PLT_Service(const PLT_Service&) = delete;
    PLT_Service& operator=(const PLT_Service&) = delete;

    // Reads the service description: actions, arguments and state
    // variables. A malformed text (or one that declares a document type)
    // fails and changes nothing.
    NPT_Result SetSCPDXML(const char* scpd);
    // The description text as given.
    NPT_Result GetSCPDXML(NPT_String& scpd) const;
    // Forms the URLs "/<device UUID>/<name>/scpd.xml", ".../control.xml" and
    // ".../event.xml".
    NPT_Result InitURLs(const char* serviceName);

    const NPT_String& GetServiceType() const { return type_; }
    const NPT_String& GetServiceID() const { return id_; }
    const NPT_String& GetServiceName() const { return name_; }
    const NPT_String& GetSCPDURL() const { return scpdUrl_; }
    const NPT_String& GetControlURL() const { return controlUrl_; }
    const NPT_String& GetEventSubURL() const { return eventUrl_; }
    PLT_DeviceData* GetDevice() const { return device_; }

    // The action of that name, A to Z compared without case; null when none.
    PLT_ActionDesc* FindActionDesc(const char* name);
    PLT_StateVariable* FindStateVariable(const char* name);
    const std::vector<std::unique_ptr<PLT_ActionDesc>>& GetActionDescs() const { return actions_; }
    const std::vector<std::unique_ptr<PLT_StateVariable>>& GetStateVariables() const { return variables_; }

    // Sets a variable's value; a change of an evented variable is sent to the
    // subscribers (at once, or, with a rate, at most once per rate with the
    // latest value).
    NPT_Result SetStateVariable(const char* name, const char* value);
    // The event moderation rate of a variable in seconds (0: none).
    NPT_Result SetStateVariableRate(const char* name, unsigned int seconds);
    NPT_Result GetStateVariableValue(const char* name, NPT_String& value) const;
    unsigned int GetStateVariableRate(const PLT_StateVariable& variable) const;
    // The evented variables with their current values, in description order.
    std::vector<std::pair<NPT_String, NPT_String>> GetEventedValues() const;

    // The kit's eventing attaches itself while the device runs (null detaches).
    void SetEventSink(PLT_ServiceEventSink* sink);

private:
    PLT_DeviceData* device_;
    NPT_String type_;
    NPT_String id_;
    NPT_String name_;
    NPT_String scpd_;
    NPT_String scpdUrl_;
    NPT_String controlUrl_;
    NPT_String eventUrl_;
    std::vector<std::unique_ptr<PLT_ActionDesc>> actions_;
    std::vector<std::unique_ptr<PLT_StateVariable>> variables_;
    mutable std::mutex lock_; // values, rates and the sink
    PLT_ServiceEventSink* sink_ = nullptr;
};
