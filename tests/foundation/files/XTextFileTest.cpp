/*
 * Checks reading and writing of text files that may start with a UTF-16LE byte order mark: opening
 * detects the mark and skips it, and a written line goes behind existing content.
 */
#include "foundation/files/XTextFile.h"

#include "tests/support/FilesTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace filestest;

namespace {

class XTextFile : public ::testing::Test {
protected:
    TempTree tree;
};

TEST_F(XTextFile, OpenTextFileRetryDetectsTheMark)
{
    // The length is explicit because the text holds a NUL: two bytes of mark and two for the
    // letter. Reading must start at position 2, behind the mark.
    WriteBytes(tree.Path("wide.txt"), std::string("\xFF\xFE" "x\0", 4));
    WriteBytes(tree.Path("narrow.txt"), "x");
    XTextReader wide;
    XTextReader narrow;
    XTextReader missing;

    ASSERT_TRUE(OpenTextFileRetry(wide, X(tree.Path("wide.txt"))));
    ASSERT_TRUE(OpenTextFileRetry(narrow, X(tree.Path("narrow.txt"))));
    EXPECT_FALSE(OpenTextFileRetry(missing, X(tree.Path("missing.txt"))));
    EXPECT_FALSE(OpenTextFileRetry(missing, XStr()));

    EXPECT_TRUE(wide.wide);
    EXPECT_EQ(wide.GetPosition(), 2);
    EXPECT_FALSE(narrow.wide);
    EXPECT_EQ(narrow.GetPosition(), 0);
    XStr line;
    ASSERT_TRUE(wide.ReadTextLine(line));
    EXPECT_EQ(U8(line), "x");
}

TEST_F(XTextFile, WriteTextLineAppendsUtf16)
{
    std::string path = tree.Path("append.txt");
    WriteBytes(path, std::string("\xFF\xFE", 2));
    XFile file(X(path), XFile::kWrite, XFileDisposition::OpenExisting);

    ASSERT_TRUE(WriteTextLine(file, XStr(u"/srv/music/")));

    // 2 bytes of mark, 11 characters and CR LF at 2 bytes each make 28. The file is still open
    // here, so the line must reach it without a close.
    EXPECT_EQ(ReadBytes(path), std::string("\xFF\xFE/\0s\0r\0v\0/\0m\0u\0s\0i\0c\0/\0\r\0\n\0", 28));
}

} // namespace
