/*
 * Holds the single simulated system and its subsystems, reached through a global pointer that the
 * constructor sets and the destructor clears. nodes_ owns the device nodes through unique_ptr, so
 * references handed out stay valid until DestroyDeviceNode. Interface state changes are appended
 * to a history that callers read back. The destructor shuts down plug-and-play, the work queue and
 * the scheduler in that order, then aborts on any leak LeakReport finds. mutex_ guards the node
 * list, the interfaces, the timer resolution state and the error-log bookkeeping.
 */
#include "kxsim/system.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kxsim {

namespace {
System* gCurrent = nullptr;

// Formats braced lower-case hexadecimal in 8-4-4-4-12 groups: 38 characters plus the terminator
// fit the 40-byte buffer.
std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}
}  // namespace

// For deviceId A\B and instanceId 1 this gives the Enum path ending in \A\B\1\Device Parameters.
std::string DeviceNode::HardwareKeyPath() const {
  return "\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Enum\\" + deviceId + "\\" + instanceId + "\\Device Parameters";
}

System::System() : mainThread_(scheduler, "test") {
  if (gCurrent != nullptr) {
    std::fprintf(stderr, "kxsim: only one simulated system may exist at a time\n");
    std::abort();
  }
  gCurrent = this;
}

// Plug-and-play and the work queue stop before the scheduler, because the scheduler's Shutdown
// aborts if any managed thread other than the caller remains.
System::~System() {
  pnp.Shutdown();
  workQueue.Shutdown();
  scheduler.Shutdown();
  const std::string leaks = LeakReport();
  if (!leaks.empty()) {
    std::fprintf(stderr, "kxsim: resources leaked when the system shut down:\n%s", leaks.c_str());
    std::abort();
  }
  gCurrent = nullptr;
}

System& System::Current() {
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "kxsim: a platform routine was called with no simulated system\n");
    std::abort();
  }
  return *gCurrent;
}

bool System::Exists() { return gCurrent != nullptr; }

// PDO names number upward from nextPdoNumber_. NameForLog points into pdoName, so it lives exactly
// as long as the node. The hardware key is created through the registry, which has its own lock.
DeviceNode& System::CreateDeviceNode(std::string deviceId, std::string instanceId, std::vector<uint8_t> hardwareIds) {
  std::lock_guard lock(mutex_);
  auto node = std::make_unique<DeviceNode>();
  node->deviceId = std::move(deviceId);
  node->instanceId = std::move(instanceId);
  node->hardwareIds = std::move(hardwareIds);
  node->pdoName = "\\Device\\USBPDO-" + std::to_string(nextPdoNumber_++);
  node->pdo.Sim = node.get();
  node->pdo.NameForLog = node->pdoName.c_str();
  nodes_.push_back(std::move(node));
  DeviceNode& created = *nodes_.back();
  registry.CreateKey(created.HardwareKeyPath());
  return created;
}

// RemoveInterfacesOf takes mutex_ itself, so it runs before the lock is taken here. The node is
// then destroyed, and references to it become invalid.
void System::DestroyDeviceNode(DeviceNode& node) {
  RemoveInterfacesOf(&node);
  std::lock_guard lock(mutex_);
  std::erase_if(nodes_, [&node](const std::unique_ptr<DeviceNode>& n) { return n.get() == &node; });
}

std::vector<DeviceNode*> System::DeviceNodes() {
  std::lock_guard lock(mutex_);
  std::vector<DeviceNode*> list;
  for (auto& n : nodes_) list.push_back(n.get());
  return list;
}

NTSTATUS System::RegisterInterface(DeviceNode* device, const GUID& classGuid, std::u16string referenceString,
                                   std::u16string* symbolicLink) {
  std::string link = "\\??\\" + device->deviceId + "#" + device->instanceId + "#" + GuidText(classGuid);
  std::replace(link.begin() + 4, link.end(), '\\', '#');
  std::u16string wide = Utf16(link);
  if (!referenceString.empty()) wide += u"\\" + referenceString;
  std::lock_guard lock(mutex_);
  auto same = std::find_if(interfaces_.begin(), interfaces_.end(),
                           [&wide](const DeviceInterfaceRecord& r) { return r.symbolicLink == wide; });
  if (same == interfaces_.end())
    interfaces_.push_back(DeviceInterfaceRecord{classGuid, std::move(referenceString), wide, false, device});
  if (symbolicLink != nullptr) *symbolicLink = wide;
  return STATUS_SUCCESS;
}

