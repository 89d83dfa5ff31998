// The scanner program as Ferndex builds it, except that its audio extension
// table is given here instead of being listed from decoder plug-ins: the
// end-to-end tests run it beside the real Ferndex-ReadTags on a library of
// FLAC, MP3, Ogg Vorbis, M4A and WAV files.
#include "foundation/core/XStrList.h"
#include "scanner/ScanDriver.h"
#include "scanner/ScannerMain.h"

namespace {

int NoCrashReport(const XStr&)
{
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    LibraryServices services;
    services.listDecoderExtensions = [](XStrList& extensions) {
        for (const char16_t* extension : {u".flac", u".mp3", u".ogg", u".m4a", u".wav"})
            extensions.Add(extension);
    };
    services.scanLibrary = ScanLibrary;
    return RunFerndexMain(argc, argv, std::move(services), NoCrashReport);
}
