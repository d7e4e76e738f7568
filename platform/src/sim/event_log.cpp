/*
 * Collects event-log entries under mutex_, rendering each entry's text from its driver's
 * registered message table at the moment it is appended. A table registered later does not
 * re-render entries already stored.
 */
#include "kxsim/event_log.h"

#include "kxsim/registry.h"

namespace kxsim {

void EventLog::RegisterMessageTable(const std::string& driver, const MessageTableEntry* table) {
  std::lock_guard lock(mutex_);
  tables_[driver] = table;
}

void EventLog::Append(EventLogEntry entry) {
  std::lock_guard lock(mutex_);
  entry.text = Render(entry);
  entries_.push_back(std::move(entry));
}

std::vector<EventLogEntry> EventLog::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void EventLog::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// The table ends at an entry with null text, and the last entry matching the id wins. %1 becomes
// the source and %2 to %9 become strings[0] to strings[7]; out-of-range markers stay literal. For
// example, "%2 failed %3" with strings {"disk"} gives "disk failed %3". Trailing line breaks are
// dropped.
std::string EventLog::Render(const EventLogEntry& entry) const {
  const char16_t* format = nullptr;
  auto table = tables_.find(entry.driver);
  if (table != tables_.end()) {
    for (const MessageTableEntry* m = table->second; m->text != nullptr; ++m)
      if (m->id == entry.messageId) format = m->text;
  }
  if (format == nullptr) return "(no message text for this event)";
  std::u16string text;
  for (const char16_t* p = format; *p != 0; ++p) {
    if (*p == u'%' && p[1] >= u'1' && p[1] <= u'9') {
      const int n = p[1] - u'0';
      ++p;
      if (n == 1)
        text += Utf16(entry.source);
      else if (static_cast<size_t>(n - 2) < entry.strings.size())
        text += entry.strings[n - 2];
      else
        text += u'%', text += *p;
      continue;
    }
    text += *p;
  }
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
  return Utf8(text);
}

}  // namespace kxsim
