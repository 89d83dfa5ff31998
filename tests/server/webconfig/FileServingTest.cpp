/*
 * Checks how files and texts are answered over HTTP: whole bodies, single byte ranges, refused
 * methods and files that are missing or no plain file. Most tests call ServeFile or ServeText
 * directly through Serve, which prepares the request and response and collects the outcome in a
 * Served. The last test runs a whole site instead and checks that the handlers take their files
 * from the folder of the instance named in the path. Expected bodies are slices of the same 1000
 * bytes that the fixture writes to disk.
 */
#include "server/webconfig/FileServing.h"
#include "tests/server/webconfig/WebConfigTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

class FileServingTest : public webtest::SiteFixture {
protected:
    void SetUp() override
    {
        SiteFixture::SetUp();
        // The pattern repeats only after 251 bytes, so a slice that starts a little too early or
        // too late differs from the expected one. Byte 900, for example, is 900 - 3 * 251 = 147.
        for (int i = 0; i < 1000; ++i)
            thousand.push_back(static_cast<char>(i % 251));
        filestest::WriteBytes(tree.Path("thousand.bin"), thousand);
    }
    XStr PathOf(const std::string& name) const { return XStr(tree.Path(name).c_str(), true); }

    std::string thousand;
};

// The result starts as a failure, so it cannot pass for a success before the serving function has
// set it. The body is read out beforehand, because a stream can be consumed only once.
struct Served {
    NPT_Result result = NPT_FAILURE;
    std::unique_ptr<NPT_HttpResponse> response;
    std::string body;

    std::string Header(const char* name) const
    {
        // A missing header gives a null pointer, turned into "(none)" so that tables can expect
        // absence like any other value.
        const NPT_String* value = response->GetHeaders().GetHeaderValue(name);
        return value ? *value : std::string("(none)");
    }
};

// The response the site prepares (200 with an empty entity), filled by serve,
// and the body the server would send (the entity's stream up to its length).
Served Serve(const std::function<NPT_Result(const NPT_HttpRequest&, NPT_HttpResponse&)>& serve, const char* method,
             const std::vector<std::pair<const char*, const char*>>& headers, const char* protocol = "HTTP/1.1")
{
    NPT_HttpRequest request(NPT_HttpUrl("/file"), method, protocol);
    for (const auto& h : headers)
        request.GetHeaders().AddHeader(h.first, h.second);
    Served out;
    out.response = std::make_unique<NPT_HttpResponse>(200, "OK");
    // The serving functions fill an entity that is already there and fail with
    // NPT_ERROR_INVALID_STATE without one. The response owns the entity and deletes it.
    out.response->SetEntity(new NPT_HttpEntity());
    out.result = serve(request, *out.response);
    NPT_HttpEntity* entity = out.response->GetEntity();
    if (entity && entity->GetInputStream()) {
        std::string body(entity->GetContentLength(), '\0');
        // If the stream ends before the announced length, the marker makes the comparison of the
        // body fail instead of hiding the gap.
        if (!body.empty() && entity->GetInputStream()->ReadFully(body.data(), static_cast<NPT_Size>(body.size())) != NPT_SUCCESS)
            body = "(short)";
        out.body = body;
    }
    return out;
}

