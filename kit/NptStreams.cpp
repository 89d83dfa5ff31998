/*
 * Supplies byte streams over memory and over open files, and builds the bulk operations on the one
 * Read that each stream type implements. Load, ReadFully and Skip loop over that virtual Read, so
 * a short read just leads to another round. NPT_File opens a path and hands its shared XFile to
 * the streams it makes, so GetInputStream and the member GetSize need a successful Open first and
 * fail again after Close. Each stream keeps its own position, which Read and Seek move and Tell
 * and GetAvailable report from.
 */
#include "kit/NptStreams.h"

#include "foundation/core/XStr.h"
#include "foundation/files/XFile.h"

#include <algorithm>
#include <cstring>

void NPT_DataBuffer::SetData(const void* data, NPT_Size size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.assign(p, p + size);
}

// data must not point into this buffer: growing the vector can move its bytes while they are being
// copied.
void NPT_DataBuffer::AppendData(const void* data, NPT_Size size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
}

NPT_Result NPT_InputStream::Load(NPT_DataBuffer& buffer, NPT_LargeSize maxRead)
{
    buffer.Clear();
    uint8_t chunk[16384];
    NPT_LargeSize total = 0;
    for (;;) {
        NPT_Size want = sizeof chunk;
        if (maxRead != 0) {
            if (total >= maxRead)
                return NPT_SUCCESS;
            // The last piece is cut to what the limit still allows: with maxRead 20000 and a full
            // first read, the requests are 16384 and then 3616 bytes. The minimum is taken in 64
            // bits and never exceeds the chunk, so the narrowing loses nothing.
            want = static_cast<NPT_Size>(std::min<NPT_LargeSize>(want, maxRead - total));
        }
        NPT_Size got = 0;
        const NPT_Result r = Read(chunk, want, &got);
        if (r == NPT_ERROR_EOS)
            return NPT_SUCCESS;
        if (r != NPT_SUCCESS)
            return r;
        buffer.AppendData(chunk, got);
        total += got;
    }
}

NPT_Result NPT_InputStream::ReadFully(void* buffer, NPT_Size bytesToRead)
{
    auto* p = static_cast<uint8_t*>(buffer);
    while (bytesToRead > 0) {
        NPT_Size got = 0;
        const NPT_Result r = Read(p, bytesToRead, &got);
        if (r != NPT_SUCCESS)
            return r;
        // A successful read of nothing counts as the end, or this loop would never finish. Bytes
        // already copied stay in the caller's buffer, and the stream stays past them.
        if (got == 0)
            return NPT_ERROR_EOS;
        p += got;
        bytesToRead -= got;
    }
    return NPT_SUCCESS;
}

NPT_Result NPT_InputStream::Skip(NPT_Size count)
{
    uint8_t chunk[4096];
    while (count > 0) {
        NPT_Size got = 0;
        const NPT_Result r = Read(chunk, std::min<NPT_Size>(count, sizeof chunk), &got);
        // An end before count bytes comes back as NPT_ERROR_EOS, with the bytes up to it already
        // consumed.
        if (r != NPT_SUCCESS)
            return r;
        count -= got;
    }
    return NPT_SUCCESS;
}

NPT_MemoryStream::NPT_MemoryStream(const void* data, NPT_Size size)
    : bytes_(static_cast<const char*>(data), static_cast<const char*>(data) + size)
{
}

