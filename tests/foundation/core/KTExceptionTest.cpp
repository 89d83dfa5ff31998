/*
 * Checks which exception type a system error code turns into, how the KT exception types are
 * related, and which texts they carry. The Win32 and errno tests run a throwing function through
 * Classify, which reduces the caught type to a Kind and hands back its text. The later tests throw
 * KT types directly and catch them through base classes, because handlers elsewhere rely on those
 * relations.
 */
#include "foundation/core/KTException.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

namespace {

enum class Kind { NotFound, AlreadyExists, NotEmpty, AccessError };

// Handlers are tried from top to bottom, so the general file_access_error stands last; a specific
// type derived from it would otherwise be caught there. An exception of another type leaves this
// function and fails the test. If nothing is thrown, the failure is recorded and the returned Kind
// has no meaning.
Kind Classify(const std::function<void()>& thrower, std::string& text)
{
    try {
        thrower();
    } catch (const KT::file_not_found& e) {
        text = e.what();
        return Kind::NotFound;
    } catch (const KT::file_already_exists& e) {
        text = e.what();
        return Kind::AlreadyExists;
    } catch (const KT::directory_not_empty& e) {
        text = e.what();
        return Kind::NotEmpty;
    } catch (const KT::file_access_error& e) {
        text = e.what();
        return Kind::AccessError;
    }
    ADD_FAILURE() << "nothing was thrown";
    return Kind::AccessError;
}

TEST(KTException, Win32CodesMapToFileExceptions)
{
    // Two codes can share a type: 2 is a missing file and 3 a missing path, while 80 and 183 both
    // say that the name is taken. Codes without a type of their own fall back to the access error.
    // Even 0, which means success in Win32, throws, so the function must be called after a failure
    // and not to test for one.
    struct Case {
        unsigned code;
        Kind expected;
        const char* text;
    } const cases[] = {
        {0, Kind::AccessError, "file access error"},
        {2, Kind::NotFound, "file not found"},
        {3, Kind::NotFound, "file not found"},
        {5, Kind::AccessError, "file access error"},
        {80, Kind::AlreadyExists, "file already exists"},
        {183, Kind::AlreadyExists, "file already exists"},
        {145, Kind::NotEmpty, "directory not empty"},
        {0xFFFFFFFFu, Kind::AccessError, "file access error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string text;

        Kind kind = Classify([&] { KT::throwWin32Error(c.code); }, text);

        EXPECT_EQ(kind, c.expected);
        EXPECT_EQ(text, c.text);
    }
}

TEST(KTException, ErrnoValuesMapToFileExceptions)
{
    // ENOTDIR means that a part of the path is not a directory, so the file named behind it cannot
    // exist and counts as not found.
    struct Case {
        int err;
        Kind expected;
    } const cases[] = {
        {ENOENT, Kind::NotFound},   {ENOTDIR, Kind::NotFound}, {EEXIST, Kind::AlreadyExists},
        {ENOTEMPTY, Kind::NotEmpty}, {EACCES, Kind::AccessError}, {0, Kind::AccessError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        std::string text;

        EXPECT_EQ(Classify([&] { KT::throwErrno(c.err); }, text), c.expected);
    }
    std::string text;
    // errno is set after the string is built, since library calls in between may change it.
    errno = ENOENT;
    EXPECT_EQ(Classify([] { KT::throwLastError(); }, text), Kind::NotFound);
}

TEST(KTException, TimeoutIsANetworkError)
{
    try {
        throw KT::network_error_timeout();
    } catch (const KT::network_error& e) {
        EXPECT_STREQ(e.what(), "network timeout");
        return;
    }
    FAIL() << "timeout was not caught as a network error";
}

TEST(KTException, OverflowIsARuntimeErrorButNotAFileOrNetworkError)
{
    bool caughtAsRuntime = false;
    try {
        // If overflow derived from either type, an inner handler would take it and FAIL would end
        // the test. It has to pass both and reach the outer handler, which the flag confirms.
        try {
            throw KT::overflow();
        } catch (const KT::file_access_error&) {
            FAIL() << "overflow caught as a file error";
        } catch (const KT::network_error&) {
            FAIL() << "overflow caught as a network error";
        }
    } catch (const std::runtime_error& e) {
        caughtAsRuntime = true;
        EXPECT_STREQ(e.what(), "overflow");
    }
    EXPECT_TRUE(caughtAsRuntime);
    static_assert(std::is_base_of_v<std::overflow_error, KT::overflow>);
}

TEST(KTException, DefaultTextsAndCopies)
{
    struct Case {
        std::function<void()> thrower;
        const char* text;
    } const cases[] = {
        {[] { throw KT::invalid_input(); }, "invalid input"},
        {[] { throw KT::bug_check(); }, "bug check"},
        {[] { throw KT::user_abort(); }, "user abort"},
        {[] { throw KT::network_error(); }, "network error"},
        {[] { throw KT::network_error(std::string("host not found")); }, "host not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            c.thrower();
            FAIL() << "nothing thrown";
        } catch (const std::runtime_error& e) {
            // Copying into a std::runtime_error cuts off the derived part. The text survives
            // because the base class holds it; a type that merely overrode what() would fail here.
            std::runtime_error copy = e;
            EXPECT_STREQ(copy.what(), c.text);
        }
    }
}

} // namespace
