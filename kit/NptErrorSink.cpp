#include "kit/NptErrorSink.h"

#include "foundation/core/ErrorLine.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace {

// The sink and its lock in one place. A report copies the sink's handle
// under the lock and calls it outside, so a slow sink holds up no other
// report and a sink may itself replace the sink.
class SinkSlot {
public:
    NPT_ErrorSink Replace(NPT_ErrorSink sink)
    {
        auto next = sink ? std::make_shared<const NPT_ErrorSink>(std::move(sink)) : nullptr;
        std::lock_guard lock(lock_);
        std::swap(sink_, next);
        return next ? *next : NPT_ErrorSink();
    }

    std::shared_ptr<const NPT_ErrorSink> Current()
    {
        std::lock_guard lock(lock_);
        return sink_;
    }

private:
    std::mutex lock_;
    std::shared_ptr<const NPT_ErrorSink> sink_;
};

SinkSlot& Slot()
{
    static SinkSlot slot;
    return slot;
}

} // namespace

NPT_ErrorSink NPT_SetErrorSink(NPT_ErrorSink sink)
{
    return Slot().Replace(std::move(sink));
}

void NPT_ReportError(std::string_view line) noexcept
{
    // A report comes from catch blocks and clean-up paths: a line that cannot
    // be made, or a sink that fails, must not turn the failure it reports into
    // another one.
    try {
        const std::shared_ptr<const NPT_ErrorSink> sink = Slot().Current();
        if (!sink)
            return;
        std::string text(line);
        BlankControlCharacters(text);
        (*sink)(text);
    } catch (...) {
    }
}

void NPT_ReportCurrentException(std::string_view whatFailed) noexcept
{
    try {
        std::string line(whatFailed);
        line += ": ";
        line += CurrentExceptionText();
        NPT_ReportError(line);
    } catch (...) {
    }
}
