// The whole site as the program builds it, asked with every method: only the
// methods a path takes reach its page, and nothing but a POST from a page of
// this site changes anything.

#include "foundation/core/XStrList.h"
#include "server/common/LineListFile.h"
#include "server/webconfig/FormToken.h"
#include "server/webconfig/TundoWCServer.h"
#include "tests/server/webconfig/WebConfigTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

namespace {

using webtest::SiteRequest;

// Every file and folder below root with its bytes (folders with none).
std::map<std::string, std::string> Snapshot(const std::string& root)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        entries[path] = entry.is_directory() ? std::string("(folder)") : filestest::ReadBytes(path);
    }
    return entries;
}

// The paths whose pages change something (with a POST).
bool Acts(const std::string& path)
{
    static const std::set<std::string> acting = {
        "/authorize",         "/instances", "/config-callback",    "/debug",         "/PIN",
        "/rescan",            "/rescanall", "/restart",            "/config/browsetree", "/config/images",
        "/prune-old-library", "/folders",   "/clear-control-points"};
    return acting.count(path) != 0 || (path.size() > 6 && path.substr(path.size() - 6) == "-apply");
}

class SiteMethodsTest : public webtest::ToolPageFixture {};

TEST_F(SiteMethodsTest, OnlyAPostFromThisSiteReachesAPageThatActs)
{
    // What the acting pages would change, were they reached: instances,
    // library data of an older version, an image, the known control points,
    // the media folders, logs.
    WriteThreeInstances();
    const std::string music = tree.Folder("music");
    std::filesystem::create_directories(AppDataDir() + "/Ferndex-r7");
    filestest::WriteBytes(AppDataDir() + "/Ferndex-r7/old.bin", "old library");
    std::filesystem::create_directories(DataDir() + "/TundoUserUpstreamImages");
    filestest::WriteBytes(DataDir() + "/TundoUserUpstreamImages/keep.png", "png");
    filestest::WriteBytes(DataDir() + "/KnownControlPoints.txt", "player\t192.0.2.9");
    filestest::WriteBytes(DataDir() + "/MediaIndexingErrors.txt", "an error");
    filestest::WriteBytes(DataDir() + "/tundo-debug-tundo.txt", "a log");
    filestest::WriteBytes(DataDir() + "/tundo-debug-lib.txt", "a log");
    XStrList folders;
    folders.Add(filestest::X(music).GetText());
    ASSERT_TRUE(WriteLineListFile(filestest::X(DataDir() + "/MediaFoldersWatch.txt"), folders, true));

    std::unique_ptr<TundoWCServer> server = StartWebConfigServer(0);
    const uint16_t port = server->GetPort();
    ASSERT_NE(port, 0);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    auto send = [&](const std::string& request) {
        kittest::RawClient client(port);
        EXPECT_TRUE(client.Connected() && client.Send(request));
        return client.Read(30000, request.rfind("HEAD ", 0) == 0);
    };

    // A body that makes every acting page act, with the site's form token.
    const std::string token = SiteFormToken();
    const std::string fields =
        "add=1&remove=2&enable=3&disable=2&OldPIN=&NewPIN=4321&NewPINAgain=4321&PIN=&TundoDebug=1&ClearLogs=1"
        "&ClearIndexingErrors=1&Settings=" + webtest::UrlEncode(music + "/x") + "&Add-Media-Folder="
        + webtest::UrlEncode(music + "/y") + "&Delete-Media-Folder=" + webtest::UrlEncode(music)
        + "&Apply=True&TundoName=Changed&WebConfigAllowRemote=1&remove-image=keep.png&TundoCSRF=" + token;
    const std::vector<std::string> formHeaders = {"Content-Type: application/x-www-form-urlencoded",
                                                  "X-Tundo-CSRF: " + token};

    const auto paths = server->Paths();
    ASSERT_GE(paths.size(), 40u);
    auto concrete = [](const std::string& path) {
        return path.back() == '*' ? path.substr(0, path.size() - 1) + "keep.png" : path;
    };

    // What showing the pages leaves (an images folder, default files) counts
    // as the state before.
    for (const auto& [path, methods] : paths) {
        SCOPED_TRACE(path);
        // The status page, which a PIN accepted on "/authorize" leads to with
        // a 307 (so the browser repeats its POST there), takes POST to show.
        EXPECT_EQ(methods == SiteMethods::Show, !Acts(path) && path != "/")
            << "a page that acts takes POST, one that shows does not";
        if (path.rfind("/debug/", 0) == 0)
            continue; // the codec self-test and benchmark: long and change nothing
        const int expected = methods == SiteMethods::PostOnly ? 405
            : path == "/authorize"                             ? 307 // no PIN: "Already authorized"
            : path == "/prune-old-library"                     ? 405 // the page's own "Expected a POST request"
                                                               : 200;
        EXPECT_EQ(send(SiteRequest("GET", concrete(path), host)).status, expected);
        EXPECT_EQ(send(SiteRequest("HEAD", concrete(path), host)).status, expected);
    }
    const auto before = Snapshot(tree.Path("data"));
    ASSERT_EQ(supervisor->MessagesBefore(), "");

    struct Attempt {
        const char* method;
        std::vector<std::string> headers;
        int status(SiteMethods m) const
        {
            const std::string name = method;
            if (name == "FROB")
                return 501;
            if (name == "POST")
                return m == SiteMethods::Show ? 405 : 403;
            if (name == "GET" || name == "HEAD")
                return m == SiteMethods::PostOnly ? 405 : 400;
            return 405;
        }
    };
    const Attempt attempts[] = {
        {"PUT", formHeaders},       {"PATCH", formHeaders},   {"DELETE", formHeaders}, {"OPTIONS", formHeaders},
        {"TRACE", formHeaders},     {"FROB", formHeaders},    {"GET", formHeaders},    {"HEAD", formHeaders},
        {"POST", {formHeaders[0], formHeaders[1], "Origin: http://evil.example"}},
        {"POST", {formHeaders[0]}}, // the body without its token field below
    };
    for (const auto& [path, methods] : paths) {
        for (const Attempt& attempt : attempts) {
            const bool last = &attempt == &attempts[std::size(attempts) - 1];
            SCOPED_TRACE(path + " " + attempt.method + (last ? " without token" : ""));
            const std::string body = last ? fields.substr(0, fields.find("&TundoCSRF=")) : fields;
            const kittest::RawResponse r = send(SiteRequest(attempt.method, concrete(path), host, attempt.headers, body));
            ASSERT_TRUE(r.complete);
            EXPECT_EQ(r.status, attempt.status(methods));
            if (r.status == 405) {
                EXPECT_EQ(r.Header("allow"), methods == SiteMethods::Show  ? "GET, HEAD"
                                                 : methods == SiteMethods::Form ? "GET, HEAD, POST"
                                                                                : "POST");
            }
        }
    }
    // The same through an instance prefix.
    for (const char* method : {"PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(send(SiteRequest(method, "/subtundo-2/config-callback", host, formHeaders, fields)).status, 405);
        EXPECT_EQ(send(SiteRequest(method, "/subtundo-2/instances", host, formHeaders, fields)).status, 405);
    }

    EXPECT_EQ(Snapshot(tree.Path("data")), before) << "no settings, PIN, instance, folder or file changed";
    EXPECT_EQ(supervisor->MessagesBefore(), "") << "nothing was posted to the supervisor";

    // The same body as a POST from this site acts: the attempts above were
    // refused for their method and origin alone.
    const kittest::RawResponse added = send(SiteRequest("POST", "/instances", host, formHeaders, "add=1"));
    EXPECT_EQ(added.status, 200);
    EXPECT_TRUE(filestest::Exists(DataDir() + "/1"));
    server->Stop();
}

} // namespace
