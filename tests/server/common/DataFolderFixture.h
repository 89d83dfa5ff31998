#pragma once

// The fixture of the data-folder tests: a private home whose data folder is
// <tree>/data/Tonewright/Ferndex-r8, and instance 0 as the current one.

#include "server/common/DataFolder.h"
#include "tests/support/FilesTestSupport.h"

#include <gtest/gtest.h>

#include <string>

class DataFolderFixture : public ::testing::Test {
protected:
    void SetUp() override { CurrentCollection = 0; }
    void TearDown() override { CurrentCollection = 0; }

    std::string DataFolderPath() const { return tree.Path("data/Tonewright/Ferndex-r8"); }
    std::string MakeInstanceFolder(int n) const
    {
        return n == 0 ? tree.Folder("data/Tonewright/Ferndex-r8")
                      : tree.Folder("data/Tonewright/Ferndex-r8/" + std::to_string(n));
    }

    filestest::TempTree tree;
    filestest::IsolatedEnvironment environment {tree};
};