NTSTATUS System::SetInterfaceState(std::u16string_view symbolicLink, bool enable) {
  std::lock_guard lock(mutex_);
  for (auto& r : interfaces_) {
    if (r.symbolicLink != symbolicLink) continue;
    // A request that changes nothing is refused: enabling twice gives STATUS_OBJECT_NAME_EXISTS,
    // and disabling a disabled link gives STATUS_OBJECT_NAME_NOT_FOUND. Only real changes enter
    // the history.
    if (r.enabled == enable) return enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
    r.enabled = enable;
    interfaceChanges_.push_back({r.symbolicLink, enable});
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Returns a copy of the whole history.
std::vector<InterfaceChange> System::InterfaceChanges() {
  std::lock_guard lock(mutex_);
  return interfaceChanges_;
}

// Records a disable for each enabled interface of the device but keeps the records;
// RemoveInterfacesOf drops records without adding to the history.
void System::DisableInterfacesOf(DeviceNode* device) {
  std::lock_guard lock(mutex_);
  for (auto& r : interfaces_) {
    if (r.device != device || !r.enabled) continue;
    r.enabled = false;
    interfaceChanges_.push_back({r.symbolicLink, false});
  }
}

std::vector<DeviceInterfaceRecord> System::Interfaces() {
  std::lock_guard lock(mutex_);
  return interfaces_;
}

void System::RemoveInterfacesOf(DeviceNode* device) {
  std::lock_guard lock(mutex_);
  std::erase_if(interfaces_, [device](const DeviceInterfaceRecord& r) { return r.device == device; });
}

// A set request raises the flag and returns desired, but never less than 5000: desired 1000 gives
// 5000 and desired 10000 gives 10000. raised is a flag, not a count, so one release clears it
// however many sets came before.
ULONG System::SetTimerResolution(ULONG desired, bool set) {
  std::lock_guard lock(mutex_);
  if (set) {
    ++timerResolution_.setRequests;
    timerResolution_.raised = true;
    return desired < 5000 ? 5000 : desired;  // the finest the simulated clock offers: 0.5 ms
  }
  ++timerResolution_.releaseRequests;
  timerResolution_.raised = false;
  return 156250;
}

System::TimerResolution System::TimerResolutionState() {
  std::lock_guard lock(mutex_);
  return timerResolution_;
}

void System::ErrorLogEntryAllocated(void* entry) {
  std::lock_guard lock(mutex_);
  openErrorLogEntries_.push_back(entry);
}

// Returns false for an entry that is not tracked.
bool System::ErrorLogEntryReleased(void* entry) {
  std::lock_guard lock(mutex_);
  return std::erase(openErrorLogEntries_, entry) > 0;
}

// The next count allocations fail, and each TakeErrorLogFailure uses up one of them.
void System::FailErrorLogAllocations(int count) {
  std::lock_guard lock(mutex_);
  errorLogFailures_ = count;
}

bool System::TakeErrorLogFailure() {
  std::lock_guard lock(mutex_);
  if (errorLogFailures_ <= 0) return false;
  --errorLogFailures_;
  return true;
}

// Each subsystem adds a line only when something is outstanding, so an empty string means nothing
// leaked.
std::string System::LeakReport() {
  std::string report = pool.DescribeOutstanding();
  if (const size_t handles = files.OpenHandleCount(); handles != 0)
    report += std::to_string(handles) + " file handle(s) left open\n";
  if (const int saves = processor.OutstandingStateSaves(); saves != 0)
    report += std::to_string(saves) + " extended processor state save(s) never restored\n";
  if (const size_t handles = registry.OpenHandleCount(); handles != 0)
    report += std::to_string(handles) + " registry handle(s) left open\n";
  {
    std::lock_guard lock(mutex_);
    if (!openErrorLogEntries_.empty())
      report += std::to_string(openErrorLogEntries_.size()) + " error-log entr(y/ies) neither written nor freed\n";
  }
  if (const long references = OutstandingObjectReferences(); references != 0)
    report += std::to_string(references) + " object reference(s) never dropped\n";
  if (const long references = callbacks.OutstandingReferences(); references != 0)
    report += std::to_string(references) + " callback object reference(s) never dropped\n";
  if (const size_t registrations = callbacks.OutstandingRegistrations(); registrations != 0)
    report += std::to_string(registrations) + " callback registration(s) never removed\n";
  if (const long objects = frameworkObjects.load(); objects != 0)
    report += std::to_string(objects) + " framework object(s) never deleted\n";
  return report;
}

}  // namespace kxsim
