/*
 * Turns raw connection bytes into a parsed request head and a decoded body, keeping its place
 * between calls. Feed waits until FindHeadEnd sees the closing empty line, has ParseRequestHead
 * copy that slice into head_, and returns HeadComplete. BeginBody must come next: it picks the
 * framing from the headers and sets the stage from which later Feed calls run FeedBody. Bytes that
 * were used are erased from the caller's string, so what is left at Complete belongs to the next
 * request. A failure stays in force until Reset.
 */
#include "kit/internal/HttpParser.h"

#include "kit/NptTypes.h"

#include "foundation/core/KTText.h"

#include <algorithm>

namespace kit::internal {

namespace {

// The longest chunk-size line (with extensions) a client may send.
constexpr size_t kMaxChunkLine = 1024;

bool IsTokenChar(char c)
{
    if (c >= 'a' && c <= 'z')
        return true;
    if (c >= 'A' && c <= 'Z')
        return true;
    if (c >= '0' && c <= '9')
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text)
{
    // all_of is true for an empty range, so emptiness needs its own test; otherwise ": x" would
    // pass as a header with an empty name.
    return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// One line of text up to LF, without its CR; false when no LF is there.
bool TakeLine(std::string_view& text, std::string_view& line)
{
    const size_t lf = text.find('\n');
    if (lf == std::string_view::npos)
        return false;
    line = text.substr(0, lf);
    // Takes off one CR only: "a\r\r\n" gives "a\r", which ParseRequestHead then refuses for the CR
    // left in it.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    text.remove_prefix(lf + 1);
    return true;
}

// Leading empty lines before a request line are allowed (a client may end a
// body with an extra CR LF).
size_t SkipEmptyLines(std::string_view text)
{
    // A CR at the very end is not counted, because its LF may still arrive: "\r\n\r" gives 2.
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\n')
            ++i;
        else if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            i += 2;
        else
            break;
    }
    return i;
}

} // namespace

bool ParseDecimal(std::string_view text, uint64_t& out)
{
    if (text.empty())
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. After 1844674407370955161 a digit 5
        // still fits (2^64 - 1), while a 6 lowers the bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

const std::string* ParsedHead::Find(std::string_view name) const
{
    // The result points into headers, so it holds only until the next parse overwrites them.
    for (const auto& h : headers) {
        if (NPT_EqualsNoCase(h.first, name))
            return &h.second;
    }
    return nullptr;
}

size_t FindHeadEnd(std::string_view text, size_t from)
{
    // Without this step the empty lines in "\r\n\r\nGET ..." would themselves be taken for the end
    // of a head.
    from = std::max(from, SkipEmptyLines(text));
    for (;;) {
        const size_t lf = text.find('\n', from);
        if (lf == std::string_view::npos)
            return 0;
        // An empty line: LF LF or LF CR LF.
        if (lf + 1 < text.size() && text[lf + 1] == '\n')
            return lf + 2;
        if (lf + 2 < text.size() && text[lf + 1] == '\r' && text[lf + 2] == '\n')
            return lf + 3;
        from = lf + 1;
    }
}

int ParseRequestHead(std::string_view head, ParsedHead& out)
{
    // The texts of out are overwritten in place: a connection's next head
    // reuses the room of the last one.
    out.method.clear();
    out.target.clear();
    out.protocol.clear();
    // Slots of out.headers filled so far; entries from count on still belong to the previous head
    // until the resize at the end.
    size_t count = 0;
    auto refuse = [&](int status) {
        out.headers.clear(); // no header of an earlier head may pass for one of this
        return status;
    };
    head.remove_prefix(SkipEmptyLines(head));
    std::string_view line;
    if (!TakeLine(head, line))
        return refuse(400);
    if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos)
        return refuse(400);
    const size_t sp1 = line.find(' ');
    // A missing first space is passed on as sp2, so one test covers both. Exactly two spaces are
    // allowed: "GET  / HTTP/1.1" has three and gets 400.
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return refuse(400);
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view protocol = line.substr(sp2 + 1);
    if (!IsToken(method) || target.empty())
        return refuse(400);
    for (char c : target) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
        // refused as control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return refuse(400);
    }
    // The size test comes first, as it guards the indexing. Shape is judged before version:
    // "HTTP/2" gets 400, "HTTP/2.0" gets 505.
    if (protocol.size() != 8 || protocol.substr(0, 5) != "HTTP/" || protocol[6] != '.' || protocol[5] < '0'
        || protocol[5] > '9' || protocol[7] < '0' || protocol[7] > '9')
        return refuse(400);
    if (protocol != "HTTP/1.0" && protocol != "HTTP/1.1")
        return refuse(505);
    out.method = method;
    out.target = target;
    out.protocol = protocol;
    while (TakeLine(head, line)) {
        if (line.empty())
            break;
        // Folded continuation lines are obsolete and a known smuggling vector.
        if (line.front() == ' ' || line.front() == '\t')
            return refuse(400);
        if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos)
            return refuse(400);
        const size_t colon = line.find(':');
        // A blank is no token character, so "Host : x" is refused along with a line that has no
        // colon.
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
            return refuse(400);
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = NPT_TrimBlanks(line.substr(colon + 1));
        // Repeated names each keep their own entry, in order of arrival; BeginBody relies on that
        // to compare every Content-Length.
        if (count < out.headers.size()) {
            out.headers[count].first.assign(name);
            out.headers[count].second.assign(value);
        } else {
            out.headers.emplace_back(name, value);
        }
        ++count;
    }
    // Drops what a longer earlier head left behind: after 12 headers, a head with 8 loses the last
    // four entries here.
    out.headers.resize(count);
    return 0;
}

