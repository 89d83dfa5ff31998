#pragma once

// Test support: checking XML that the server writes with xmllint, offline.
// DIDL-Lite is validated against the schema copy in tests/server/didl/schema
// (the DIDL-Lite schema of Debian's libgupnp-av-1.0-3 with the server's own
// few properties added), whose imports resolve through the XML catalog there,
// so no check ever reaches the network.

#include <string>
#include <vector>

namespace testsupport {

// The folder of the DIDL-Lite schema copy and its catalog.
std::string DidlSchemaFolder();

// Validates each document (a whole DIDL-Lite document, root element included)
// against the schema copy, all in one xmllint run. One entry per document:
// empty when it validates, else what xmllint said about it.
std::vector<std::string> ValidateDidlDocuments(const std::vector<std::string>& documents);

// Checks only that each document is well-formed XML; the same answers.
std::vector<std::string> CheckWellFormedXml(const std::vector<std::string>& documents);

} // namespace testsupport
