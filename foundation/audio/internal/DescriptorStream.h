#pragma once

#include <taglib/tiostream.h>

#include <memory>

// A read-only TagLib stream over an open descriptor, which stays the
// caller's. It reads with pread() through a cache of one block and knows the
// file's length from one fstat(). TagLib's own FileStream reads through stdio
// and asks for the length by seeking to the end and back at every read: a
// few hundred bytes of tags cost it some forty system calls, this stream one
// or two. Reads, seeks, positions and lengths answer as FileStream's do;
// everything that would write is refused.
class DescriptorStream : public TagLib::IOStream {
public:
    explicit DescriptorStream(int fd);
    ~DescriptorStream() override;
    DescriptorStream(const DescriptorStream&) = delete;
    DescriptorStream& operator=(const DescriptorStream&) = delete;

    // Bytes read ahead of a small read, so that the reads of one file's tags
    // mostly come from one system call.
    static constexpr long kBlockBytes = 64 * 1024;

    TagLib::FileName name() const override;
    TagLib::ByteVector readBlock(unsigned long length) override;
    void writeBlock(const TagLib::ByteVector& data) override;
    void insert(const TagLib::ByteVector& data, unsigned long start = 0, unsigned long replace = 0) override;
    void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
    bool readOnly() const override;
    bool isOpen() const override;
    void seek(long offset, Position p = Beginning) override;
    long tell() const override;
    long length() override;
    void truncate(long length) override;

private:
    // Reads at most count bytes at offset into out; how many were read (0 at
    // the end or on an error).
    long ReadAt(long offset, char* out, long count) const;

    int fd_;
    long length_ = 0;
    long position_ = 0;
    std::unique_ptr<char[]> block_;
    long blockStart_ = 0;
    long blockLength_ = 0;
};
