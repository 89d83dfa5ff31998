#pragma once

// Helpers of the search tests: a readable account of a parsed request.

#include <string>
#include <vector>

struct SearchRequest;

namespace searchtest {

struct Parsed {
    std::string classText;
    // Each condition as `property operator "value"`, the property "-" when the
    // outcome is fixed (then followed by " -> true" or " -> false"), and
    // ` plain "..."` when the compared plain form differs from the value.
    std::vector<std::string> conditions;
    // Every token in order, blank-separated: "(", ")", "and", "or", and each
    // condition by its number (from 1).
    std::string tokens;
    // The compiled program written back as an expression, every "and" and
    // "or" in parentheses, conditions by number.
    std::string program;
};

Parsed Describe(const SearchRequest& request);

// A test name made of the letters and digits of a case's name.
std::string TestName(const char* name);

} // namespace searchtest