void RequestReader::Reset()
{
    stage_ = Stage::Head;
    // head_ keeps its room for the next request's head (which overwrites it).
    body_.clear();
    maxBody_ = 0;
    remaining_ = 0;
    trailerBytes_ = 0;
    scanned_ = 0;
    error_ = 0;
    started_ = false;
    expectContinue_ = false;
}

RequestReader::Progress RequestReader::Fail(int status)
{
    stage_ = Stage::Error;
    error_ = status;
    return Progress::Failed;
}

RequestReader::Progress RequestReader::Feed(std::string& input)
{
    switch (stage_) {
    case Stage::Head: {
        // Empty lines before a request line carry nothing: drop them.
        const size_t lead = SkipEmptyLines(input);
        if (lead > 0) {
            input.erase(0, lead);
            // scanned_ is an offset from the front of input, so it is stale once bytes are erased
            // there.
            scanned_ = 0;
        }
        if (input.empty())
            return Progress::NeedMore;
        started_ = true;
        const size_t end = FindHeadEnd(input, scanned_);
        if (end == 0) {
            if (input.size() > maxHeadBytes_)
                return Fail(431);
            // The closing LF CR LF may be cut after its second byte. With 100 bytes ending in LF
            // CR, the next search starts at 98, finds that LF, and one more LF gives an end of
            // 101.
            scanned_ = input.size() >= 2 ? input.size() - 2 : 0;
            return Progress::NeedMore;
        }
        if (end > maxHeadBytes_)
            return Fail(431);
        scanned_ = 0;
        // Must run before the erase, since the view looks into input; head_ receives copies.
        const int status = ParseRequestHead(std::string_view(input).substr(0, end), head_);
        input.erase(0, end);
        if (status != 0)
            return Fail(status);
        // remaining_ is still 0 here, so a Feed made before BeginBody would report Complete with
        // an empty body.
        stage_ = Stage::Body;
        return Progress::HeadComplete;
    }
    case Stage::Body:
    case Stage::ChunkSize:
    case Stage::ChunkData:
    case Stage::ChunkEnd:
    case Stage::Trailer:
        return FeedBody(input);
    case Stage::Done:
        return Progress::Complete;
    case Stage::Error:
        return Progress::Failed;
    }
    return Progress::Failed;
}

RequestReader::Progress RequestReader::BeginBody(uint64_t maxBodyBytes)
{
    maxBody_ = maxBodyBytes;
    const std::string* transfer = head_.Find("Transfer-Encoding");
    bool hasLength = false;
    uint64_t length = 0;
    for (const auto& h : head_.headers) {
        if (!NPT_EqualsNoCase(h.first, "Content-Length"))
            continue;
        // A list ("5, 5") or repeated headers must all give the same number.
        std::string_view values = h.second;
        // "5, 5" is read as 5 and then 5. A trailing comma leaves an empty last value, which
        // ParseDecimal refuses, so "5," gets 400.
        for (;;) {
            const size_t comma = values.find(',');
            uint64_t value = 0;
            if (!ParseDecimal(NPT_TrimBlanks(values.substr(0, comma)), value))
                return Fail(400);
            if (hasLength && value != length)
                return Fail(400);
            hasLength = true;
            length = value;
            if (comma == std::string_view::npos)
                break;
            values.remove_prefix(comma + 1);
        }
    }
    const std::string* expect = head_.Find("Expect");
    if (transfer) {
        // Both framings at once is how requests are smuggled past proxies.
        if (hasLength)
            return Fail(400);
        // The whole value is compared, so a list such as "gzip, chunked" gets 501 too.
        if (!NPT_EqualsNoCase(NPT_TrimBlanks(*transfer), "chunked"))
            return Fail(501);
        expectContinue_ = expect && NPT_EqualsNoCase(*expect, "100-continue");
        stage_ = Stage::ChunkSize;
        return Progress::NeedMore;
    }
    if (!hasLength || length == 0) {
        stage_ = Stage::Done;
        return Progress::Complete;
    }
    if (length > maxBody_)
        return Fail(413);
    // Set after the size test, so a body refused with 413 leaves expectsContinue() false.
    expectContinue_ = expect && NPT_EqualsNoCase(*expect, "100-continue");
    remaining_ = length;
    // Reserves 1 MiB at most, so a large declared length does not claim its memory before the
    // bytes arrive; append grows the body beyond that.
    body_.reserve(static_cast<size_t>(std::min<uint64_t>(length, 1 << 20)));
    stage_ = Stage::Body;
    return Progress::NeedMore;
}

