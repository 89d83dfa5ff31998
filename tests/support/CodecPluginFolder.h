#pragma once

// Test support: program folders with codec plug-ins in their "decoder" and
// "encoder" folders, made from the built variants of the test codec plug-in
// (tests/support/TestCodecPlugin.cpp) or the real plug-ins.

#include <string>
#include <vector>

namespace testsupport {

// The module file of a built variant of the test codec plug-in, by its
// target name ("test_decoder_flac").
std::string TestCodecPluginFile(const std::string& target);

// The folder the real plug-ins are built into (the program folder of the
// build, holding "decoder/" and "encoder/").
std::string BuiltPluginFolder();

// Copies a plug-in file to folder/fileName with mode 0755 and returns the
// new path; the folder is made when missing.
std::string InstallPlugin(const std::string& source, const std::string& folder, const std::string& fileName);

// A program folder below root with "decoder/" holding the given variants of
// the test plug-in, each under "<target>.so", in order. Returns its path
// (ending in '/').
std::string MakeProgramFolder(const std::string& root, const std::vector<std::string>& decoderTargets);

// The lines of the test plug-ins' event log (TUNDO_TEST_CODEC_LOG).
std::vector<std::string> ReadEventLog(const std::string& path);
// How many lines of the log equal line.
int CountEvents(const std::vector<std::string>& log, const std::string& line);

} // namespace testsupport
