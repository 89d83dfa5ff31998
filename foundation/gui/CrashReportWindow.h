#pragma once

#include "foundation/gui/XGdiResources.h"
#include "foundation/gui/XValueList.h"
#include "foundation/gui/XWindow.h"

// The titles of the crash report window in the two programs.
inline constexpr char16_t kCrashReportTitleServer[] = u"Tundo UPnP Server";
inline constexpr char16_t kCrashReportTitleScanner[] = u"Tundo UPnP Ferndex";
// The support forum that row 3 of the report offers.
inline constexpr char16_t kSupportForumAddress[] = u"https://forum.tonewright.com/";

// Whether the report window's constructor runs its modal loop.
enum class CrashReportRun { Modal, OpenOnly };

// The window a crashed program's relaunch shows: the program stopped, a link
// to the support forum, the place of the dump, and an Exit button.
class dlgCrashReport : public XWindow {
public:
    // Creates the window for the dump; with CrashReportRun::Modal returns only
    // after it was closed (or at once when it could not be created).
    dlgCrashReport(const XStr& dumpPath, const XStr& title, CrashReportRun run = CrashReportRun::Modal);
    ~dlgCrashReport() override;

    // Pumps messages until the window is closed or no more input can come.
    void RunModal();

    void OnCreate() override;
    void OnDestroy() override;
    void OnClose() override;
    void OnOK() override;
    void OnEraseBackground(gui::HDC dc) override;
    gui::HBRUSH OnCtlColorStatic() override;
    gui::HBRUSH OnCtlColorDlg() override;
    gui::LRESULT OnMessage(gui::HWND window, uint32_t message, gui::WPARAM wParam, gui::LPARAM lParam,
                           int32_t& handledOut) override;

    bool IsClosed() const { return closed_ != 0; }
    XValueList& GetRows() { return rows_; }
    gui::HWND GetExitButton() const { return exitButton_; }

private:
    uint8_t closed_ = 0;
    XValueList rows_;
    gui::HWND exitButton_ = nullptr;
    XFont dialogFont_;
    XStr title_;
    XMemBitmap background_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    gui::HBRUSH whiteBrush_ = nullptr;
};

// Shows the report for the dump modally and returns the role's exit code, 0.
// Without a display, or when the window cannot be created, it returns 0 at once.
int ShowCrashReportDialog(const XStr& dumpPath, const XStr& title);

// The report of each program, for InstallCrashHandler's crash report role.
int ShowServerCrashReport(const XStr& dumpPath);
int ShowScannerCrashReport(const XStr& dumpPath);

// Row actions: open the support forum; show the dump's folder.
void OpenSupportForum(XValueList& list);
void ShowDumpInExplorer(XValueList& list);
// The dump the report window was made for.
const XStr& GetReportDumpPath();
