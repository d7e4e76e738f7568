// Helpers of the Windows tests of the installer interface: peer processes and
// the registry value under test (the program's exports, loaded the way an
// installer loads them, and UTC times relative to now come from the shared
// Windows test support).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "installer/kx_sdk_installer.h"
#include "testing/sdk_test_support.h"

using kxtest::BesideProgram;
using kxtest::InstallerExports;
using kxtest::kFailureTimeoutMs;
using kxtest::LoadInstallerExports;
using kxtest::UtcNowPlusSeconds;

// The raw installSDKCode value in the 32-bit view.
bool WriteRawInstallCode(const void* data, DWORD size, DWORD type = REG_BINARY);
std::vector<std::uint8_t> ReadRawInstallCode(REGSAM view);
void DeleteInstallKey();

// A second process: this test program started with "--peer ..." arguments.
struct PeerProcess {
  HANDLE Process = nullptr;
  DWORD ProcessId = 0;
  std::wstring Tag;  // names the peer's events and shared memory
  // Auto-reset events shared with the peer, created before it starts so that
  // neither side can miss the other's signal.
  HANDLE Ready = nullptr;
  HANDLE Quit = nullptr;
  HANDLE Changed = nullptr;
};

PeerProcess StartPeer(const std::wstring& arguments);
// A peer that calls kx_sdk_installer_begin(mode, duration, &start) and ends
// with its result.
PeerProcess StartBeginPeer(std::uint32_t mode, std::uint32_t duration, const kx_sdk_installer_time& start);
// Waits for one of the peer's events; false when the peer ended first or on
// time-out.
bool WaitPeerEvent(const PeerProcess& peer, HANDLE event, DWORD timeoutMs = kFailureTimeoutMs);
// Tells the peer to quit, waits for it to end and returns its exit code, or
// ~0u when it does not end in time.
DWORD FinishPeer(PeerProcess& peer);
std::wstring PeerObjectName(const std::wstring& tag, const wchar_t* suffix);

// What a watching peer reports through its shared memory.
struct WatchReport {
  volatile LONG Sequence;
  std::uint32_t Code;
  std::uint32_t Mode;
  std::uint32_t Duration;
  kx_sdk_installer_time Start;
  std::uint32_t Seconds;
  std::uint64_t UserValue;
};

// Runs the peer side when the program was started with "--peer"; returns
// false otherwise.
bool RunPeerIfAsked(int argc, wchar_t** argv, int& exitCode);
