// The continuous reader: a fixed set of reads kept posted on an IN pipe while
// its target runs. Completed reads go to worker threads that call the
// driver's read-complete routine (at dispatch level, several at once when
// more than one worker runs) and post the read again. A failed read stops
// the reader: the other reads are cancelled, the failure routine runs once
// at passive level when all have come back, and when it asks for it the
// pipe is reset and the reader starts again.
#include <algorithm>
#include <deque>

#include "fx_io.h"

namespace kxsim::fx {

namespace {
int gWorkerCount = 1;
}

void SetReaderCompletionThreads(int count) { gWorkerCount = std::max(1, count); }

struct ContinuousReader {
  enum class State { Stopped, Running, Failing, Stopping };
  struct Slot {
    Memory* memory = nullptr;
    bool busy = false;  // posted, or completed and not yet handled
    UsbCompletion result{};
  };

  UsbPipe* pipe = nullptr;
  WDF_USB_CONTINUOUS_READER_CONFIG config{};
  std::vector<Slot> slots;
  // Everything below is guarded by the scheduler lock.
  State state = State::Stopped;
  std::deque<size_t> completed;
  bool exiting = false;
  int handling = 0;  // completions being handled by workers
  int posting = 0;   // reads decided on and being posted outside the lock
  std::vector<ThreadHandle> workers;
};

namespace {

Scheduler& Sched() { return System::Current().scheduler; }

bool AllIdleLocked(const ContinuousReader& reader) {
  return reader.handling == 0 && std::none_of(reader.slots.begin(), reader.slots.end(),
                                              [](const ContinuousReader::Slot& s) { return s.busy; });
}

// Posts slot `i`; called without the scheduler lock (the read may complete
// at once, which takes it).
void Post(ContinuousReader& reader, size_t i) {
  UsbPort* port = PortOf(*reader.pipe->usbDevice->device);
  auto& slot = reader.slots[i];
  auto onDone = [&reader, i](const UsbCompletion& result) {
    auto lock = Sched().Locked();
    reader.slots[i].result = result;
    reader.completed.push_back(i);
    Sched().WakeWaitersLocked(&reader);
  };
  if (port == nullptr) {
    onDone({STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, 0});
    return;
  }
  // The read may complete, be handled and be posted again by a worker before
  // PostRead returns here, so nothing of the slot is written after it; reads
  // are cancelled by endpoint.
  port->PostRead(reader.pipe->info.EndpointAddress, static_cast<uint8_t*>(slot.memory->buffer),
                 reader.config.TransferLength, onDone);
}

void PostAll(ContinuousReader& reader) {
  std::vector<size_t> toPost;
  {
    auto lock = Sched().Locked();
    for (size_t i = 0; i < reader.slots.size(); ++i) {
      if (!reader.slots[i].busy) {
        reader.slots[i].busy = true;
        toPost.push_back(i);
      }
    }
    reader.posting += static_cast<int>(toPost.size());
  }
  for (size_t i : toPost) Post(reader, i);
  auto lock = Sched().Locked();
  reader.posting -= static_cast<int>(toPost.size());
  Sched().WakeWaitersLocked(&reader);
}

// Cancels every posted read, including reads that were being posted when
// the state changed (no new post starts once the state is not Running).
void CancelPostedLocked(ContinuousReader& reader, std::unique_lock<std::mutex>& lock) {
  Sched().WaitLocked(lock, [&reader] { return reader.posting == 0; }, std::nullopt, "reads being posted", &reader);
  lock.unlock();
  UsbPort* port = PortOf(*reader.pipe->usbDevice->device);
  if (port != nullptr) port->CancelReads(reader.pipe->info.EndpointAddress);
  lock.lock();
}

// Marks a completion that needs no callback as handled.
void Retire(ContinuousReader& reader, size_t i) {
  reader.slots[i].busy = false;
  Sched().WakeWaitersLocked(&reader);
}

void HandleFailure(ContinuousReader& reader, std::unique_lock<std::mutex>& lock, const UsbCompletion& failure) {
  reader.state = ContinuousReader::State::Failing;
  CancelPostedLocked(reader, lock);
  // Every other read comes back (cancelled) before the failure is reported.
  for (;;) {
    while (!reader.completed.empty()) {
      Retire(reader, reader.completed.front());
      reader.completed.pop_front();
    }
    if (AllIdleLocked(reader)) break;
    Sched().WaitLocked(lock, [&reader] { return !reader.completed.empty() || AllIdleLocked(reader); }, std::nullopt,
                       "reader's reads to come back", &reader);
  }
  lock.unlock();
  bool restart = false;
  if (reader.config.EvtUsbTargetPipeReadersFailed != nullptr)
    restart = reader.config.EvtUsbTargetPipeReadersFailed(HandleOf<WDFUSBPIPE>(reader.pipe), failure.status,
                                                          failure.usbdStatus) != FALSE;
  if (restart) {
    const NTSTATUS reset = WdfUsbTargetPipeResetSynchronously(HandleOf<WDFUSBPIPE>(reader.pipe), nullptr, nullptr);
    restart = NT_SUCCESS(reset);
  }
  lock.lock();
  const bool stillFailing = reader.state == ContinuousReader::State::Failing;
  reader.state = restart && stillFailing ? ContinuousReader::State::Running : ContinuousReader::State::Stopped;
  Sched().WakeWaitersLocked(&reader);
  if (reader.state == ContinuousReader::State::Running) {
    lock.unlock();
    PostAll(reader);
    lock.lock();
  }
}

void WorkerBody(ContinuousReader& reader) {
  auto lock = Sched().Locked();
  for (;;) {
    Sched().WaitLocked(lock, [&reader] { return reader.exiting || !reader.completed.empty(); }, std::nullopt,
                       "reader completion", &reader);
    if (reader.completed.empty()) return;  // exiting
    const size_t i = reader.completed.front();
    reader.completed.pop_front();
    const UsbCompletion result = reader.slots[i].result;
    if (reader.state != ContinuousReader::State::Running) {
      Retire(reader, i);
      continue;
    }
    if (!NT_SUCCESS(result.status)) {
      reader.slots[i].busy = false;
      HandleFailure(reader, lock, result);
      continue;
    }
    ++reader.handling;
    lock.unlock();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    reader.config.EvtUsbTargetPipeReadComplete(HandleOf<WDFUSBPIPE>(reader.pipe),
                                               HandleOf<WDFMEMORY>(reader.slots[i].memory), result.bytes,
                                               reader.config.EvtUsbTargetPipeReadCompleteContext);
    KeLowerIrql(old);
    lock.lock();
    --reader.handling;
    if (reader.state == ContinuousReader::State::Running) {
      ++reader.posting;
      lock.unlock();
      Post(reader, i);
      lock.lock();
      --reader.posting;
      Sched().WakeWaitersLocked(&reader);
    } else {
      Retire(reader, i);
    }
  }
}

}  // namespace

void StartReader(UsbPipe& pipe) {
  ContinuousReader* reader = pipe.reader;
  if (reader == nullptr) return;
  {
    auto lock = Sched().Locked();
    // A failure being handled finishes first; then the reader is either
    // running again or stopped.
    Sched().WaitLocked(lock, [reader] { return reader->state != ContinuousReader::State::Failing; }, std::nullopt,
                       "reader failure handling", reader);
    if (reader->state == ContinuousReader::State::Running) return;
    reader->state = ContinuousReader::State::Running;
  }
  PostAll(*reader);
}

void StopReader(UsbPipe& pipe) {
  ContinuousReader* reader = pipe.reader;
  if (reader == nullptr) return;
  auto lock = Sched().Locked();
  Sched().WaitLocked(lock, [reader] { return reader->state != ContinuousReader::State::Failing; }, std::nullopt,
                     "reader failure handling", reader);
  reader->state = ContinuousReader::State::Stopping;
  CancelPostedLocked(*reader, lock);
  // Returns only when no read is posted and no completion routine runs.
  Sched().WaitLocked(lock, [reader] { return AllIdleLocked(*reader) && reader->completed.empty(); }, std::nullopt,
                     "reader to stop", reader);
  reader->state = ContinuousReader::State::Stopped;
}

void DestroyReader(UsbPipe& pipe) {
  ContinuousReader* reader = pipe.reader;
  if (reader == nullptr) return;
  StopReader(pipe);
  {
    auto lock = Sched().Locked();
    reader->exiting = true;
    Sched().WakeWaitersLocked(reader);
  }
  for (auto& w : reader->workers) Sched().Join(w);
  for (auto& slot : reader->slots) Delete(slot.memory);
  pipe.reader = nullptr;
  delete reader;
}

}  // namespace kxsim::fx

