#pragma once

// Test support: points XDG_RUNTIME_DIR at a fresh private folder for the whole
// test program (and the helper processes it starts, which inherit the
// environment), and removes the folder at the end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testsupport {

class RuntimeTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char pattern[] = "/tmp/tundo-runtime-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        base_ = made;
        ::setenv("XDG_RUNTIME_DIR", made, 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }

private:
    std::filesystem::path base_;
};

} // namespace testsupport
