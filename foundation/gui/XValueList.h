#pragma once

#include "foundation/core/XStr.h"
#include "foundation/core/XStrList.h"
#include "foundation/gui/XDisplayList.h"
#include "foundation/gui/XGdiResources.h"
#include "foundation/gui/XGui.h"
#include "foundation/gui/XWindow.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class XValueList;

// What a row button or a row change does; gets the list.
using XValueListAction = std::function<void(XValueList&)>;

// The kinds of rows.
enum XValueListRowKind : int32_t {
    kRowPlain = 0,
    kRowFixed = 1, // as plain, without the per-paint refresh of label and text
    kRowLink = 2,  // text underlined in blue; a double click opens it
    kRowSection = 3,
    kRowHeader = 4,
    kRowTextEntry = 5,
    kRowEditableChoice = 6,
    kRowFixedChoice = 7,
    kRowCheck = 8, // text "1" when checked, empty when not
    kRowRadio = 9, // text: the group number, negative for the checked row
};

// The state bits of a row's display list.
enum : uint32_t {
    kRowEnabled = 1,
    kRowDisabled = 2,
    kRowSelected = 4,
    kRowNotSelected = 8,
    kRowUnchecked = 16,
    kRowChecked = 32,
    kRowFocused = 64,
    kRowNotFocused = 128,
    kRowLabelShown = 256,
    kRowTextShown = 512,
};

// The description of a row; the owner fills it for XValueList::AddRow and
// keeps it.
struct XValueListRowSpec {
    int32_t kind = kRowPlain;
    XStr label;
    int32_t labelLeft = 0;       // 0: the list's default
    int32_t labelFontHeight = 0; // 0: the list's default
    gui::COLORREF labelColour = 0; // 0: the list's default text colour
    uint8_t labelBold = 0;
    uint8_t labelUnderline = 0;
    uint8_t disabled = 0;
    uint8_t labelItalic = 0;
    XStr text;
    int32_t textLeft = 0;         // 0: the list's default
    gui::COLORREF textColour = 0; // 0: the list's default
    int32_t editorWidth = 0;      // 0: up to the row's right end
    int32_t lineCount = 0;        // 2 or more: a multi-line edit box
    XIcon icon;                   // owned by the description
    int32_t iconLeft = 0;
    int32_t checkLeft = 0; // 0: the list's default label left edge
    XStrList choices;
    XStr buttonText; // empty: no button
    XValueListAction buttonAction;
    XValueListAction changeAction;
    uint64_t userValue = 0;
};

// One row, owned by the list.
struct XValueListRow {
    int32_t kind = kRowPlain;
    XStr label;
    int32_t labelLeft = 0;
    int32_t textLeft = 0;
    XStr text;
    uint8_t disabled = 0;
    XDisplayList display;
    XStrList choices;
    XStr buttonText;
    XValueListAction buttonAction;
    XValueListAction changeAction;
    int32_t lineCount = 0;
    int32_t checkLeft = 0;
    int32_t editorWidth = 0;
    uint64_t userValue = 0;
    XDisplayText* labelItem = nullptr; // in display
    XDisplayText* textItem = nullptr;  // in display
};

// An owner-drawn list box of rows, each a label with a text beside it, for
// small property and report windows. The selected row gets real controls over
// it: an editor for the editable kinds and a button when it has a button text.
// The owner window passes every message it gets through OnParentMessage first.
class XValueList : public XSubClassCtrl {
public:
    // The in-place editor and row button over the selected row.
    class clValueControl : public XSubClassCtrl {
    public:
        clValueControl() = default;
        ~clValueControl() override;

        void Open(int row, gui::HWND listBox, int defaultTextLeft, XValueList* list);
        // Reads the value back and destroys the editor; the button too unless kept.
        void End(bool keepButton);
        void ReadBack();
        int MeasureButtonText(int row);
        gui::LRESULT OnMessage(gui::HWND window, uint32_t message, gui::WPARAM wParam, gui::LPARAM lParam,
                               int32_t& handled) override;

        int32_t editingRow = -1;
        gui::HWND button = nullptr;
        gui::HWND editor = nullptr;
        gui::HWND listBox = nullptr;
        XValueList* list = nullptr;
    };

    XValueList();
    ~XValueList() override;

    void Create(gui::HWND parent, int x, int y, int width, int height);
    void AddRow(const XValueListRowSpec& spec);
    int GetCurSel() const;
    void SetCurSel(int index);
    void PlaceEditor();
    void Invalidate(bool erase);
    int ScaleForDpi(int length) const;
    bool IsRowChecked(int index) const;
    void SetRowChecked(bool checked, int index);
    void GetSelectedRows(std::vector<int>& rows) const;
    gui::LRESULT OnParentMessage(gui::HWND parent, uint32_t message, gui::WPARAM wParam, gui::LPARAM lParam,
                                 int32_t& handled);
    void Destroy();
    void DrawRow(const gui::DRAWITEMSTRUCT& item);

    gui::LRESULT OnMessage(gui::HWND window, uint32_t message, gui::WPARAM wParam, gui::LPARAM lParam,
                           int32_t& handled) override;
    virtual void OnSelectionChanged();
    virtual void OnTextChanged(int row);
    virtual void OnContextMenu(int x, int y);
    virtual void OnRowActivated(int row);

    int GetRowCount() const { return static_cast<int>(rows.size()); }
    XValueListRow* GetRow(int index) const;

    std::function<void()> selectionChanged;
    std::function<void(int)> textChanged;
    std::function<void(int, int)> contextMenu;
    std::function<void(int)> rowActivated;

    gui::HWND parent = nullptr;
    gui::HWND listBox = nullptr;
    int32_t controlId = -1;
    uint8_t sizesScaled = 0;
    int32_t defaultRowHeight = 0;
    int32_t defaultLabelLeft = 0;
    int32_t defaultTextLeft = 0;
    int32_t defaultLabelFontHeight = 0;
    int32_t textFontHeight = 0;
    XFont listFont;
    gui::COLORREF backgroundColour = 0xFFFFFF;
    gui::COLORREF defaultTextColour = 0;
    gui::COLORREF selectionColour = 0xFBF1E5;
    XMemBitmap backBuffer;
    // Check rows: checked, unchecked, checked-disabled, unchecked-disabled;
    // then the same four for radio rows. Owned; null draws nothing.
    gui::HICON stateIcons[8] = {};
    std::vector<std::unique_ptr<XValueListRow>> rows;
    clValueControl editor;

private:
    void ClickRow(int row, int x);
};

// The text of a combo box entry.
XStr GetComboItemText(gui::HWND combo, int index);
// Completes a typed prefix with the first combo entry that starts with it
// (A-Z folded) and selects the added part.
void ComboAutoComplete(const XStr& typed, gui::HWND combo);
