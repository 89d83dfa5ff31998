#pragma once

// Test support: tests of a class are grouped in a suite named after the class
// (so `ctest -R XFile` finds them). TEST_F takes its suite name from the
// fixture class, which cannot also be called XFile where the real XFile is in
// scope; this macro names the suite and the fixture apart:
//
//     class FileFixture : public ::testing::Test { ... };
//     TUNDO_TEST_F(XFile, FileFixture, OpensAnExistingFile) { ... }

#include <gtest/gtest.h>

#define TUNDO_TEST_F(suite, fixture, name) \
    GTEST_TEST_(suite, name, fixture, ::testing::internal::GetTypeId<fixture>())
