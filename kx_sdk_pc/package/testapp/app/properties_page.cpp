// Page 2: the open device's properties, and the editor that writes the
// selected one.
#include <cstdarg>
#include <climits>
#include <cstring>
#include <cwchar>

#include "app/app_colours.h"
#include "app/app_pages.h"
#include "app/sdk_text.h"

namespace kxapp {
namespace {

// The editor's text row, the table's header, and the top row of the table.
constexpr int kTableTop = 10;
constexpr int kVisibleRows = 27;  // rows 10 to 36, inside the frame
// The size of the edit buffer in units, without the terminator; swprintf is passed one unit more.
constexpr int kEditUnits = 260;
// NoteEditorKey sets the key time this far ahead, so the cursor stays solid for this long after a
// key before it starts to blink.
constexpr uint32_t kKeyBlinkDelayMs = 200;
constexpr wchar_t kCursorBlock = 0x2588;

// Each read starts from a zeroed record whose size field holds the record's byte count.
kx_api_property_value EmptyValue() {
  kx_api_property_value value;
  std::memset(&value, 0, sizeof value);
  value.size = sizeof value;
  return value;
}

bool ReadValue(TestApp& app, uint32_t id, kx_api_property_value* value) {
  *value = EmptyValue();
  return app.Sdk->GetProperties(app.Handle, id, value) == KX_API_OK;
}

// The name gets a terminator forced into it even when the read fails, so drawing it can never run
// past the field.
bool ReadDescription(TestApp& app, uint32_t id, kx_api_property_info* info) {
  std::memset(info, 0, sizeof *info);
  info->size = sizeof *info;
  const bool ok = app.Sdk->GetProperties(app.Handle, id, info) == KX_API_OK;
  TerminateText(info->name);
  return ok;
}

// The count of decimal digits, at least 1. For example, 9 gives 1 and 100 gives 3.
int DecimalDigits(int n) {
  int digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// U32 properties are edited as "0x" plus 8 hex digits; every other kind is edited as a signed
// decimal. A Cursor of -1 means no edit is under way.
bool HexMode(const PropertyEditor& editor) { return editor.Info.value.kind == KX_API_VALUE_U32; }
bool Editing(const PropertyEditor& editor) { return editor.Cursor >= 0; }

// The cursor shows during the first 400 ms of every 800 ms from the last
// key's time, and while that time still lies ahead.
bool CursorVisible(const TestApp& app) {
  // Example: a key at 1000 ms stores 1200. At 1100, since is -100, so the cursor is shown. At
  // 1500, since is 300, so it is shown. At 1700, since is 500, so it is hidden.
  const int32_t since = static_cast<int32_t>(NowMs(app) - app.Editor.KeyTimeMs);
  return since < 0 || since % 800 < 400;
}

// The value column starts at x 84. While editing, the block cursor is printed over the character
// at Cursor, or just past the end of the text.
void DrawValue(TestApp& app, int y, const kx_api_property_info& info, bool selected) {
  CharGrid& grid = app.Grid;
  if (selected && Editing(app.Editor)) {
    PrintAt(grid, 84, y, kYellow, L"%ls", app.Editor.Text);
    if (CursorVisible(app)) PrintAt(grid, 84 + app.Editor.Cursor, y, kYellow, L"%lc", static_cast<wint_t>(kCursorBlock));
    return;
  }
  const uint32_t colour = selected ? kCyan : kGrey;
  switch (info.value.kind) {
    case KX_API_VALUE_I32: PrintAt(grid, 84, y, colour, L"%d", info.value.i32); break;
    // U32 values live in the i32 field; it is reinterpreted as unsigned so it prints as 8 hex
    // digits.
    case KX_API_VALUE_U32: PrintAt(grid, 84, y, colour, L"0x%.8X", static_cast<uint32_t>(info.value.i32)); break;
    case KX_API_VALUE_F64: PrintAt(grid, 84, y, colour, L"%.3f", info.value.f64); break;
    default: PrintAt(grid, 84, y, colour, L"    ..."); break;
  }
}

// Columns: marker at 3, the 1-based number at digits+3, the name at digits+5, access at 43, range
// at 50, default at 67, value at 84.
void DrawRow(TestApp& app, int index, int y, int digits, const kx_api_property_info& info, bool selected) {
  CharGrid& grid = app.Grid;
  const uint32_t colour = selected ? kBrightGreen : kGrey;
  if (selected) PrintAt(grid, 3, y, kBrightGreen, L">");
  PrintAt(grid, digits + 3, y, colour, L"%d.", index + 1);
  PrintAt(grid, digits + 5, y, colour, L"%ls", Wide(info.name).Text);
  PrintAt(grid, 43, y, colour, L"%lc%lc", static_cast<wint_t>(info.access & KX_API_ACCESS_READ ? L'R' : L'-'),
          static_cast<wint_t>(info.access & KX_API_ACCESS_WRITE ? L'W' : L'-'));
  MoveCursor(grid, 50, y);
  const uint32_t kind = info.value.kind;
  if (!info.range_present) {
    Print(grid, colour, L"    -");
  } else if (kind == KX_API_VALUE_I32) {
    Print(grid, colour, L"[%d, %d]", info.range_min, info.range_max);
  } else if (kind == KX_API_VALUE_U32) {
    Print(grid, colour, L"[0x%X, 0x%X]", static_cast<uint32_t>(info.range_min), static_cast<uint32_t>(info.range_max));
  } else if (kind == KX_API_VALUE_F64) {
    Print(grid, colour, L"[%.3f, %.3f]", info.real_min, info.real_max);
  } else {
    Print(grid, colour, L"    ...");
  }
  MoveCursor(grid, 67, y);
  if (!info.default_present) {
    Print(grid, colour, L"-");
  } else if (kind == KX_API_VALUE_I32) {
    Print(grid, colour, L"%d", info.default_i32);
  } else if (kind == KX_API_VALUE_U32) {
    Print(grid, colour, L"0x%.8X", static_cast<uint32_t>(info.default_i32));
  } else if (kind == KX_API_VALUE_F64) {
    Print(grid, colour, L"%.3f", info.default_f64);
  } else {
    Print(grid, colour, L"    ...");
  }
  DrawValue(app, y, info, selected);
}

// The table shows 27 rows at a time; the window follows the selected row.
int FirstVisibleRow(PropertyEditor& editor, int selected, int count) {
  // Example: FirstRow 0, selected 30, count 40 gives 30-27+1 = 4. With count 10, count-27 is -17,
  // which is then raised to 0.
  int first = editor.FirstRow;
  if (selected < first) first = selected;
  if (selected >= first + kVisibleRows) first = selected - kVisibleRows + 1;
  if (first > count - kVisibleRows) first = count - kVisibleRows;
  if (first < 0) first = 0;
  editor.FirstRow = first;
  return first;
}

void ShowMessage(TestApp& app, const wchar_t* format, ...) {
  // A second call made while a box is still open returns without showing anything. The text is cut
  // to 127 units.
  if (app.Editor.MessageShown) return;
  wchar_t text[128];
  text[0] = 0;
  va_list arguments;
  va_start(arguments, format);
  std::vswprintf(text, 128, format, arguments);
  va_end(arguments);
  app.Editor.MessageShown = true;
  app.Platform->ShowMessage(app.Platform->Context, app.BaseTitle, text);
  app.Editor.MessageShown = false;
}

void StartEditing(PropertyEditor& editor) {
  if (HexMode(editor)) {
    // The hex text is always 10 units long, which equals TypeCharacter's limit, so typed digits
    // can only overwrite after the cursor moves left.
    std::swprintf(editor.Text, kEditUnits + 1, L"0x%.8X", static_cast<uint32_t>(editor.Info.value.i32));
  } else {
    std::swprintf(editor.Text, kEditUnits + 1, L"%d", editor.Info.value.i32);
  }
  // The cursor starts at the end of the text.
  editor.Cursor = static_cast<int>(std::wcslen(editor.Text));
}

// Characters that are not hex digits are skipped, so the "0x" prefix adds a 0 and an x. Example:
// "0x0000001F" gives 0x1F.
uint32_t HexValue(const wchar_t* text) {
  uint32_t value = 0;
  for (; *text != 0; ++text) {
    const wchar_t c = *text;
    if (c >= L'0' && c <= L'9') {
      value = value << 4 | static_cast<uint32_t>(c - L'0');
    } else if ((c | 0x20) >= L'a' && (c | 0x20) <= L'f') {
      value = value << 4 | static_cast<uint32_t>((c | 0x20) - L'a' + 10);
    }
  }
  return value;
}

// The text as a decimal integer (sign, then digits up to the first other
// character), in 64 bits: at most 16 digits can be typed.
int64_t DecimalValue(const wchar_t* text) {
  bool negative = false;
  if (*text == L'-' || *text == L'+') negative = *text++ == L'-';
  int64_t value = 0;
  // The loop stops at the first non-digit, or once value reaches INT64_MAX/100. Example: "-12a3"
  // gives -12.
  for (; *text >= L'0' && *text <= L'9' && value < INT64_MAX / 100; ++text) value = value * 10 + (*text - L'0');
  return negative ? -value : value;
}

void CommitEdit(TestApp& app) {
  PropertyEditor& editor = app.Editor;
  // The edit is closed before anything else, so the editor is left closed even when the value is
  // refused or the SDK call fails.
  editor.Cursor = -1;
  // The starting value comes from the Info captured for the selected row before editing began, so
  // its kind matches the mode the text was typed in.
  kx_api_property_value value = editor.Info.value;
  value.size = sizeof value;
  // Only the value goes out: no buffer of an earlier read, nothing reserved.
  std::memset(value.reserved, 0, sizeof value.reserved);
  value.buffer = 0;
  value.buffer_capacity = 0;
  if (HexMode(editor)) {
    value.u32 = HexValue(editor.Text);
  } else {
    const int64_t typed = DecimalValue(editor.Text);
    // Out-of-range decimal input is reported with the SDK's out-of-range code and never reaches
    // SetProperties.
    if (typed > INT32_MAX || typed < INT32_MIN) {
      ShowMessage(app, L"Failed to set properties, error = %d", KX_API_VALUE_OUT_OF_RANGE);
      return;
    }
    value.i32 = static_cast<int32_t>(typed);
  }
  const int32_t result = app.Sdk->SetProperties(app.Handle, editor.PropertyId, &value);
  if (result != 0) ShowMessage(app, L"Failed to set properties, error = %d", result);
}

void PressEnter(TestApp& app) {
  PropertyEditor& editor = app.Editor;
  const uint32_t access = editor.Info.access;
  // Editing needs both READ and WRITE access. When READ is missing, that is reported first.
  // Otherwise the first Enter opens the editor and the second commits.
  if ((access & (KX_API_ACCESS_READ | KX_API_ACCESS_WRITE)) != (KX_API_ACCESS_READ | KX_API_ACCESS_WRITE)) {
    ShowMessage(app, (access & KX_API_ACCESS_READ) == 0 ? L"This property has no READ access."
                                                        : L"This property has no WRITE access.");
  } else if (!Editing(editor)) {
    StartEditing(editor);
  } else {
    CommitEdit(app);
  }
}

// The count moved is the tail length from `at`. Read from `at`+1, that count ends on the
// terminator, so the string stays terminated.
void RemoveAt(wchar_t* text, int at) { std::memmove(text + at, text + at + 1, (std::wcslen(text + at)) * sizeof *text); }

// A typed character replaces the one under the cursor (at the end it is
// appended); 16 characters at most, or 8 digits after "0x".
void TypeCharacter(PropertyEditor& editor, wchar_t c) {
  // Typing overwrites rather than inserts. 16 is the decimal cap, and 10 covers "0x" plus 8
  // digits.
  const int limit = HexMode(editor) ? 10 : 16;
  if (editor.Cursor >= limit) return;
  const int length = static_cast<int>(std::wcslen(editor.Text));
  editor.Text[editor.Cursor] = c;
  // When appending at the end, the old terminator has just been overwritten, so a new one is
  // written after the character.
  if (editor.Cursor == length) editor.Text[length + 1] = 0;
  ++editor.Cursor;
}

// The character a key types in the editor, or 0.
wchar_t TypedCharacter(uint32_t key, bool hex) {
  // Digit and A-F key codes are used as the characters themselves. Numpad keys are mapped to '0'
  // plus their offset, and letters are accepted only in hex mode.
  if (key >= kKey0 && key <= kKey9) return static_cast<wchar_t>(key);
  if (key >= kKeyNumpad0 && key <= kKeyNumpad9) return static_cast<wchar_t>(L'0' + (key - kKeyNumpad0));
  if (hex && key >= kKeyA && key <= kKeyF) return static_cast<wchar_t>(key);
  return 0;
}

}  // namespace

void CloseEditor(TestApp& app) { app.Editor.Cursor = -1; }

// The time is set in the future, so CursorVisible treats the cursor as solid until it arrives.
void NoteEditorKey(TestApp& app) { app.Editor.KeyTimeMs = NowMs(app) + kKeyBlinkDelayMs; }

void DrawPropertiesPage(TestApp& app) {
  CharGrid& grid = app.Grid;
  kx_api_property_value count;
  // A failed count read or a count below 1 shows the notice instead of the table.
  if (!ReadValue(app, KX_API_PROPERTY_COUNT, &count) || count.i32 < 1) {
    PrintAt(grid, 3, 9, kLightGrey, L"This device has no specific properties.");
    return;
  }
  const int n = count.i32;
  if (app.RowIndex > n - 1) app.RowIndex = n - 1;
  if (app.RowIndex < 0) app.RowIndex = 0;
  // This sets how wide the row numbers are, and so where the table starts.
  const int digits = DecimalDigits(n + 1);
  PrintAt(grid, digits + 2, 8, kLightGrey,
          L"   PROPERTIES                           ACCESS RANGE            DEFAULT          VALUE");
  PrintAt(grid, digits + 2, 9, kLightGrey,
          L"--------------------------------------- ------ ---------------  ---------------  -----------------------");
  const int first = FirstVisibleRow(app.Editor, app.RowIndex, n);
  for (int i = first; i < n && i < first + kVisibleRows; ++i) {
    kx_api_property_value id;
    kx_api_property_info info;
    // Each row is read by index to get the property's id, then read again by id for its
    // description. A row whose read fails is left blank.
    if (!ReadValue(app, KX_API_PROPERTY_BY_INDEX + static_cast<uint32_t>(i), &id)) continue;
    if (!ReadDescription(app, static_cast<uint32_t>(id.i32), &info)) continue;
    const bool selected = i == app.RowIndex;
    // The selected row's record is copied into the editor only while no edit is under way, so
    // redraws during an edit do not change what CommitEdit sends.
    if (selected && !Editing(app.Editor)) {
      app.Editor.PropertyId = static_cast<uint32_t>(id.i32);
      app.Editor.Info = info;
    }
    DrawRow(app, i, kTableTop + (i - first), digits, info, selected);
  }
}

// Returns true when the key is handled here. Escape drops the edit without writing anything.
bool PressEditorKey(TestApp& app, uint32_t key) {
  PropertyEditor& editor = app.Editor;
  const bool hex = HexMode(editor);
  if (key == kKeyEnter) {
    PressEnter(app);
    return true;
  }
  if (key == kKeyEscape) {
    editor.Cursor = -1;
    return true;
  }
  // Every other key edits, so it does nothing while no edit is under way.
  if (!Editing(editor)) return TypedCharacter(key, hex) != 0 || key == kKeyBackspace || key == kKeyDelete;
  const int length = static_cast<int>(std::wcslen(editor.Text));
  switch (key) {
    case kKeyBackspace:
      // In hex mode, Backspace and Left stop at the first digit so the "0x" prefix is kept. Delete
      // acts only on a character under the cursor, and in hex mode only from position 3 onward.
      if (editor.Cursor >= (hex ? 3 : 1)) RemoveAt(editor.Text, --editor.Cursor);
      return true;
    case kKeyDelete:
      if (editor.Cursor >= (hex ? 3 : 0) && editor.Cursor < length) RemoveAt(editor.Text, editor.Cursor);
      return true;
    case kKeyLeft:
      if (editor.Cursor > (hex ? 2 : 0)) --editor.Cursor;
      return true;
    case kKeyRight:
      if (editor.Cursor < length) ++editor.Cursor;
      return true;
    default: break;
  }
  const wchar_t c = TypedCharacter(key, hex);
  if (c == 0) return false;
  TypeCharacter(editor, c);
  return true;
}

}  // namespace kxapp