// A range without a start counts from the end, so "-100" begins at 1000 - 100 = 900. An end past
// the file is cut to 999, and a suffix longer than the file gives all of it. A range that selects
// nothing, or a list of ranges, gets 416. A range that cannot be read, including a number too
// large to hold, gets 400.
TEST_F(FileServingTest, AnswersSingleRangesOfAFile)
{
    struct Case {
        const char* range;
        int status;
        const char* contentRange; // "(none)" when absent
        size_t first;
        size_t count;
    };
    const Case cases[] = {
        {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
        {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=0-1000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=-2000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes= \t5-6x", 206, "bytes 5-6/1000", 5, 2},
        {"bytes=-", 206, "bytes 0-0/1000", 0, 1},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=200-100", 416, "bytes */1000", 0, 0},
        {"bytes=-0", 416, "bytes */1000", 0, 0},
        {"bytes=0-10,20-30", 416, "(none)", 0, 0},
        {"items=0-10", 400, "(none)", 0, 0},
        {"bytes=10", 400, "(none)", 0, 0},
        {"bytes=x-10", 400, "(none)", 0, 0},
        {"bytes=0-x", 400, "(none)", 0, 0},
        {"bytes=0-99999999999999999999", 400, "(none)", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        const Served s = Serve(
            [&](const NPT_HttpRequest& request, NPT_HttpResponse& response) {
                return ServeFile(PathOf("thousand.bin"), "application/x-test", request, response);
            },
            "GET", {{"range", c.range}});
        // Refusals are successes to the caller, too: the answer was prepared, and only its status
        // tells what went wrong.
        EXPECT_EQ(s.result, NPT_SUCCESS);
        EXPECT_EQ(s.response->GetStatusCode(), c.status);
        EXPECT_EQ(s.Header("Content-Range"), c.contentRange);
        EXPECT_EQ(s.Header("Accept-Ranges"), "bytes");
        // Refused ranges have a count of 0, so this also checks that they send no body.
        EXPECT_EQ(s.body, thousand.substr(c.first, c.count));
        if (c.status != 206)
            continue;
        // A partial answer is sent as HTTP/1.0 even though the request came as HTTP/1.1.
        EXPECT_EQ(s.response->GetProtocol(), "HTTP/1.0");
        EXPECT_EQ(s.response->GetReasonPhrase(), "Partial Content");
        EXPECT_EQ(s.response->GetEntity()->GetContentType(), "application/x-test");
    }
}

// A missing file is 404 unless the caller asks for an empty text, while a link or folder is there
// but not served and gives 500. A range of an empty file is ignored and answered with 200, since
// no byte could satisfy it.
TEST_F(FileServingTest, AnswersWhatHappenedToTheFile)
{
    filestest::WriteBytes(tree.Path("empty.bin"), "");
    std::filesystem::create_symlink(tree.Path("thousand.bin"), tree.Path("link.bin"));
    std::filesystem::create_directories(tree.Path("folder"));
    struct Case {
        const char* name;
        const char* file;
        const char* method;
        const char* range;
        MissingFile missing;
        int status;
        size_t bodyBytes;
    };
    const Case cases[] = {
        {"the whole file", "thousand.bin", "GET", nullptr, MissingFile::NotFound, 200, 1000},
        {"a POST gets it too", "thousand.bin", "POST", nullptr, MissingFile::NotFound, 200, 1000},
        {"PUT", "thousand.bin", "PUT", nullptr, MissingFile::NotFound, 405, 0},
        {"DELETE", "thousand.bin", "DELETE", nullptr, MissingFile::NotFound, 405, 0},
        {"a missing file", "none.bin", "GET", nullptr, MissingFile::NotFound, 404, 0},
        {"a missing text not written yet", "none.bin", "GET", nullptr, MissingFile::EmptyText, 200, 0},
        {"a symbolic link is not followed", "link.bin", "GET", nullptr, MissingFile::NotFound, 500, 0},
        {"a folder", "folder", "GET", nullptr, MissingFile::NotFound, 500, 0},
        {"a range of an empty file", "empty.bin", "GET", "bytes=0-10", MissingFile::NotFound, 200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<const char*, const char*>> headers;
        // Null means that no Range header is sent at all, which is not the same as an empty one.
        if (c.range)
            headers.emplace_back("Range", c.range);
        const Served s = Serve(
            [&](const NPT_HttpRequest& request, NPT_HttpResponse& response) {
                return ServeFile(PathOf(c.file), "text/plain", request, response, c.missing);
            },
            c.method, headers);
        EXPECT_EQ(s.response->GetStatusCode(), c.status);
        EXPECT_EQ(s.body.size(), c.bodyBytes);
        if (c.status == 405) {
            EXPECT_EQ(s.response->GetReasonPhrase(), "Method Not Allowed");
        }
    }

    // Serve adds an entity each time, so the case without one needs a response built by hand.
    NPT_HttpRequest request(NPT_HttpUrl("/file"), "GET");
    NPT_HttpResponse noEntity(200, "OK");
    EXPECT_EQ(ServeFile(PathOf("thousand.bin"), "text/plain", request, noEntity), NPT_ERROR_INVALID_STATE);
    EXPECT_EQ(ServeText("x", 1, "text/plain", request, noEntity), NPT_ERROR_INVALID_STATE);
}

TEST_F(FileServingTest, TextsCloseHttp11Connections)
{
    // The last letter takes two bytes in UTF-8, so the length is 5 and not 4, and a count of
    // characters would cut the text.
    const std::string text = "caf\xC3\xA9";
    auto serve = [&](const NPT_HttpRequest& request, NPT_HttpResponse& response) {
        return ServeText(text.data(), text.size(), "text/plain; charset=utf-8", request, response);
    };
    const Served http11 = Serve(serve, "GET", {}, "HTTP/1.1");
    EXPECT_EQ(http11.Header("Connection"), "close");
    EXPECT_EQ(http11.body, text);
    EXPECT_EQ(http11.response->GetEntity()->GetContentType(), "text/plain; charset=utf-8");
    const Served http10 = Serve(serve, "GET", {}, "HTTP/1.0");
    EXPECT_EQ(http10.Header("Connection"), "(none)");
    EXPECT_EQ(http10.body, text);
    EXPECT_EQ(Serve(serve, "PUT", {}).response->GetStatusCode(), 405);
}

// The same path with and without the instance prefix must lead to different files. Instance 0
// keeps its files directly in the data folder, the others in folders of their own.
TEST_F(FileServingTest, ServesTheFilesOfTheInstanceThePathNames)
{
    WriteInstances({{0, 0, 0}, {2, 0, 0}});
    std::filesystem::create_directories(InstanceDir(2));
    // The length is given because the text holds zero bytes: two bytes of byte order mark and
    // three letters of two bytes each make 8.
    filestest::WriteBytes(InstanceDir(2) + "/tundo-debug-tundo.txt", std::string("\xFF\xFEl\0o\0g\0", 8));
    filestest::WriteBytes(DataDir() + "/tundo-debug-tundo.txt", "instance 0");
    webtest::TestSite site(MakePins());
    site.Server().AddRequestHandler(new clsRequestHandlerLogs(u"tundo-debug-tundo.txt", "text/plain; charset=utf-16"),
                                    "/logs-upnp");
    site.Server().AddRequestHandler(new clsRequestHandlerLogs(u"tundo-debug-lib.txt", "text/plain; charset=utf-16"),
                                    "/logs-lib");
    site.Server().AddRequestHandler(
        new clsRequestHandlerLogs(u"TundoStatus.bin", "text/plain; charset=utf-8", MissingFile::EmptyText), "/status");
    site.Start();

    const kittest::RawResponse log = site.Get("/subtundo-2/logs-upnp");
    EXPECT_EQ(log.status, 200);
    EXPECT_EQ(log.body, std::string("\xFF\xFEl\0o\0g\0", 8));
    EXPECT_EQ(log.Header("content-type"), "text/plain; charset=utf-16");
    EXPECT_EQ(log.Header("accept-ranges"), "bytes");
    EXPECT_EQ(site.Get("/logs-upnp").body, "instance 0");
    // This log was never written, and its handler keeps the default for missing files, so it gives
    // 404. The status handler asks for an empty text and gives 200 in the same situation.
    EXPECT_EQ(site.Get("/subtundo-2/logs-lib").status, 404);

    const kittest::RawResponse status = site.Get("/subtundo-2/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body, "");
    // The file is written while the site is running, which shows that it is read anew for the next
    // request.
    filestest::WriteBytes(InstanceDir(2) + "/TundoStatus.bin", "Scanning...");
    EXPECT_EQ(site.Get("/subtundo-2/status").body, "Scanning...");
    EXPECT_EQ(site.Send(webtest::SiteRequest("DELETE", "/status", site.Host())).status, 405);
}

} // namespace