RequestReader::Progress RequestReader::FeedBody(std::string& input)
{
    // Bytes taken in this call. They are erased once, in finish, which every return goes through;
    // until then input stays unchanged and the views into it remain valid.
    size_t used = 0;
    auto finish = [&](Progress p) {
        input.erase(0, used);
        return p;
    };
    for (;;) {
        const std::string_view rest = std::string_view(input).substr(used);
        switch (stage_) {
        case Stage::Body: {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, rest.size()));
            body_.append(rest.substr(0, n));
            used += n;
            remaining_ -= n;
            if (remaining_ == 0) {
                stage_ = Stage::Done;
                return finish(Progress::Complete);
            }
            return finish(Progress::NeedMore);
        }
        case Stage::ChunkSize: {
            const size_t lf = rest.find('\n');
            if (lf == std::string_view::npos) {
                // Bounds an unfinished line, which would otherwise let input grow without end; the
                // same limit is applied below to a line that arrives whole.
                if (rest.size() > kMaxChunkLine)
                    return finish(Fail(400));
                return finish(Progress::NeedMore);
            }
            if (lf > kMaxChunkLine)
                return finish(Fail(400));
            std::string_view line = rest.substr(0, lf);
            // Stricter than the head and the trailer: a chunk-size line ending in a bare LF is
            // refused.
            if (line.empty() || line.back() != '\r')
                return finish(Fail(400));
            line.remove_suffix(1);
            const size_t semicolon = line.find(';');
            // Extensions after the semicolon are ignored: "1A;x=y" gives the digits "1A", a size
            // of 26.
            const std::string_view digits = NPT_TrimBlanks(line.substr(0, semicolon));
            if (digits.empty())
                return finish(Fail(400));
            uint64_t size = 0;
            for (char c : digits) {
                const int v = KT::hexValue(static_cast<unsigned char>(c));
                if (v < 0)
                    return finish(Fail(400));
                // The top four bits must be clear before the shift. Sixteen F digits just fit; a
                // seventeenth is refused.
                if (size > (UINT64_MAX >> 4))
                    return finish(Fail(400));
                size = (size << 4) | static_cast<uint64_t>(v);
            }
            used += lf + 1;
            if (size == 0) {
                stage_ = Stage::Trailer;
                continue;
            }
            // The size is first held against the limit alone, because the sum could wrap: with 10
            // bytes read and a limit of 100, a size of 2^64 - 6 would add up to 4.
            if (size > maxBody_ || body_.size() + size > maxBody_)
                return finish(Fail(413));
            remaining_ = size;
            stage_ = Stage::ChunkData;
            continue;
        }
        case Stage::ChunkData: {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, rest.size()));
            body_.append(rest.substr(0, n));
            used += n;
            remaining_ -= n;
            if (remaining_ > 0)
                return finish(Progress::NeedMore);
            stage_ = Stage::ChunkEnd;
            continue;
        }
        case Stage::ChunkEnd: {
            if (rest.size() < 2) {
                // A single byte that is not CR can be refused at once; a lone CR has to wait for
                // its LF.
                if (!rest.empty() && rest[0] != '\r')
                    return finish(Fail(400));
                return finish(Progress::NeedMore);
            }
            if (rest[0] != '\r' || rest[1] != '\n')
                return finish(Fail(400));
            used += 2;
            stage_ = Stage::ChunkSize;
            continue;
        }
        case Stage::Trailer: {
            const size_t lf = rest.find('\n');
            if (lf == std::string_view::npos) {
                // The unfinished line is added for this test only; trailerBytes_ counts it once
                // its LF arrives. Trailer lines are measured and dropped, never added to head_.
                if (trailerBytes_ + rest.size() > maxHeadBytes_)
                    return finish(Fail(431));
                return finish(Progress::NeedMore);
            }
            trailerBytes_ += lf + 1;
            if (trailerBytes_ > maxHeadBytes_)
                return finish(Fail(431));
            const bool empty = lf == 0 || (lf == 1 && rest[0] == '\r');
            used += lf + 1;
            if (empty) {
                stage_ = Stage::Done;
                return finish(Progress::Complete);
            }
            continue;
        }
        // Feed answers these stages itself and does not call FeedBody for them.
        case Stage::Head:
        case Stage::Done:
        case Stage::Error:
            return finish(stage_ == Stage::Done ? Progress::Complete : Progress::Failed);
        }
    }
}

} // namespace kit::internal
