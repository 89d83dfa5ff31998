/*
 * Serves canned directory answers over local HTTPS and turns radio listings into plain strings a
 * test can compare. A request reaches the server's handler, which records its target under a lock
 * and then writes what the test's function returns for it. The fixture points certificate lookup
 * at the test CA and clears the response cache around each test, so its SetUp must run before any
 * fetch. The listing helpers join each entry with its database row.
 */
#include "RadioTestSupport.h"

#include "server/browse/RadioDirectory.h"

#include <algorithm>

namespace radiotest {

std::string Answer(const std::string& body, const std::string& status)
{
    return "HTTP/1.0 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

DirectoryServer::DirectoryServer(nettest::CertificateSet& certificates, AnswerFor answer) : answer_(std::move(answer))
{
    // The handler captures this and uses answer_, lock_ and targets_. server_ is declared after
    // them, so it is destroyed first.
    server_ = std::make_unique<nettest::Server>(
        [this](nettest::Server&, nettest::Connection& connection, int) {
            const std::string head = connection.ReadHead();
            // The target lies between the first two spaces: in "GET /a HTTP/1.0" they are at 3 and
            // 6, so two characters are taken from 4, "/a".
            const size_t space = head.find(' ');
            const std::string target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
            {
                // The lock is released before answer_ runs, so an answer function may itself call
                // Targets() or CountOf() without deadlock.
                std::lock_guard guard(lock_);
                targets_.push_back(target);
            }
            connection.Write(answer_(target));
        },
        certificates.ServerContext("localhost", -1, 30, true));
}

std::string DirectoryServer::Host() const
{
    return "localhost:" + std::to_string(Port());
}

std::string DirectoryServer::Url(const std::string& path) const
{
    return "https://" + Host() + path;
}

std::vector<std::string> DirectoryServer::Targets()
{
    std::lock_guard guard(lock_);
    return targets_;
}

size_t DirectoryServer::CountOf(const std::string& target)
{
    std::lock_guard guard(lock_);
    return static_cast<size_t>(std::count(targets_.begin(), targets_.end(), target));
}

void RadioTest::SetUp()
{
    BrowseTest::SetUp();
    certFile_ = std::make_unique<nettest::ScopedEnv>("SSL_CERT_FILE", certificates_.CaFile());
    // A folder that does not exist keeps OpenSSL's default certificate folder out, leaving the
    // test CA as the trust source.
    certDir_ = std::make_unique<nettest::ScopedEnv>("SSL_CERT_DIR", "/nonexistent-tundo-test-dir");
    RadioResponseCache::Instance().Reset();
    SetRadioFetchTimeout(0);
}

void RadioTest::TearDown()
{
    RadioResponseCache::Instance().Reset();
    SetRadioFetchTimeout(0);
    certDir_.reset();
    certFile_.reset();
    BrowseTest::TearDown();
}

std::unique_ptr<clsDBInterface> RadioTest::MakeRadioDb(
    const std::vector<std::pair<const char16_t*, const char16_t*>>& settings)
{
    WriteNumberedTracks(2);
    WriteBrowseTree({u"TuneIn Internet Radio", u"RadioBrowser", u"User Radio Stations"});
    auto all = settings;
    all.emplace_back(u"TundoDebug", u"1");
    WriteSettings(all);
    return MakeDb();
}

std::vector<std::string> RadioTest::Items(clsDBInterface& db, const BrowseResult& listing)
{
    std::vector<std::string> items;
    for (const ChildRef& child : listing.Order) {
        // Order holds positions in Entries, so walking it gives the listing's sequence.
        const ChildEntry& entry = *listing.Entries[static_cast<size_t>(child.Id)];
        const FixedURLRecord row = db.LoadFixedURL(entry.ItemId);
        items.push_back(std::to_string(entry.Kind) + " " + entry.Title.ToUtf8() + " | " +
                        entry.StreamFormat.ToUtf8() + " | " + row.URL.ToUtf8() + " | " + row.ArtWorkURL.ToUtf8() +
                        " | " + (row.IsRadioTime ? "1" : "0"));
    }
    return items;
}

std::vector<std::string> RadioTest::Containers(clsDBInterface& db, const BrowseResult& listing)
{
    std::vector<std::string> containers;
    for (int32_t index : listing.Containers) {
        const STReturnedContainer& record = db.GetContainer(index);
        containers.push_back(record.Name.ToUtf8() + " | " + record.Sql.ToUtf8());
    }
    return containers;
}

} // namespace radiotest
