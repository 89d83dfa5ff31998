#include "kit/internal/LoopFaults.h"

#include "kit/NptErrorSink.h"

namespace kit::internal {

void LoopFaults::RoundFailed() noexcept
{
    if (failing_)
        return;
    failing_ = true;
    NPT_ReportCurrentException(whatFailed_);
}

} // namespace kit::internal
