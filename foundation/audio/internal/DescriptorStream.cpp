#include "foundation/audio/internal/DescriptorStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A read longer than this and longer than the file is cut to the file's
// length, as FileStream does, so that a damaged length field in a tag costs
// no huge allocation.
constexpr unsigned long kLongRead = 1024;

} // namespace

DescriptorStream::DescriptorStream(int fd)
    : fd_(fd)
{
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0)
        length_ = static_cast<long>(st.st_size);
}

DescriptorStream::~DescriptorStream() = default;

TagLib::FileName DescriptorStream::name() const
{
    return "";
}

long DescriptorStream::ReadAt(long offset, char* out, long count) const
{
    long done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd_, out + done, static_cast<size_t>(count - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

TagLib::ByteVector DescriptorStream::readBlock(unsigned long length)
{
    if (!isOpen() || length == 0)
        return TagLib::ByteVector();
    if (length > kLongRead && length > static_cast<unsigned long>(length_))
        length = static_cast<unsigned long>(length_);
    TagLib::ByteVector bytes(static_cast<unsigned int>(length));
    char* out = bytes.data();
    const long wanted = static_cast<long>(bytes.size());
    long done = 0;
    while (done < wanted) {
        if (position_ >= blockStart_ && position_ < blockStart_ + blockLength_) {
            const long count = std::min(wanted - done, blockStart_ + blockLength_ - position_);
            std::memcpy(out + done, block_.get() + (position_ - blockStart_), static_cast<size_t>(count));
            done += count;
            position_ += count;
            continue;
        }
        if (wanted - done >= kBlockBytes) {
            // Straight into place: the block would only be copied again.
            const long count = ReadAt(position_, out + done, wanted - done);
            done += count;
            position_ += count;
            break;
        }
        if (!block_)
            block_ = std::make_unique<char[]>(static_cast<size_t>(kBlockBytes));
        blockStart_ = position_;
        blockLength_ = ReadAt(position_, block_.get(), kBlockBytes);
        if (blockLength_ == 0)
            break; // the end of the file
    }
    bytes.resize(static_cast<unsigned int>(done));
    return bytes;
}

void DescriptorStream::writeBlock(const TagLib::ByteVector&)
{
}

void DescriptorStream::insert(const TagLib::ByteVector&, unsigned long, unsigned long)
{
}

void DescriptorStream::removeBlock(unsigned long, unsigned long)
{
}

bool DescriptorStream::readOnly() const
{
    return true;
}

bool DescriptorStream::isOpen() const
{
    return fd_ >= 0;
}

void DescriptorStream::seek(long offset, Position p)
{
    long base = 0;
    switch (p) {
    case Beginning:
        break;
    case Current:
        base = position_;
        break;
    case End:
        base = length_;
        break;
    }
    // A position before the start (or beyond what a long holds) is refused
    // and the position kept, as fseek() does; one past the end is allowed
    // and reads nothing.
    if (offset < 0 ? base + offset < 0 : offset > std::numeric_limits<long>::max() - base)
        return;
    position_ = base + offset;
}

long DescriptorStream::tell() const
{
    return position_;
}

long DescriptorStream::length()
{
    return length_;
}

void DescriptorStream::truncate(long)
{
}
