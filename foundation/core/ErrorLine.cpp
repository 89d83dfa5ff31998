/*
 * Rethrows the exception being handled inside a local try block, so that its dynamic type selects
 * the text returned.
 */
#include "foundation/core/ErrorLine.h"

#include <exception>

std::string CurrentExceptionText()
{
    const std::exception_ptr current = std::current_exception();
    if (!current)
        return "no exception";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}
