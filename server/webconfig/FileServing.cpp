/*
 * Answers a request from a file on disk or from a block of memory. Both ways first pass
 * EntityToServe, which settles unsuitable requests before anything is opened. ServeFile then opens
 * and measures the file, wraps it in a stream, works out the byte range if one is asked for, and
 * hands the stream to the response's entity, which keeps it after the function returns. What the
 * client sees is set in the response, while the returned code is for the caller, so a refused
 * range still returns NPT_SUCCESS.
 */
#include "server/webconfig/FileServing.h"

#include "foundation/files/XFile.h"
#include "server/common/DataFolder.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

// The stream of a file opened for one response; the response's entity owns it.
class OpenFileStream : public NPT_InputStream {
public:
    explicit OpenFileStream(std::unique_ptr<XFile> file) : file_(std::move(file)) {}

    NPT_Result Read(void* buffer, NPT_Size bytesToRead, NPT_Size* bytesRead) override
    {
        if (bytesRead)
            *bytesRead = 0;
        bool failed = false;
        const uint32_t n = file_->Read(buffer, bytesToRead, &failed);
        if (failed)
            return NPT_ERROR_READ_FAILED;
        // Zero bytes mean the end of the file, unless zero were asked for. A short read is a
        // success: with 10 bytes left, a request for 4096 gives 10 and the next one NPT_ERROR_EOS.
        if (n == 0)
            return bytesToRead == 0 ? NPT_SUCCESS : NPT_ERROR_EOS;
        position_ += n;
        if (bytesRead)
            *bytesRead = n;
        return NPT_SUCCESS;
    }
    NPT_Result Seek(NPT_Position offset) override
    {
        // The kit's offset is unsigned and the file's is signed; a larger value would turn
        // negative in the cast. position_ moves only once the file has moved.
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
        // Both values are unsigned, so a position past the end, as in a file that has shrunk, must
        // give 0 and not a huge difference.
        available = size > position_ ? size - position_ : 0;
        return NPT_SUCCESS;
    }

private:
    std::unique_ptr<XFile> file_;
    // Follows the file's own offset through Read and Seek; it starts at 0 like a newly opened
    // file.
    NPT_Position position_ = 0;
};

bool IsServedMethod(const NPT_String& method)
{
    return method == "GET" || method == "HEAD" || method == "POST";
}

void AnswerStatus(NPT_HttpResponse& response, int status, const char* reason)
{
    response.SetStatus(status, reason, NPT_HTTP_PROTOCOL_1_0);
}

// Blanks and tabs, then decimal digits up to the first other character.
// False without a digit or beyond 64 bits.
bool ReadPosition(std::string_view text, NPT_Position& value)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    value = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const NPT_Position digit = static_cast<NPT_Position>(text[i] - '0');
        // Tests before multiplying, so value never wraps. With 1844674407370955161 read so far, a
        // next digit 5 still fits and a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
        any = true;
    }
    // Tells "0" from a text without digits, as value is 0 for both. "12x" gives 12.
    return any;
}

// The entity to fill, or null when the answer is made already: without an
// entity (result NPT_ERROR_INVALID_STATE), or 405 for a method other than
// GET, HEAD and POST.
NPT_HttpEntity* EntityToServe(const NPT_HttpRequest& request, NPT_HttpResponse& response, NPT_Result& result)
{
    // Stays a success for the 405 below, so a null entity alone does not mean an error code.
    result = NPT_SUCCESS;
    NPT_HttpEntity* entity = response.GetEntity();
    if (!entity) {
        result = NPT_ERROR_INVALID_STATE;
        return nullptr;
    }
    if (!IsServedMethod(request.GetMethod())) {
        AnswerStatus(response, 405, "Method Not Allowed");
        return nullptr;
    }
    return entity;
}

} // namespace

