// The I/O manager on behalf of programs: handles, request packets and their
// buffers, completion into the program's buffers, cancellation, and the
// close that waits for the last request of a handle.
#include "kxsim/user_mode.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "../kernel/kernel_internal.h"
#include "../kernel/platform_assert.h"
#include "kxsim/pnp_manager.h"
#include "kxsim/system.h"

namespace kxsim {

namespace user {

// An open handle's file object and what runs on it.
struct OpenFile {
  DeviceNode* node = nullptr;
  PDEVICE_OBJECT top = nullptr;  // the device the handle's packets go to
  FILE_OBJECT file{};
  // One for the handle, one per request not yet completed: the file object
  // is closed when the last goes.
  std::atomic<long> references{1};
  std::mutex mutex;  // guards `running` and each request's place in it
  std::list<std::shared_ptr<PendingIo>> running;
};

// One request: its packet and buffers while it runs, then its outcome.
struct PendingIo {
  std::atomic<bool> done{false};
  std::atomic<bool> waited{false};  // someone waits or will: completion must wake
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;

  std::shared_ptr<OpenFile> file;
  PIRP irp = nullptr;
  // The packet is freed by whoever lets go of it last: its completion, or a
  // cancellation that was reaching for it at the time.
  std::atomic<int> packetHolds{1};
  bool completed = false;  // guarded by file->mutex
  std::list<std::shared_ptr<PendingIo>>::iterator place;  // in file->running while it runs
  ULONG method = METHOD_BUFFERED;
  void* output = nullptr;
  ULONG outputLength = 0;
  std::unique_ptr<uint8_t[]> systemBuffer;
  MDL mdl{};
  std::shared_ptr<void> keepAlive;  // buffers a convenience call owns
};

struct IoAccess {
  static std::shared_ptr<PendingIo>& Pending(Overlapped& o) { return o.pending_; }
  static const std::shared_ptr<PendingIo>& Pending(const Overlapped& o) { return o.pending_; }
};

}  // namespace user

struct IoManager::Tables {
  std::mutex mutex;
  std::unordered_map<HANDLE, std::shared_ptr<user::OpenFile>> handles;
  uintptr_t nextHandle = 1;
  std::atomic<long> running{0};
};

IoManager::IoManager() : tables_(std::make_unique<Tables>()) {}
IoManager::~IoManager() = default;

size_t IoManager::OpenHandles() {
  std::lock_guard lock(tables_->mutex);
  return tables_->handles.size();
}

size_t IoManager::RunningRequests() { return static_cast<size_t>(tables_->running.load()); }

namespace user {

namespace {

System& Sys() { return System::Current(); }
IoManager::Tables& Tables() { return Sys().io.tables(); }

bool IsError(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

std::shared_ptr<OpenFile> Lookup(HANDLE handle) {
  auto& t = Tables();
  std::lock_guard lock(t.mutex);
  auto it = t.handles.find(handle);
  return it == t.handles.end() ? nullptr : it->second;
}

void Release(const std::shared_ptr<OpenFile>& f);

// The handle's file object with a reference taken for a request, in one step
// with the lookup: a close that comes after the lookup then waits for the
// request instead of closing the file object under it.
std::shared_ptr<OpenFile> Reference(HANDLE handle) {
  auto& t = Tables();
  std::lock_guard lock(t.mutex);
  auto it = t.handles.find(handle);
  if (it == t.handles.end()) return nullptr;
  ++it->second->references;
  return it->second;
}

void ReleasePacket(PendingIo& p) {
  if (p.packetHolds.fetch_sub(1) == 1) kernel::FreeSystemIrp(p.irp);
}

// Sends one of the handle's own packets (create, clean-up, close) and waits
// for its status.
NTSTATUS SendFileRequest(OpenFile& f, UCHAR major) {
  PIRP irp = kernel::AllocateSystemIrp(f.top->StackSize);
  irp->IoStatus.Status = STATUS_SUCCESS;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->FileObject = &f.file;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, kernel::SignalEventOnCompletion, &done, TRUE, TRUE, TRUE);
  IofCallDriver(f.top, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS status = irp->IoStatus.Status;
  kernel::FreeSystemIrp(irp);
  return status;
}

void CloseFile(const std::shared_ptr<OpenFile>& f) {
  SendFileRequest(*f, IRP_MJ_CLOSE);
  Sys().pnp.HandleClosed(*f->node);  // a removal waiting for this handle happens now
}

// Drops a reference on the file object; the last one closes it. A request
// can complete above passive level (from a driver's spin-locked path): the
// close then runs on a system worker thread, as the object manager defers it.
void Release(const std::shared_ptr<OpenFile>& f) {
  if (f->references.fetch_sub(1) != 1) return;
  if (KeGetCurrentIrql() == PASSIVE_LEVEL)
    CloseFile(f);
  else
    Sys().workQueue.Queue("file object close", [f] { CloseFile(f); });
}

NTSTATUS RequestCompleted(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* p = static_cast<PendingIo*>(context);
  const NTSTATUS status = irp->IoStatus.Status;
  const ULONG_PTR information = irp->IoStatus.Information;
  // A buffered request's reported bytes go back to the program unless it
  // failed; the direct methods wrote into the program's buffer already.
  if (p->method == METHOD_BUFFERED && p->output != nullptr && !IsError(status))
    std::memcpy(p->output, p->systemBuffer.get(), std::min<ULONG_PTR>(information, p->outputLength));
  p->systemBuffer.reset();
  std::shared_ptr<OpenFile> file = std::move(p->file);
  std::shared_ptr<PendingIo> self;
  {
    std::lock_guard lock(file->mutex);
    KX_PLATFORM_ASSERT(!p->completed, "a request completed twice");
    p->completed = true;
    self = std::move(*p->place);
    file->running.erase(p->place);
  }
  ReleasePacket(*p);
  std::shared_ptr<void> buffers = std::move(p->keepAlive);
  p->information = information;
  p->status = status;
  p->done.store(true, std::memory_order_seq_cst);
  // Only a program that waits (or is about to) needs the scheduler's wake,
  // so an unwatched completion takes no global lock.
  if (p->waited.load(std::memory_order_seq_cst)) {
    Scheduler& scheduler = Sys().scheduler;
    auto lock = scheduler.Locked();
    scheduler.WakeWaitersLocked(p);
  }
  --Tables().running;
  Release(file);
  return STATUS_MORE_PROCESSING_REQUIRED;  // the packet is the I/O manager's again
}

bool WaitDone(const std::shared_ptr<PendingIo>& p, std::optional<Ticks> timeout) {
  if (p->done.load(std::memory_order_acquire)) return true;
  p->waited.store(true, std::memory_order_seq_cst);
  Scheduler& scheduler = Sys().scheduler;
  std::optional<Ticks> deadline;
  if (timeout) deadline = scheduler.Now() + *timeout;
  PendingIo* raw = p.get();
  return scheduler.Wait([raw] { return raw->done.load(std::memory_order_seq_cst); }, deadline, "request completion",
                        raw);
}

// Builds the request's packet with the buffers of its transfer method.
void PrepareBuffers(PendingIo& p, PIRP irp, ULONG code, const void* input, ULONG inputLength, void* output,
                    ULONG outputLength) {
  p.method = code & 3;
  p.output = output;
  p.outputLength = outputLength;
  irp->UserBuffer = output;
  switch (p.method) {
    case METHOD_BUFFERED: {
      const ULONG size = std::max(inputLength, outputLength);
      if (size == 0) break;
      p.systemBuffer.reset(new uint8_t[size]);
      std::memset(p.systemBuffer.get(), Sys().io.SystemBufferFill(), size);
      if (inputLength > 0) std::memcpy(p.systemBuffer.get(), input, inputLength);
      irp->AssociatedIrp.SystemBuffer = p.systemBuffer.get();
      break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      if (inputLength > 0) {
        p.systemBuffer.reset(new uint8_t[inputLength]);
        std::memcpy(p.systemBuffer.get(), input, inputLength);
        irp->AssociatedIrp.SystemBuffer = p.systemBuffer.get();
      }
      if (outputLength > 0) {
        p.mdl.MappedSystemVa = output;
        p.mdl.ByteCount = outputLength;
        irp->MdlAddress = &p.mdl;
      }
      break;
    default:  // METHOD_NEITHER: the addresses as they are
      break;
  }
}

NTSTATUS Submit(HANDLE handle, ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                ULONG* bytesReturned, Overlapped* overlapped, std::shared_ptr<void> keepAlive) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL, "a program's request made above passive level");
  if (bytesReturned != nullptr) *bytesReturned = 0;
  std::shared_ptr<OpenFile> f = Reference(handle);
  if (f == nullptr) return STATUS_INVALID_HANDLE;
  if ((input == nullptr && inputLength != 0) || (output == nullptr && outputLength != 0)) {
    Release(f);
    return STATUS_INVALID_USER_BUFFER;
  }
  if (overlapped != nullptr) {
    auto& previous = IoAccess::Pending(*overlapped);
    KX_PLATFORM_ASSERT(previous == nullptr || previous->done.load(), "an overlapped record reused while its request runs");
  }
  auto p = std::make_shared<PendingIo>();
  p->keepAlive = std::move(keepAlive);
  PIRP irp = kernel::AllocateSystemIrp(f->top->StackSize);
  p->irp = irp;
  PrepareBuffers(*p, irp, code, input, inputLength, output, outputLength);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
  next->FileObject = &f->file;
  IoSetCompletionRoutine(irp, RequestCompleted, p.get(), TRUE, TRUE, TRUE);
  p->file = f;  // the request's reference, taken with the lookup
  {
    std::lock_guard lock(f->mutex);
    p->place = f->running.insert(f->running.end(), p);
  }
  ++Tables().running;
  if (overlapped != nullptr) IoAccess::Pending(*overlapped) = p;
  const NTSTATUS sent = IofCallDriver(f->top, irp);
  if (overlapped != nullptr && sent == STATUS_PENDING) return STATUS_PENDING;
  WaitDone(p, std::nullopt);
  if (bytesReturned != nullptr) *bytesReturned = static_cast<ULONG>(p->information);
  return p->status;
}

}  // namespace

bool Overlapped::Done() const { return pending_ != nullptr && pending_->done.load(std::memory_order_acquire); }

NTSTATUS Overlapped::Status() const { return Done() ? pending_->status : STATUS_PENDING; }

ULONG_PTR Overlapped::Information() const { return Done() ? pending_->information : 0; }

std::vector<std::u16string> DeviceInterfaces(const GUID& interfaceClass) {
  std::vector<std::u16string> links;
  for (const DeviceInterfaceRecord& r : Sys().Interfaces())
    if (r.enabled && r.classGuid == interfaceClass) links.push_back(r.symbolicLink);
  return links;
}

NTSTATUS OpenDevice(std::u16string_view symbolicLink, HANDLE* handle) {
  *handle = nullptr;
  DeviceNode* node = nullptr;
  for (const DeviceInterfaceRecord& r : Sys().Interfaces())
    if (r.enabled && r.symbolicLink == symbolicLink) node = r.device;
  if (node == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Counted first, so a removal that starts meanwhile waits for this handle.
  PnpManager& pnp = Sys().pnp;
  pnp.HandleOpened(*node);
  const DeviceNode::State state = node->state;
  if ((state != DeviceNode::State::Started && state != DeviceNode::State::Stopped) || node->removalWaits) {
    const bool leaving = state == DeviceNode::State::SurpriseRemoved || node->removalWaits || !node->present;
    pnp.HandleClosed(*node);
    return leaving ? STATUS_DELETE_PENDING : STATUS_NO_SUCH_DEVICE;
  }
  auto f = std::make_shared<OpenFile>();
  f->node = node;
  f->top = TopOfStack(&node->pdo);
  f->file.Type = IO_TYPE_FILE;
  f->file.Size = sizeof(FILE_OBJECT);
  f->file.DeviceObject = f->top;
  const NTSTATUS status = SendFileRequest(*f, IRP_MJ_CREATE);
  if (!NT_SUCCESS(status)) {
    pnp.HandleClosed(*node);
    return status;
  }
  auto& t = Tables();
  std::lock_guard lock(t.mutex);
  *handle = reinterpret_cast<HANDLE>(t.nextHandle++ * 4);  // handle values are multiples of 4
  t.handles.emplace(*handle, std::move(f));
  return STATUS_SUCCESS;
}

NTSTATUS DeviceIoControl(HANDLE handle, ULONG ioControlCode, const void* input, ULONG inputLength, void* output,
                         ULONG outputLength, ULONG* bytesReturned, Overlapped* overlapped) {
  return Submit(handle, ioControlCode, input, inputLength, output, outputLength, bytesReturned, overlapped, nullptr);
}

NTSTATUS GetOverlappedResult(Overlapped& overlapped, ULONG* bytesReturned, bool wait) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  const std::shared_ptr<PendingIo> p = IoAccess::Pending(overlapped);
  KX_PLATFORM_ASSERT(p != nullptr, "GetOverlappedResult for a record no request used");
  if (!p->done.load(std::memory_order_acquire) && !wait) return STATUS_PENDING;
  WaitDone(p, std::nullopt);
  if (bytesReturned != nullptr) *bytesReturned = static_cast<ULONG>(p->information);
  return p->status;
}

std::optional<size_t> WaitForAny(std::span<Overlapped* const> requests, std::optional<Ticks> timeout) {
  std::vector<std::shared_ptr<PendingIo>> pending;
  for (Overlapped* o : requests) {
    pending.push_back(IoAccess::Pending(*o));
    KX_PLATFORM_ASSERT(pending.back() != nullptr, "WaitForAny for a record no request used");
    pending.back()->waited.store(true, std::memory_order_seq_cst);
  }
  std::optional<size_t> first;
  auto anyDone = [&pending, &first] {
    for (size_t i = 0; i < pending.size(); ++i)
      if (pending[i]->done.load(std::memory_order_seq_cst)) {
        first = i;
        return true;
      }
    return false;
  };
  Scheduler& scheduler = Sys().scheduler;
  std::optional<Ticks> deadline;
  if (timeout) deadline = scheduler.Now() + *timeout;
  // Wakes of any request test this wait (it belongs to no single one).
  if (!scheduler.Wait(anyDone, deadline, "one of several requests")) return std::nullopt;
  return first;
}

bool CancelIoEx(HANDLE handle, Overlapped* overlapped) {
  std::shared_ptr<OpenFile> f = Lookup(handle);
  if (f == nullptr) return false;
  std::vector<std::shared_ptr<PendingIo>> targets;
  {
    std::lock_guard lock(f->mutex);
    for (const auto& p : f->running) {
      if (overlapped != nullptr && IoAccess::Pending(*overlapped) != p) continue;
      if (p->completed) continue;
      ++p->packetHolds;  // the packet stays until the cancel below has let go of it
      targets.push_back(p);
    }
  }
  for (const auto& p : targets) {
    IoCancelIrp(p->irp);
    ReleasePacket(*p);
  }
  return !targets.empty();
}

NTSTATUS CloseHandle(HANDLE handle) {
  std::shared_ptr<OpenFile> f;
  {
    auto& t = Tables();
    std::lock_guard lock(t.mutex);
    auto it = t.handles.find(handle);
    if (it == t.handles.end()) return STATUS_INVALID_HANDLE;
    f = std::move(it->second);
    t.handles.erase(it);
  }
  SendFileRequest(*f, IRP_MJ_CLEANUP);
  Release(f);
  return STATUS_SUCCESS;
}

void EndProcess() {
  std::vector<HANDLE> open;
  {
    auto& t = Tables();
    std::lock_guard lock(t.mutex);
    for (const auto& [handle, file] : t.handles) open.push_back(handle);
  }
  std::sort(open.begin(), open.end());
  for (HANDLE h : open) CancelIoEx(h, nullptr);
  for (HANDLE h : open) CloseHandle(h);
}

size_t OpenHandleCount() { return Sys().io.OpenHandles(); }

// ---- conveniences

IoResult Control(HANDLE handle, ULONG ioControlCode, std::span<const uint8_t> input, size_t outputLength,
                 std::span<const uint8_t> initialOutput) {
  std::vector<uint8_t> output(outputLength, 0);
  std::copy_n(initialOutput.begin(), std::min(initialOutput.size(), outputLength), output.begin());
  ULONG bytes = 0;
  IoResult result;
  result.status = DeviceIoControl(handle, ioControlCode, input.empty() ? nullptr : input.data(),
                                  static_cast<ULONG>(input.size()), output.empty() ? nullptr : output.data(),
                                  static_cast<ULONG>(outputLength), &bytes, nullptr);
  result.information = bytes;
  output.resize(std::min<size_t>(bytes, outputLength));
  result.output = std::move(output);
  return result;
}

struct AsyncControl::State {
  HANDLE handle = nullptr;
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  Overlapped overlapped;
};

AsyncControl::AsyncControl(HANDLE handle, ULONG ioControlCode, std::span<const uint8_t> input, size_t outputLength,
                           std::span<const uint8_t> initialOutput)
    : state_(std::make_shared<State>()) {
  state_->handle = handle;
  state_->input.assign(input.begin(), input.end());
  state_->output.assign(outputLength, 0);
  std::copy_n(initialOutput.begin(), std::min(initialOutput.size(), outputLength), state_->output.begin());
  submitted_ = Submit(handle, ioControlCode, state_->input.empty() ? nullptr : state_->input.data(),
                      static_cast<ULONG>(state_->input.size()),
                      state_->output.empty() ? nullptr : state_->output.data(), static_cast<ULONG>(outputLength),
                      nullptr, &state_->overlapped, state_);
}

bool AsyncControl::Done() const {
  return submitted_ != STATUS_PENDING ? true : state_->overlapped.Done();
}

bool AsyncControl::Wait(std::optional<Ticks> timeout) const {
  if (submitted_ != STATUS_PENDING && !IoAccess::Pending(state_->overlapped)) return true;
  return WaitDone(IoAccess::Pending(state_->overlapped), timeout);
}

NTSTATUS AsyncControl::Status() const {
  if (!IoAccess::Pending(state_->overlapped)) return submitted_;  // it never reached the driver
  return state_->overlapped.Status();
}

IoResult AsyncControl::Result() const {
  IoResult result;
  if (!IoAccess::Pending(state_->overlapped)) {
    result.status = submitted_;
    return result;
  }
  Wait();
  result.status = state_->overlapped.Status();
  result.information = state_->overlapped.Information();
  result.output.assign(state_->output.begin(),
                       state_->output.begin() + std::min<size_t>(result.information, state_->output.size()));
  return result;
}

bool AsyncControl::Cancel() const { return CancelIoEx(state_->handle, &state_->overlapped); }

Overlapped& AsyncControl::Record() const { return state_->overlapped; }

}  // namespace user
}  // namespace kxsim
