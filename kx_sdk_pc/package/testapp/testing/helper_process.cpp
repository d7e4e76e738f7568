/*
 * Starts the running program again as a helper and links the two processes through a shared
 * mailbox and five auto-reset events, all named from one per-helper tag. The test side's
 * constructor makes every object before it starts the process. After that, Call writes the
 * mailbox, signals `command` and waits for `done`, and Finish signals `quit`. The helper side is
 * built by RunHelperIfAsked, which parses the tag from its command line and opens the same objects
 * by name; its role then answers through ServeCommands or Report. Every test-side wait also ends
 * when the helper process exits.
 */
#include "testing/helper_process.h"

#include <cstring>

namespace kxtest {
namespace {

constexpr wchar_t kHelperSwitch[] = L"--kx-helper";
constexpr DWORD kFinishWaitMs = 30000;

// For example, tag "4120-2" and "done" give "Local\kxtest-helper-4120-2-done", a name in the
// session's own namespace.
std::wstring ObjectName(const std::wstring& tag, const wchar_t* what) {
  return L"Local\\kxtest-helper-" + tag + L"-" + what;
}

// Auto-reset events: each signal is taken by exactly one wait.
HANDLE HelperEvent(const std::wstring& tag, const wchar_t* what) {
  // The test creates each event; the helper's identical call returns a handle to the existing
  // named event instead.
  return CreateEventW(nullptr, FALSE, FALSE, ObjectName(tag, what).c_str());
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// The words of a command line as HelperProcess writes it: separated by
// spaces, a word in quotes taken whole (no word holds a quote). Parsed here
// rather than by the shell library, which would load more system libraries
// into every test program than the tests want there.
std::vector<std::wstring> CommandLineWords(const wchar_t* line) {
  std::vector<std::wstring> words;
  while (*line != L'\0') {
    if (*line == L' ') {
      ++line;
      continue;
    }
    // A quoted word runs to the next quote, any other word to the next space; `"C:\a b\t.exe"
    // --kx-helper r 4120-1` yields four words, the first "C:\a b\t.exe". An unclosed quote takes
    // the rest of the line.
    const wchar_t end = *line == L'"' ? L'"' : L' ';
    if (end == L'"') ++line;
    std::wstring word;
    while (*line != L'\0' && *line != end) word.push_back(*line++);
    if (*line == end) ++line;
    words.push_back(word);
  }
  return words;
}

}  // namespace

HelperProcess::HelperProcess(const std::wstring& role, const std::vector<std::wstring>& arguments) {
  static LONG counter = 0;
  // Process id plus a count, so two helpers of one test never share objects, even when constructed
  // on different threads.
  const std::wstring tag =
      std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(InterlockedIncrement(&counter));
  mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(HelperMailbox),
                                ObjectName(tag, L"mailbox").c_str());
  if (mapping_ != nullptr) {
    mailbox_ = static_cast<HelperMailbox*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(HelperMailbox)));
  }
  ready_ = HelperEvent(tag, L"ready");
  command_ = HelperEvent(tag, L"command");
  done_ = HelperEvent(tag, L"done");
  quit_ = HelperEvent(tag, L"quit");
  notify_ = HelperEvent(tag, L"notify");
  // When any object is missing no process is started, so Ok() is false and every later wait or
  // call fails at once.
  if (mailbox_ == nullptr || ready_ == nullptr || command_ == nullptr || done_ == nullptr || quit_ == nullptr ||
      notify_ == nullptr) {
    return;
  }
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = Quoted(self) + L" " + kHelperSwitch + L" " + role + L" " + tag;
  for (const std::wstring& argument : arguments) commandLine += L" " + Quoted(argument);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  // Handles are not inherited, so the helper reaches the objects only by their names.
  if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &created)) {
    CloseHandle(created.hThread);
    process_ = created.hProcess;
    id_ = created.dwProcessId;
  }
}

HelperProcess::~HelperProcess() {
  if (process_ != nullptr) Finish();
  if (mailbox_ != nullptr) UnmapViewOfFile(mailbox_);
  for (HANDLE h : {mapping_, ready_, command_, done_, quit_, notify_}) {
    if (h != nullptr) CloseHandle(h);
  }
}