NPT_Result ServeFile(const XStr& path, const char* contentType, const NPT_HttpRequest& request,
                     NPT_HttpResponse& response, MissingFile missing)
{
    NPT_Result result;
    NPT_HttpEntity* entity = EntityToServe(request, response, result);
    if (!entity)
        return result;
    response.GetHeaders().SetHeader("Accept-Ranges", "bytes");

    auto file = std::make_unique<XFile>();
    if (!file->OpenForReadingNoFollow(path)) {
        // ENOTDIR, a parent in the path that is no folder, counts as missing too. errno must be
        // read before any other call.
        if (errno == ENOENT || errno == ENOTDIR) {
            if (missing == MissingFile::NotFound)
                AnswerStatus(response, 404, "Not Found");
            // For EmptyText the prepared response is left as it is, yet the caller still learns
            // that there was no file.
            return NPT_ERROR_NO_SUCH_ITEM;
        }
        AnswerStatus(response, 500, "Internal Server Error");
        return NPT_FAILURE;
    }
    const int64_t size = file->GetSize();
    if (size < 0) {
        AnswerStatus(response, 500, "Internal Server Error");
        return NPT_FAILURE;
    }
    const auto total = static_cast<NPT_LargeSize>(size);
    // Takes the file over, so file is null from here on. On the early returns below, the last
    // reference goes and the stream is destroyed with its file.
    auto stream = std::make_shared<OpenFileStream>(std::move(file));

    const NPT_String* range = request.GetHeaders().GetHeaderValue("Range");
    if (!range) {
        entity->SetInputStream(stream);
        entity->SetContentLength(total);
        entity->SetContentType(contentType);
        return NPT_SUCCESS;
    }
    // An empty file has no last byte, and total - 1 below would wrap round.
    if (total == 0)
        return NPT_SUCCESS;
    constexpr std::string_view kUnit = "bytes=";
    const std::string_view value = *range;
    if (value.substr(0, kUnit.size()) != kUnit) {
        AnswerStatus(response, 400, "Bad Request");
        return NPT_SUCCESS;
    }
    const std::string_view set = value.substr(kUnit.size());
    if (set.find(',') != std::string_view::npos) {
        AnswerStatus(response, 416, "Requested Range Not Satisfiable");
        return NPT_SUCCESS;
    }
    const size_t dash = set.find('-');
    if (dash == std::string_view::npos) {
        AnswerStatus(response, 400, "Bad Request");
        return NPT_SUCCESS;
    }
    const std::string_view startText = set.substr(0, dash);
    const std::string_view endText = set.substr(dash + 1);
    NPT_Position start = 0;
    NPT_Position end = 0;
    // An empty side is no error here: "500-" and "-300" each leave one side out, and that side
    // keeps its 0.
    if ((!endText.empty() && !ReadPosition(endText, end)) || (!startText.empty() && !ReadPosition(startText, start))) {
        AnswerStatus(response, 400, "Bad Request");
        return NPT_SUCCESS;
    }
    // With a total of 1000, "500-" gives 500 to 999, "200-4000" is cut to 200 to 999, "-300" means
    // the last 300 bytes, 700 to 999, and "-4000" gives the whole file.
    if (!startText.empty() && endText.empty()) {
        end = total - 1;
    } else if (!startText.empty()) {
        if (end >= total)
            end = total - 1;
    } else if (!endText.empty()) {
        start = end > total ? 0 : total - end;
        end = total - 1;
    }
    // Also refuses "600-500", and "-0", which yields start 1000 and end 999 for 1000 bytes. The
    // order matters: the seek runs only for a start inside the file.
    const bool satisfiable = start <= end && start < total && (start == 0 || stream->Seek(start) == NPT_SUCCESS);
    if (!satisfiable) {
        AnswerStatus(response, 416, "Requested Range Not Satisfiable");
        response.GetHeaders().SetHeader("Content-Range", ("bytes */" + std::to_string(total)).c_str());
        return NPT_SUCCESS;
    }
    entity->SetInputStream(stream);
    // Both ends are included, so 700 to 999 is 300 bytes. The stream itself does not stop at end;
    // this length carries the limit.
    entity->SetContentLength(end - start + 1);
    entity->SetContentType(contentType);
    AnswerStatus(response, 206, "Partial Content");
    PLT_HttpHelper::SetContentRange(response, start, end, total);
    return NPT_SUCCESS;
}

NPT_Result ServeText(const void* data, size_t length, const char* contentType, const NPT_HttpRequest& request,
                     NPT_HttpResponse& response)
{
    NPT_Result result;
    NPT_HttpEntity* entity = EntityToServe(request, response, result);
    if (!entity)
        return result;
    if (request.GetProtocol() == NPT_HTTP_PROTOCOL_1_1) {
        response.SetProtocol(NPT_HTTP_PROTOCOL_1_1);
        response.GetHeaders().SetHeader("Connection", "close");
    }
    entity->SetContentType(contentType);
    // The length must fit NPT_Size, as the cast would cut off a larger one without notice.
    return entity->SetInputStream(data, static_cast<NPT_Size>(length));
}

NPT_Result clsRequestHandlerLogs::SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext&,
                                                NPT_HttpResponse& response)
{
    // The path is built anew per request from the fixed file name, so it follows the instance
    // current at that moment.
    return ServeFile(GetCollectionFilePath(fileName_.GetText()), contentType_.c_str(), request, response, missing_);
}
