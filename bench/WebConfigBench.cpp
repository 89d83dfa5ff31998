// The web configuration's page framework on its largest page: a list editor
// showing a list file of 1 MiB in its text area, built from the request to
// the bytes the server sends.
#include "server/webconfig/PageFramework.h"
#include "server/webconfig/TundoWCServer.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

bool retainHeap = true;

// An editor page as the list editors build theirs: header, a form with the
// text area, the buttons.
class TextAreaPage : public clsRequestHandler {
public:
    explicit TextAreaPage(XStr text) : text_(std::move(text)) {}

    htmlBuilder GetBody(NPT_HttpRequest&, const NPT_HttpRequestContext&) override
    {
        htmlBuilder body = BuildPageHeader(u"Advanced");
        htmlBuilder form;
        form.WriteTextArea(text_, HtmlAttributes::Make1(u"id", u"Settings"));
        htmlBuilder page;
        page.WriteForm(u"edittext", u"/config/exclusions-apply", u"POST", form);
        page.WriteSetAndSubmitButtonSimple(u"edittext", u"Save & Apply", {});
        body.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"tundoconfig"), page);
        return body;
    }

private:
    XStr text_;
};

// 1 MiB of list lines: folder paths with an ampersand, an accented letter and
// an apostrophe now and then, as exclusion and rename lists hold them.
XStr MakeListText()
{
    std::u16string text;
    for (int n = 0; text.size() < 1024 * 1024; ++n) {
        text += u"/home/listener/Music/Various Artists/Caf\u00E9 & Cr\u00E8me's Best Of " + std::u16string(1, u'A' + n % 26)
            + u"/Disc " + std::u16string(1, u'0' + n % 10) + u"\r\n";
    }
    return XStr(std::u16string_view(text));
}

void BM_TextAreaPage1MiB(benchmark::State& state)
{
    // A private home, so the page reads no real settings.
    const std::filesystem::path home = std::filesystem::temp_directory_path() / "tundo-bench-webconfig";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    // As the web-configuration child keeps its heap (StartWebConfigServer);
    // --no-retention measures the allocator's default behaviour.
    if (retainHeap)
        RetainHeapMemory();
    TextAreaPage page(MakeListText());
    NPT_HttpRequest request(NPT_HttpUrl("/config/exclusions"), "GET");
    const NPT_HttpRequestContext context;
    size_t bytes = 0;
    for (auto _ : state) {
        NPT_HttpResponse response(200, "OK");
        response.SetEntity(new NPT_HttpEntity());
        page.SetupResponse(request, context, response);
        bytes = response.GetEntity()->GetContentLength();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["page_bytes"] = static_cast<double>(bytes);
    std::filesystem::remove_all(home);
}
BENCHMARK(BM_TextAreaPage1MiB)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--no-retention")
            retainHeap = false;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