NPT_Result NPT_MemoryStream::Read(void* buffer, NPT_Size bytesToRead, NPT_Size* bytesRead)
{
    if (bytesRead)
        *bytesRead = 0;
    // At the end even a request for 0 bytes gives NPT_ERROR_EOS; before it, such a request
    // succeeds with a count of 0.
    if (position_ >= bytes_.size())
        return NPT_ERROR_EOS;
    const size_t n = std::min<size_t>(bytesToRead, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    if (bytesRead)
        *bytesRead = static_cast<NPT_Size>(n);
    return NPT_SUCCESS;
}

NPT_Result NPT_MemoryStream::Seek(NPT_Position offset)
{
    // The end itself is a valid target, where the next Read reports the end. Refusing anything
    // beyond keeps position_ within the size, so the subtraction in GetAvailable cannot wrap.
    if (offset > bytes_.size())
        return NPT_ERROR_INVALID_PARAMETERS;
    position_ = static_cast<size_t>(offset);
    return NPT_SUCCESS;
}

NPT_Result NPT_MemoryStream::Tell(NPT_Position& offset)
{
    offset = position_;
    return NPT_SUCCESS;
}

NPT_Result NPT_MemoryStream::GetSize(NPT_LargeSize& size)
{
    size = bytes_.size();
    return NPT_SUCCESS;
}

NPT_Result NPT_MemoryStream::GetAvailable(NPT_LargeSize& available)
{
    available = bytes_.size() - position_;
    return NPT_SUCCESS;
}

namespace {

// The stream of an open file; shares the file with the NPT_File that made it.
class FileInputStream : public NPT_InputStream {
public:
    explicit FileInputStream(std::shared_ptr<XFile> file) : file_(std::move(file)) {}

    NPT_Result Read(void* buffer, NPT_Size bytesToRead, NPT_Size* bytesRead) override
    {
        if (bytesRead)
            *bytesRead = 0;
        bool failed = false;
        const uint32_t n = file_->Read(buffer, bytesToRead, &failed);
        if (failed)
            return NPT_ERROR_READ_FAILED;
        // Nothing read without the failure flag means the end, unless nothing was asked for.
        if (n == 0)
            return bytesToRead == 0 ? NPT_SUCCESS : NPT_ERROR_EOS;
        position_ += n;
        if (bytesRead)
            *bytesRead = n;
        return NPT_SUCCESS;
    }
    NPT_Result Seek(NPT_Position offset) override
    {
        // An offset above INT64_MAX would turn negative in the cast. position_ changes only after
        // the file has moved, so a failed seek leaves it as it was.
        if (offset > static_cast<NPT_Position>(INT64_MAX) || !file_->Seek(static_cast<int64_t>(offset), XFile::kStart))
            return NPT_FAILURE;
        position_ = offset;
        return NPT_SUCCESS;
    }
    NPT_Result Tell(NPT_Position& offset) override
    {
        offset = position_;
        return NPT_SUCCESS;
    }
    NPT_Result GetSize(NPT_LargeSize& size) override
    {
        const int64_t n = file_->GetSize();
        if (n < 0)
            return NPT_FAILURE;
        size = static_cast<NPT_LargeSize>(n);
        return NPT_SUCCESS;
    }
    NPT_Result GetAvailable(NPT_LargeSize& available) override
    {
        NPT_LargeSize size = 0;
        if (GetSize(size) != NPT_SUCCESS)
            return NPT_FAILURE;
        // A file that has shrunk can end before the position; the unsigned difference would then
        // wrap to a huge number, so 0 is reported.
        available = size > position_ ? size - position_ : 0;
        return NPT_SUCCESS;
    }

private:
    std::shared_ptr<XFile> file_;
    // Starts at 0 without asking the file, so it is right only for a file handed over at its start
    // and moved through this stream alone.
    NPT_Position position_ = 0;
};

} // namespace

NPT_File::NPT_File(const char* path) : path_(path ? path : "") {}

NPT_File::~NPT_File() = default;

NPT_Result NPT_File::Open()
{
    XStr path;
    path.SetFromUtf8(path_);
    auto file = std::make_shared<XFile>();
    if (!file->OpenPath(path, XFile::kRead, XFileDisposition::OpenExisting))
        return NPT_ERROR_NO_SUCH_ITEM;
    // Replaced only on success: a failed second Open keeps the file opened before.
    file_ = std::move(file);
    return NPT_SUCCESS;
}

void NPT_File::Close()
{
    file_.reset();
}

NPT_Result NPT_File::GetInputStream(NPT_InputStreamReference& stream)
{
    if (!file_)
        return NPT_ERROR_INVALID_STATE;
    stream = std::make_shared<FileInputStream>(file_);
    return NPT_SUCCESS;
}

NPT_InputStreamReference NPT_File::MakeInputStream(std::shared_ptr<XFile> file)
{
    return std::make_shared<FileInputStream>(std::move(file));
}

NPT_Result NPT_File::GetSize(NPT_LargeSize& size)
{
    if (!file_)
        return NPT_ERROR_INVALID_STATE;
    const int64_t n = file_->GetSize();
    if (n < 0)
        return NPT_FAILURE;
    size = static_cast<NPT_LargeSize>(n);
    return NPT_SUCCESS;
}

NPT_Result NPT_File::GetSize(const char* path, NPT_LargeSize& size)
{
    NPT_File file(path);
    const NPT_Result r = file.Open();
    if (r != NPT_SUCCESS)
        return r;
    return file.GetSize(size);
}