bool HelperProcess::WaitFor(HANDLE event, DWORD timeoutMs) {
  if (process_ == nullptr) return false;
  // A helper that ends early must not keep the test waiting for the time-out.
  const HANDLE handles[2] = {event, process_};
  // Only the event's own index counts as success; the helper's exit (index 1) or a time-out gives
  // false.
  return WaitForMultipleObjects(2, handles, FALSE, timeoutMs) == WAIT_OBJECT_0;
}

bool HelperProcess::WaitReady(DWORD timeoutMs) { return WaitFor(ready_, timeoutMs); }

bool HelperProcess::WaitReport(DWORD timeoutMs) { return WaitFor(notify_, timeoutMs); }

std::uint32_t HelperProcess::Call(std::uint32_t command, const void* data, std::uint32_t size) {
  // Data longer than the mailbox's 512 bytes is refused before anything is written.
  if (process_ == nullptr || size > sizeof mailbox_->Data) return ~0u;
  mailbox_->Command = command;
  mailbox_->Result = ~0u;
  if (size != 0) std::memcpy(mailbox_->Data, data, size);
  SetEvent(command_);
  return WaitFor(done_, kFinishWaitMs) ? mailbox_->Result : ~0u;
}

DWORD HelperProcess::Finish() {
  DWORD exitCode = ~0u;
  if (process_ == nullptr) return exitCode;
  SetEvent(quit_);
  // On time-out the helper is ended by force and the exit code stays ~0u.
  if (WaitForSingleObject(process_, kFinishWaitMs) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process_, &exitCode);
  } else {
    TerminateProcess(process_, ~0u);
  }
  CloseHandle(process_);
  // Cleared so the destructor does not call Finish a second time and later calls fail.
  process_ = nullptr;
  return exitCode;
}

void HelperSide::SignalReady() { SetEvent(ready_); }

void HelperSide::Report() {
  // The count goes up before the signal, so a test that returns from WaitReport already sees it.
  InterlockedIncrement(&mailbox_->Sequence);
  SetEvent(notify_);
}

void HelperSide::ServeCommands(const std::function<std::uint32_t(std::uint32_t, const std::uint8_t*)>& serve) {
  const HANDLE handles[2] = {quit_, command_};
  // `quit` has the lower index and wins when both events are signalled; the loop also ends if the
  // wait fails.
  while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    mailbox_->Result = serve(mailbox_->Command, mailbox_->Data);
    SetEvent(done_);
  }
}

bool RunHelperIfAsked(std::initializer_list<HelperRole> roles, int* exitCode) {
  const std::vector<std::wstring> words = CommandLineWords(GetCommandLineW());
  // Word 0 is the program; the switch, role name and tag must follow.
  if (words.size() < 4 || words[1] != kHelperSwitch) return false;
  const std::wstring& name = words[2];
  const std::wstring& tag = words[3];
  HelperSide side;
  side.arguments_.assign(words.begin() + 4, words.end());

  *exitCode = 99;
  HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, ObjectName(tag, L"mailbox").c_str());
  if (mapping != nullptr) {
    // Size 0 maps the whole mapping.
    side.mailbox_ = static_cast<HelperMailbox*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  }
  side.ready_ = HelperEvent(tag, L"ready");
  side.command_ = HelperEvent(tag, L"command");
  side.done_ = HelperEvent(tag, L"done");
  side.quit_ = HelperEvent(tag, L"quit");
  side.notify_ = HelperEvent(tag, L"notify");
  if (side.mailbox_ == nullptr || side.ready_ == nullptr || side.command_ == nullptr || side.done_ == nullptr ||
      side.quit_ == nullptr || side.notify_ == nullptr) {
    return true;
  }
  for (const HelperRole& role : roles) {
    // Every role with the matching name runs, and the last one's result is kept.
    if (name == role.Name) *exitCode = role.Run(side);
  }
  return true;
}

}  // namespace kxtest
