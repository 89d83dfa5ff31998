/*
 * Writes the documents to numbered files in a temporary folder, hands them all to one xmllint run
 * and sorts its output back into one answer per document by file name. Both public checks share
 * this path. They differ in the schema arguments and in what passes: silence for well-formedness,
 * an explicit "validates" line for the schema.
 */
#include "tests/support/XmlCheck.h"

#include "tests/support/RunProgram.h"
#include "tests/support/TempFolder.h"

#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

// Debian's libxml2-utils puts it here.
constexpr const char* kXmllint = "/usr/bin/xmllint";

enum class Check { WellFormed, DidlSchema };

std::vector<std::string> RunCheck(const std::vector<std::string>& documents, Check check)
{
    std::vector<std::string> answers(documents.size());
    if (documents.empty())
        return answers;
    TempFolder folder;
    std::vector<std::string> args{"--noout", "--nonet"};
    if (check == Check::DidlSchema) {
        args.push_back("--schema");
        args.push_back(DidlSchemaFolder() + "/didl-lite-v2.xsd");
    }
    std::vector<std::string> files;
    for (size_t i = 0; i < documents.size(); ++i) {
        files.push_back(folder.Path("doc" + std::to_string(i) + ".xml"));
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before xmllint reads it.
        std::ofstream(files.back(), std::ios::binary) << documents[i];
        args.push_back(files.back());
    }

    // The catalog of the schema copy is the only catalog xmllint reads.
    ProgramRun run = RunProgram(kXmllint, args, {"XML_CATALOG_FILES=" + DidlSchemaFolder() + "/catalog.xml"});

    const std::string all = run.out + run.err;
    // Only a negative code is handled here, since one bad document sets the exit code of the whole
    // run.
    if (run.exitCode < 0) {
        answers.assign(documents.size(), std::string(kXmllint) + " could not be run: " + all);
        return answers;
    }
    // xmllint names the file at the start of every line about it, and with a
    // schema says "<file> validates" for each file that does.
    std::vector<bool> validated(documents.size(), false);
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
        // A line starting "<folder>/doc1.xml:3:" goes to answers[1]; lines that start with no file
        // name, such as quoted source, are dropped.
        for (size_t i = 0; i < files.size(); ++i) {
            if (line == files[i] + " validates")
                validated[i] = true;
            else if (line.rfind(files[i] + ":", 0) == 0 || line.rfind(files[i] + " ", 0) == 0)
                answers[i] += line + "\n";
        }
    }
    // Silence is a failure here, so a document without a verdict gets the whole output, while a
    // validated one loses any warnings.
    if (check == Check::DidlSchema) {
        for (size_t i = 0; i < documents.size(); ++i) {
            if (validated[i])
                answers[i].clear();
            else if (answers[i].empty())
                answers[i] = "xmllint did not validate it: " + all;
        }
    }
    return answers;
}

} // namespace

std::string DidlSchemaFolder() { return TUNDO_DIDL_SCHEMA_DIR; }

std::vector<std::string> ValidateDidlDocuments(const std::vector<std::string>& documents)
{
    return RunCheck(documents, Check::DidlSchema);
}

std::vector<std::string> CheckWellFormedXml(const std::vector<std::string>& documents)
{
    return RunCheck(documents, Check::WellFormed);
}

} // namespace testsupport
