/*
 * Connects the usage record to the current user's registry. Preparation reads the local date and
 * time, derives the run seed and the client name, and loads or rebuilds the record from the stored
 * value. Each event routine then updates the record in memory with a fresh stamp and saves the
 * whole sealed record.
 */
#include "bridge/usage_record_store.h"

#include <windows.h>

#include "common/program_constants.h"

namespace {

UsageLocalTime LocalNow() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

std::uint32_t StampNow() {
  return UsageStamp(LocalNow());
}

// The stored bytes when the value holds exactly one record. A missing key or
// value, a read error and a value of another size all give a fresh record
// that is not marked damaged, so they need no telling apart.
std::optional<UsageRecordBytes> ReadStoredRecord() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kx::kUsageRecordKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  UsageRecordBytes bytes;
  // size starts at the buffer size: a longer value fails the read, and a shorter one is rejected
  // by the size check.
  DWORD size = static_cast<DWORD>(bytes.size());
  const LSTATUS read = RegQueryValueExW(key, kx::kUsageRecordValueName, nullptr, nullptr, bytes.data(), &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || size != bytes.size()) return {};
  return bytes;
}

void Save(BridgeUsage& usage) {
  // Sealing writes the run seed and the check word into usage.Record itself, so the record in
  // memory matches what is stored.
  const UsageRecordBytes stored = SealUsageRecord(usage.Record, usage.RunSeed);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kx::kUsageRecordKeyPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    // When the key can be neither opened nor created, this save is dropped; the change stays in
    // memory and goes out with the next save.
    return;
  }
  RegSetValueExW(key, kx::kUsageRecordValueName, 0, REG_BINARY, stored.data(), static_cast<DWORD>(stored.size()));
  RegCloseKey(key);
}

}  // namespace

void BridgeUsagePrepare(BridgeUsage& usage, const wchar_t* executablePath) {
  const UsageLocalTime now = LocalNow();
  // The seed comes from the date alone, so every run on the same day shares it.
  usage.RunSeed = UsageRunSeed(now.Year, now.Month, now.Day);
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  // A null path gives an all-zero client name.
  usage.Client = MakeClientName(executablePath != nullptr ? reinterpret_cast<const char16_t*>(executablePath) : u"");
  const std::optional<UsageRecordBytes> stored = ReadStoredRecord();
  std::optional<std::span<const std::uint8_t>> bytes;
  if (stored) bytes = std::span<const std::uint8_t>(*stored);
  // The stamp uses the same local time the seed was taken from.
  usage.Record = LoadUsageRecord(bytes, UsageStamp(now), usage.Client);
}

void BridgeUsageLibraryLoaded(BridgeUsage& usage, bool fromRegisteredPath) {
  NoteSuccessfulLoad(usage.Record, fromRegisteredPath, StampNow());
  Save(usage);
}

void BridgeUsageLibraryLoadFailed(BridgeUsage& usage) {
  NoteFailedLoad(usage.Record, usage.Client, StampNow());
  Save(usage);
}

void BridgeUsageStartDeferred(BridgeUsage& usage) {
  NoteDeferredStart(usage.Record);
  Save(usage);
}

void BridgeUsageSwapScheduled(BridgeUsage& usage, std::uint32_t modeValue) {
  NoteSwap(usage.Record, modeValue);
  Save(usage);
}
