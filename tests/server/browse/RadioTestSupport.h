#pragma once

// The radio tests' fixture: a browse test with a directory served over HTTPS
// on 127.0.0.1 (a fresh CA and a "localhost" certificate, SSL_CERT_FILE
// pointing at the CA), the response cache emptied, and helpers to read what a
// radio listing holds.

#include "BrowseTestSupport.h"

#include "tests/support/NetTestServer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace radiotest {

// A whole HTTP/1.0 answer with that status line and body.
std::string Answer(const std::string& body, const std::string& status = "200 OK");

// An HTTPS server on 127.0.0.1, reached as "localhost", that answers every
// request through answer(target) and records the request targets in order.
class DirectoryServer {
public:
    using AnswerFor = std::function<std::string(const std::string& target)>;

    DirectoryServer(nettest::CertificateSet& certificates, AnswerFor answer);

    int Port() const { return server_->Port(); }
    // "localhost:" and the port.
    std::string Host() const;
    // "https://localhost:<port>" and path.
    std::string Url(const std::string& path) const;
    std::vector<std::string> Targets();
    size_t CountOf(const std::string& target);

private:
    AnswerFor answer_;
    std::mutex lock_;
    std::vector<std::string> targets_;
    std::unique_ptr<nettest::Server> server_;
};

class RadioTest : public browsetest::BrowseTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A library to browse (the dispatcher needs one) and a tree of the three
    // radio menus; the settings given plus the debug log on.
    std::unique_ptr<clsDBInterface> MakeRadioDb(
        const std::vector<std::pair<const char16_t*, const char16_t*>>& settings = {});

    // "kind title | format | url | art | radiotime" per entry of a listing.
    static std::vector<std::string> Items(clsDBInterface& db, const BrowseResult& listing);
    // "name | filter" per container of a listing.
    static std::vector<std::string> Containers(clsDBInterface& db, const BrowseResult& listing);

    nettest::CertificateSet certificates_;
    std::unique_ptr<nettest::ScopedEnv> certFile_;
    std::unique_ptr<nettest::ScopedEnv> certDir_;
};

} // namespace radiotest
