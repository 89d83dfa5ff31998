#pragma once

#include "kit/NptTypes.h"

#include <cstdint>
#include <memory>
#include <vector>

class XFile;

// A growable block of bytes.
class NPT_DataBuffer {
public:
    NPT_DataBuffer() = default;
    NPT_DataBuffer(const void* data, NPT_Size size) { SetData(data, size); }

    const uint8_t* GetData() const { return bytes_.data(); }
    uint8_t* UseData() { return bytes_.data(); }
    NPT_Size GetDataSize() const { return static_cast<NPT_Size>(bytes_.size()); }
    // Grows or shrinks the valid bytes (new bytes are zero).
    void SetDataSize(NPT_Size size) { bytes_.resize(size); }
    void SetData(const void* data, NPT_Size size);
    void AppendData(const void* data, NPT_Size size);
    void Reserve(NPT_Size size) { bytes_.reserve(size); }
    void Clear() { bytes_.clear(); }

private:
    std::vector<uint8_t> bytes_;
};

// A source of bytes read by the kit (response bodies) or by callers (request
// bodies). Results: 0 with at least one byte, NPT_ERROR_EOS at the end,
// another negative code on failure. The HTTP server reads a response body
// through Read until the announced length is sent; Seek, Tell, GetSize and
// GetAvailable serve callers that need them.
class NPT_InputStream {
public:
    virtual ~NPT_InputStream() = default;

    // Reads until the end of the stream, or at most maxRead bytes when maxRead
    // is not 0, into buffer (emptied first). An end of stream is success; a
    // failure keeps what was read.
    virtual NPT_Result Load(NPT_DataBuffer& buffer, NPT_LargeSize maxRead = 0);
    // Up to bytesToRead bytes; bytesRead (may be null) gets the count.
    virtual NPT_Result Read(void* buffer, NPT_Size bytesToRead, NPT_Size* bytesRead = nullptr) = 0;
    // Exactly bytesToRead bytes; NPT_ERROR_EOS when the stream ends first.
    virtual NPT_Result ReadFully(void* buffer, NPT_Size bytesToRead);
    virtual NPT_Result Seek(NPT_Position offset) = 0;
    // Reads and drops count bytes.
    virtual NPT_Result Skip(NPT_Size count);
    virtual NPT_Result Tell(NPT_Position& offset) = 0;
    virtual NPT_Result GetSize(NPT_LargeSize& size) = 0;
    virtual NPT_Result GetAvailable(NPT_LargeSize& available) = 0;
    // Whether every byte is at hand without waiting (a body made in memory,
    // not one read from a file or a producer): the HTTP server then gives
    // its client the stall time of an answer held in memory.
    virtual bool IsHeldInMemory() const { return false; }
};

// Streams are shared by reference count: the last holder deletes the stream.
using NPT_InputStreamReference = std::shared_ptr<NPT_InputStream>;

// A stream over its own copy of some bytes; seekable.
class NPT_MemoryStream : public NPT_InputStream {
public:
    NPT_MemoryStream() = default;
    NPT_MemoryStream(const void* data, NPT_Size size);
    explicit NPT_MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}

    NPT_Result Read(void* buffer, NPT_Size bytesToRead, NPT_Size* bytesRead = nullptr) override;
    NPT_Result Seek(NPT_Position offset) override;
    NPT_Result Tell(NPT_Position& offset) override;
    NPT_Result GetSize(NPT_LargeSize& size) override;
    NPT_Result GetAvailable(NPT_LargeSize& available) override;
    bool IsHeldInMemory() const override { return true; }

    const std::string& GetBytes() const { return bytes_; }

private:
    std::string bytes_;
    size_t position_ = 0;
};

// A file of the local file system, opened for reading (path in UTF-8).
class NPT_File {
public:
    explicit NPT_File(const char* path);
    ~NPT_File();
    NPT_File(const NPT_File&) = delete;
    NPT_File& operator=(const NPT_File&) = delete;

    // NPT_ERROR_NO_SUCH_ITEM when the file is missing or cannot be opened.
    NPT_Result Open();
    void Close();
    // A seekable stream over the open file; it keeps the file open after the
    // NPT_File goes. NPT_ERROR_INVALID_STATE when the file is not open.
    NPT_Result GetInputStream(NPT_InputStreamReference& stream);
    NPT_Result GetSize(NPT_LargeSize& size);
    // The size of the file at path; NPT_ERROR_NO_SUCH_ITEM when it cannot be opened.
    static NPT_Result GetSize(const char* path, NPT_LargeSize& size);
    // A seekable stream over a file the caller opened its own way (without
    // following a link, say); the stream shares the file.
    static NPT_InputStreamReference MakeInputStream(std::shared_ptr<XFile> file);

private:
    std::string path_;
    std::shared_ptr<XFile> file_;
};
