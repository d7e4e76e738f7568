/*
 * Builds JSON text as calls arrive. first_ holds one flag per open container, and Separate writes
 * a comma before every element except the first. The value right after a Key, marked by afterKey_,
 * gets no comma. Begin and End calls must pair, since Close pops the flag stack.
 */
#include "json.h"

#include <cstdio>

namespace kxctl {

void Json::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) text_ += ',';
    first_.back() = false;
  }
}

Json& Json::Open(char bracket) {
  Separate();
  text_ += bracket;
  first_.push_back(true);
  return *this;
}

Json& Json::Close(char bracket) {
  text_ += bracket;
  first_.pop_back();
  return *this;
}

Json& Json::Key(const std::string& key) {
  String(key);
  text_ += ':';
  afterKey_ = true;
  return *this;
}

Json& Json::String(const std::string& value) {
  Separate();
  text_ += '"';
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      text_ += '\\';
      text_ += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      text_ += escaped;
    } else {
      text_ += static_cast<char>(c);
    }
  }
  text_ += '"';
  return *this;
}

Json& Json::Unsigned(uint64_t value) {
  Separate();
  text_ += std::to_string(value);
  return *this;
}

std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

}  // namespace kxctl
