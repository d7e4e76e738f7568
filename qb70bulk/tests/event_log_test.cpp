// Event-log entries: exact texts, the size cap and cutting, and failures
// that never reach the caller.
#include <gtest/gtest.h>

#include <string>

#include "core/event_log.h"
#include "host/kxwbulk_host.h"

namespace {

TEST(EventLog, EntryLayoutAndText) {
  kxwbulk::Host host;
  qb70utils_LogStepStatus(&host.driver->object, MSG_START_DEVICE_FAILED, 7, STATUS_INVALID_DEVICE_STATE);
  auto entries = host.system.eventLog.Entries();
  ASSERT_EQ(entries.size(), 1u);
  // The top two bits are 3 (0xC0070002 >> 30), one of the two severities the message-table test
  // allows.
  EXPECT_EQ(entries[0].messageId, 0xC0070002u);
  // %1 becomes the device name and %2 becomes the step code and status, with the status in
  // lower-case hex.
  EXPECT_EQ(entries[0].text, "StartDevice failure for device kxwbulk, Results:Code:7 status:c0000184.");
  EXPECT_EQ(entries[0].dumpData, std::vector<uint32_t>{0xDBDBDBDB});
  const std::u16string text = u"Code:7 status:c0000184";
  // 52 fixed bytes plus the text and its NUL in UTF-16 units: 22 characters give 52 + 23 * 2 = 98.
  EXPECT_EQ(entries[0].packetSize, 52 + (text.size() + 1) * 2);
}

TEST(EventLog, LongTextIsCutToNinetyThreeCharactersInACopy) {
  kxwbulk::Host host;
  std::u16string text;
  // 120 units cycling through a to z, longer than the cap allows.
  for (int i = 0; i < 120; ++i) text += static_cast<char16_t>(u'a' + i % 26);
  const std::u16string original = text;
  qb70utils_LogEvent(&host.driver->object, MSG_DEVICE_NOTE, text.c_str());
  EXPECT_EQ(text, original);  // the caller's text is untouched
  auto entries = host.system.eventLog.Entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].strings.size(), 1u);
  // The cap is 240 bytes, so 52 + (93 + 1) * 2 = 240 leaves room for 93 units. The cut is made in
  // a copy, which leaves the caller's string intact.
  EXPECT_EQ(entries[0].strings[0], original.substr(0, 93));
  EXPECT_EQ(entries[0].packetSize, 240u);
}

TEST(EventLog, TextThatFitsExactlyIsKeptWhole) {
  kxwbulk::Host host;
  const std::u16string text(94, u'x');  // 52 + 95 * 2 = 242: cut
  const std::u16string fits(93, u'y');  // 52 + 94 * 2 = 240: whole
  qb70utils_LogEvent(&host.driver->object, MSG_DEVICE_NOTE, text.c_str());
  qb70utils_LogEvent(&host.driver->object, MSG_DEVICE_NOTE, fits.c_str());
  auto entries = host.system.eventLog.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].strings[0].size(), 93u);
  EXPECT_EQ(entries[1].strings[0], fits);
}

TEST(EventLog, NothingIsWrittenWithoutAnObjectOrAnEntry) {
  kxwbulk::Host host;
  // A null object is dropped without writing an entry.
  qb70utils_LogEvent(nullptr, MSG_DEVICE_NOTE, u"lost");
  // The next entry allocation fails, so the second call is dropped silently, and only the third
  // call with null text produces an entry.
  host.system.FailErrorLogAllocations(1);
  qb70utils_LogEvent(&host.driver->object, MSG_DEVICE_NOTE, u"also lost");
  qb70utils_LogEvent(&host.driver->object, MSG_DEVICE_NOTE, nullptr);
  auto entries = host.system.eventLog.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].strings.empty());
  EXPECT_EQ(entries[0].packetSize, 52u);
  // With no string supplied, the %2 insertion stays unfilled, and the packet holds only the 52
  // fixed bytes.
  EXPECT_EQ(entries[0].text, "dev kxwbulk %2.");
}

TEST(EventLog, MessageTableHasEveryIdOnceWithItsLineEnd) {
  std::vector<ULONG> ids;
  // The table ends at the first entry with null Text.
  for (const QB70_MESSAGE* m = QB70_MESSAGE_TABLE; m->Text != nullptr; ++m) {
    std::u16string text(m->Text);
    EXPECT_EQ(text.substr(text.size() - 2), u"\r\n");
    // The two top bits of an id hold the severity, and only 1 and 3 are accepted.
    const ULONG severity = m->Id >> 30;
    EXPECT_TRUE(severity == 1 || severity == 3);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), m->Id), 0);
    ids.push_back(m->Id);
  }
  // Exactly 14 distinct ids. Adding or removing a message means updating this count.
  EXPECT_EQ(ids.size(), 14u);
}

}  // namespace
