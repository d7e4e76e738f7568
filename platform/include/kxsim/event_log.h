// The system event log as an administrator sees it: entries written by the
// drivers through the error-log routines, rendered with the logging driver's
// message table (%1 = the name of the logging object, %2 = the insertion
// string).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kxsim {

struct MessageTableEntry {
  uint32_t id;
  const char16_t* text;
};

struct EventLogEntry {
  std::string source;                  // the logging object's name (%1)
  std::string driver;                  // service name of the logging driver
  uint32_t messageId;
  std::vector<uint32_t> dumpData;
  std::vector<std::u16string> strings;  // insertion strings (%2, %3, ...)
  size_t packetSize;                    // bytes of the entry as written
  std::string text;                     // rendered message, line end removed
};

class EventLog {
 public:
  // The table ends with an entry whose text is null.
  void RegisterMessageTable(const std::string& driver, const MessageTableEntry* table);
  void Append(EventLogEntry entry);
  std::vector<EventLogEntry> Entries() const;
  void Clear();

 private:
  std::string Render(const EventLogEntry& entry) const;

  mutable std::mutex mutex_;
  std::map<std::string, const MessageTableEntry*> tables_;
  std::vector<EventLogEntry> entries_;
};

}  // namespace kxsim
