#pragma once

// Reading HTTP/1.x requests from bytes as they arrive: the head (request line
// and header lines) and the body, sized by Content-Length or chunked. Used by
// the HTTP server's connections and, for the head alone, by discovery.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kit::internal {

struct ParsedHead {
    std::string method;
    std::string target;   // as sent: "/path?query", "*" or an absolute URL
    std::string protocol; // "HTTP/1.0" or "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of the first header of that name (A to Z without case), or null.
    const std::string* Find(std::string_view name) const;
};

// Decimal digits only (at least one), at most 2^64 - 1, into out; false
// otherwise (out unchanged).
bool ParseDecimal(std::string_view text, uint64_t& out);

// Where a head ends in text: the count of bytes up to and including the empty
// line, or 0 when the empty line has not arrived. Lines may end in CR LF or LF.
// The search starts at from (a caller that fed more bytes may resume two
// bytes before the end of what it searched last time).
size_t FindHeadEnd(std::string_view text, size_t from = 0);

// Parses a whole head (as FindHeadEnd measured it, empty lines in front
// allowed). 0 on success, else the HTTP status that refuses it: 400 for a
// malformed line, 505 for a protocol other than HTTP/1.0 and HTTP/1.1.
int ParseRequestHead(std::string_view head, ParsedHead& out);

// Reads one request from a connection's input: call Feed with the bytes
// received so far (it takes from the front what it used, leaving pipelined
// bytes of the next request), then BeginBody once the head is there.
class RequestReader {
public:
    enum class Progress {
        NeedMore,     // feed more bytes
        HeadComplete, // head() is ready; call BeginBody
        Complete,     // head() and body() are ready
        Failed,       // errorStatus() says why; the connection must close
    };

    explicit RequestReader(size_t maxHeadBytes = 16384) : maxHeadBytes_(maxHeadBytes) {}

    // Starts over for the next request on the same connection.
    void Reset();
    // True once any byte of a request head has arrived.
    bool Started() const { return started_; }

    Progress Feed(std::string& input);
    // Checks the framing of the body against the largest body the handler
    // takes; the next Feed reads the body. Returns Failed (400 or 413 or 501)
    // or Complete when there is no body, else NeedMore.
    Progress BeginBody(uint64_t maxBodyBytes);

    // Valid from HeadComplete until the next Reset.
    const ParsedHead& head() const { return head_; }
    std::string& body() { return body_; }
    int errorStatus() const { return error_; }
    // True when the head has "Expect: 100-continue" and a body follows.
    bool expectsContinue() const { return expectContinue_; }

private:
    enum class Stage { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, Done, Error };

    Progress Fail(int status);
    Progress FeedBody(std::string& input);

    size_t maxHeadBytes_;
    Stage stage_ = Stage::Head;
    ParsedHead head_;
    std::string body_;
    uint64_t maxBody_ = 0;
    uint64_t remaining_ = 0;
    size_t trailerBytes_ = 0;
    size_t scanned_ = 0;
    int error_ = 0;
    bool started_ = false;
    bool expectContinue_ = false;
};

} // namespace kit::internal
