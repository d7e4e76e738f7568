// A small JSON writer for kxctl's machine-readable output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kxctl {

class Json {
 public:
  Json& BeginObject() { return Open('{'); }
  Json& EndObject() { return Close('}'); }
  Json& BeginArray() { return Open('['); }
  Json& EndArray() { return Close(']'); }
  Json& Key(const std::string& key);
  Json& String(const std::string& value);
  Json& Unsigned(uint64_t value);
  std::string Text() const { return text_; }

 private:
  void Separate();
  Json& Open(char bracket);
  Json& Close(char bracket);
  std::string text_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
};

std::string Hex4(uint16_t value);

}  // namespace kxctl
