/*
 * Simulates a hierarchical registry as a tree of Key nodes, each owned by its parent through
 * unique_ptr and rooted at root_. Key and value names match case-insensitively for ASCII because
 * the maps are keyed by lower-cased names, while each key and value keeps the spelling it was
 * given. Path-based calls take narrow strings, widen them with Utf16 and create keys on demand.
 * Handle calls map opaque HANDLE values to Key pointers in handles_ and return NTSTATUS codes.
 * Every public method takes mutex_, and failOpens_ makes OpenSubKey fail for any path containing a
 * stored fragment.
 */
#include "kxsim/registry.h"

#include <cstring>

#include "platform/kernel.h"

namespace kxsim {

// Each byte becomes one code unit unchanged, so "Ab" becomes u"Ab" and a byte 0xE9 becomes the
// unit 0xE9.
std::u16string Utf16(std::string_view text) {
  std::u16string out;
  for (unsigned char c : text) out += static_cast<char16_t>(c);
  return out;
}

// Encodes each code unit on its own into one, two or three bytes; the unit 0xE9 is below 0x800, so
// it yields 0xC3 then 0xA9.
std::string Utf8(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Only A to Z change, so the result has the input's length and serves as the case-folded map key.
std::u16string LowerAscii(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

// children and values are keyed by LowerAscii of the name, while name keeps the spelling given at
// creation; parent is null only for the root.
struct Registry::Key {
  std::u16string name;
  Key* parent = nullptr;
  std::map<std::u16string, std::unique_ptr<Key>> children;                   // by lower-case name
  std::map<std::u16string, std::pair<std::u16string, RegistryValue>> values;  // by lower-case name
};

namespace {
std::vector<std::u16string_view> SplitPath(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}
}  // namespace

Registry::Registry() : root_(std::make_unique<Key>()) {}
Registry::~Registry() = default;

// Walks one segment at a time. A missing segment returns null unless create is set; in that case
// the new child keeps the segment's own case and is filed under its lower-cased form.
Registry::Key* Registry::FindFrom(Key* root, std::u16string_view relative, bool create) {
  Key* key = root;
  for (std::u16string_view part : SplitPath(relative)) {
    const std::u16string lower = LowerAscii(part);
    auto it = key->children.find(lower);
    if (it == key->children.end()) {
      if (!create) return nullptr;
      auto child = std::make_unique<Key>();
      child->name = std::u16string(part);
      child->parent = key;
      it = key->children.emplace(lower, std::move(child)).first;
    }
    key = it->second.get();
  }
  return key;
}

// With create false, FindFrom never inserts, so this const method leaves the tree unchanged.
Registry::Key* Registry::Find(std::u16string_view path) const {
  return const_cast<Registry*>(this)->FindFrom(root_.get(), path, false);
}

Registry::Key* Registry::FindOrCreate(std::u16string_view path) { return FindFrom(root_.get(), path, true); }

// Builds the path from the key upward and stops below the root, so key B under A gives \A\B, and
// the root itself gives a single backslash.
std::u16string Registry::PathOf(const Key* key) const {
  std::u16string path;
  for (const Key* k = key; k != nullptr && k->parent != nullptr; k = k->parent) path = u"\\" + k->name + path;
  return path.empty() ? u"\\" : path;
}

void Registry::CreateKey(std::string_view path) {
  std::lock_guard lock(mutex_);
  FindOrCreate(Utf16(path));
}

bool Registry::KeyExists(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return Find(Utf16(path)) != nullptr;
}

// The root cannot be deleted. Neither can a key while any open handle refers to it or to a key
// beneath it, because each handle's ancestor chain is checked. Erasing from the parent's map
// destroys the whole subtree.
bool Registry::DeleteKey(std::string_view path) {
  std::lock_guard lock(mutex_);
  Key* key = Find(Utf16(path));
  if (key == nullptr || key->parent == nullptr) return false;
  for (const auto& [handle, open] : handles_) {
    for (const Key* k = open; k != nullptr; k = k->parent)
      if (k == key) return false;  // still open: refuse, as the object manager keeps it alive
  }
  key->parent->children.erase(LowerAscii(key->name));
  return true;
}

// Creates the key path if needed and replaces any value whose name matches regardless of case,
// storing the new spelling.
void Registry::SetValue(std::string_view path, std::string_view name, uint32_t type, std::vector<uint8_t> data) {
  std::lock_guard lock(mutex_);
  Key* key = FindOrCreate(Utf16(path));
  const std::u16string wide = Utf16(name);
  key->values[LowerAscii(wide)] = {wide, RegistryValue{type, std::move(data)}};
}

// The four bytes are copied in host byte order.
void Registry::SetDword(std::string_view path, std::string_view name, uint32_t value) {
  std::vector<uint8_t> data(4);
  std::memcpy(data.data(), &value, 4);
  SetValue(path, name, REG_DWORD, std::move(data));
}

// Stores the UTF-16 units plus one terminating zero unit, so u"ab" becomes six bytes.
void Registry::SetString(std::string_view path, std::string_view name, std::u16string_view text) {
  std::vector<uint8_t> data((text.size() + 1) * 2, 0);
  std::memcpy(data.data(), text.data(), text.size() * 2);
  SetValue(path, name, REG_SZ, std::move(data));
}

bool Registry::DeleteValue(std::string_view path, std::string_view name) {
  std::lock_guard lock(mutex_);
  Key* key = Find(Utf16(path));
  return key != nullptr && key->values.erase(LowerAscii(Utf16(name))) > 0;
}

// Returns a copy, so later changes to the registry do not alter the caller's result.
std::optional<RegistryValue> Registry::GetValue(std::string_view path, std::string_view name) const {
  std::lock_guard lock(mutex_);
  Key* key = Find(Utf16(path));
  if (key == nullptr) return std::nullopt;
  auto it = key->values.find(LowerAscii(Utf16(name)));
  if (it == key->values.end()) return std::nullopt;
  return it->second.second;
}

// A null root starts from the registry root; any other root must be an open handle, or the call
// fails with STATUS_INVALID_HANDLE.
NTSTATUS Registry::OpenSubKey(HANDLE root, std::u16string_view relative, bool create, HANDLE* handle,
                              ULONG* disposition) {
  std::lock_guard lock(mutex_);
  Key* base = root_.get();
  if (root != nullptr) {
    auto it = handles_.find(root);
    if (it == handles_.end()) return STATUS_INVALID_HANDLE;
    base = it->second;
  }
  // Failure injection is checked first, against the lower-cased full path, so a matching fragment
  // fails even a key that exists.
  const std::u16string full = LowerAscii(PathOf(base) + u"\\" + std::u16string(relative));
  for (const auto& [fragment, status] : failOpens_)
    if (full.find(fragment) != std::u16string::npos) return status;
  Key* existing = FindFrom(base, relative, false);
  Key* key = existing != nullptr ? existing : (create ? FindFrom(base, relative, true) : nullptr);
  if (key == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  // disposition reports whether the key was found or made by this call.
  if (disposition != nullptr) *disposition = existing != nullptr ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  // Each handle takes nextHandle_, which then grows by 4; several handles may refer to the same
  // key.
  HANDLE h = reinterpret_cast<HANDLE>(nextHandle_);
  nextHandle_ += 4;
  handles_[h] = key;
  *handle = h;
  return STATUS_SUCCESS;
}

NTSTATUS Registry::OpenKey(std::u16string_view path, bool create, HANDLE* handle, ULONG* disposition) {
  return OpenSubKey(nullptr, path, create, handle, disposition);
}

// resultLength receives the full size needed, header plus data, before any buffer check, so a
// caller can ask with a short buffer and retry.
NTSTATUS Registry::QueryPartial(HANDLE handle, std::u16string_view name, void* buffer, ULONG length,
                                ULONG* resultLength) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return STATUS_INVALID_HANDLE;
  auto value = it->second->values.find(LowerAscii(name));
  if (value == it->second->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  const RegistryValue& v = value->second.second;
  const ULONG required = KEY_VALUE_PARTIAL_INFORMATION_HEADER + static_cast<ULONG>(v.data.size());
  if (resultLength != nullptr) *resultLength = required;
  // A buffer too small for the header gets nothing written.
  if (length < KEY_VALUE_PARTIAL_INFORMATION_HEADER) return STATUS_BUFFER_TOO_SMALL;
  auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  info->TitleIndex = 0;
  info->Type = v.type;
  info->DataLength = static_cast<ULONG>(v.data.size());
  // Copies as much data as fits. For a four-byte value and a length of header plus 2, two bytes
  // are copied, DataLength still says 4 and the result is STATUS_BUFFER_OVERFLOW.
  const ULONG room = length - KEY_VALUE_PARTIAL_INFORMATION_HEADER;
  const ULONG copied = room < v.data.size() ? room : static_cast<ULONG>(v.data.size());
  if (copied > 0) std::memcpy(static_cast<uint8_t*>(buffer) + KEY_VALUE_PARTIAL_INFORMATION_HEADER, v.data.data(), copied);
  return copied < v.data.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Adds or replaces the value from size raw bytes; the handle must be open.
NTSTATUS Registry::Set(HANDLE handle, std::u16string_view name, uint32_t type, const void* data, ULONG size) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return STATUS_INVALID_HANDLE;
  const auto* bytes = static_cast<const uint8_t*>(data);
  it->second->values[LowerAscii(name)] = {std::u16string(name), RegistryValue{type, {bytes, bytes + size}}};
  return STATUS_SUCCESS;
}

// Closing a handle twice fails the second time with STATUS_INVALID_HANDLE.
NTSTATUS Registry::Close(HANDLE handle) {
  std::lock_guard lock(mutex_);
  return handles_.erase(handle) > 0 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

// An unknown handle gives an empty string.
std::u16string Registry::KeyName(HANDLE handle) const {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  return it == handles_.end() ? std::u16string() : PathOf(it->second);
}

bool Registry::IsOpenHandle(HANDLE handle) const {
  std::lock_guard lock(mutex_);
  return handles_.count(handle) > 0;
}

size_t Registry::OpenHandleCount() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

// Fragments accumulate until ClearFailures. They are stored lower-cased so they can match the
// lower-cased path that OpenSubKey compares.
void Registry::FailOpensContaining(std::string_view fragment, NTSTATUS status) {
  std::lock_guard lock(mutex_);
  failOpens_.emplace_back(LowerAscii(Utf16(fragment)), status);
}

void Registry::ClearFailures() {
  std::lock_guard lock(mutex_);
  failOpens_.clear();
}

}  // namespace kxsim