using namespace kxsim::fx;

NTSTATUS WdfUsbTargetPipeConfigContinuousReader(WDFUSBPIPE pipeHandle, WDF_USB_CONTINUOUS_READER_CONFIG* config) {
  UsbPipe* pipe = As<UsbPipe>(pipeHandle, Kind::UsbPipe, "WdfUsbTargetPipeConfigContinuousReader");
  KX_PLATFORM_ASSERT(config->Size == sizeof *config, "reader configuration not initialised");
  if (pipe->reader != nullptr) return STATUS_INVALID_DEVICE_STATE;
  if ((pipe->info.EndpointAddress & 0x80) == 0 || config->EvtUsbTargetPipeReadComplete == nullptr ||
      config->TransferLength == 0)
    return STATUS_INVALID_PARAMETER;
  KX_PLATFORM_ASSERT(config->HeaderLength == 0 && config->TrailerLength == 0, "readers without header or trailer only");
  auto reader = std::make_unique<ContinuousReader>();
  reader->pipe = pipe;
  reader->config = *config;
  const size_t count = config->NumPendingReads == 0 ? 2 : config->NumPendingReads;
  reader->slots.resize(count);
  for (auto& slot : reader->slots) {
    // Buffers the framework allocates; they go when the reader goes.
    WDFMEMORY memory;
    const NTSTATUS status =
        WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0, config->TransferLength, &memory, nullptr);
    if (!NT_SUCCESS(status)) {
      for (auto& made : reader->slots)
        if (made.memory != nullptr) Delete(made.memory);
      return status;
    }
    slot.memory = As<Memory>(memory, Kind::Memory, "reader buffer");
  }
  ContinuousReader* raw = reader.get();
  for (int w = 0; w < gWorkerCount; ++w)
    raw->workers.push_back(Sched().StartThread("reader completion", [raw] { WorkerBody(*raw); }));
  pipe->reader = reader.release();
  return STATUS_SUCCESS;
}
