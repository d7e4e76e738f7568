/*
 * Simulates a USB port between a driver and a device model (`function_`). Control and bulk OUT
 * transfers call the device model without the lock, then `Start` records the exchange and
 * completes the transfer now, later on a scheduler timer, or not until it is cancelled or the
 * device disconnects. IN data flows separately: `QueueIn` stores packets per endpoint, `PostRead`
 * posts reads, and `Deliver` pairs them. Pending transfers, endpoints, the transcript and the
 * connection flag are touched under `mutex_`, and `Finish` runs each completion routine with that
 * lock dropped. Scheduled callbacks check the shared `lifetime_` flag before using the port.
 */
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include "kxsim/usb_bus.h"
#include "platform/usb.h"

namespace kxsim {

// One transfer that has not completed yet, owned by `pending_` until `Finish` takes it out.
// `timer` is nonzero only while a late reply's completion is scheduled.
struct UsbPort::Pending {
  uint64_t id;
  UsbCompletionRoutine done;
  bool isRead = false;
  uint8_t endpoint = 0;
  uint8_t* buffer = nullptr;  // IN data goes here
  size_t capacity = 0;
  uint64_t timer = 0;
};

// Made on first mention by `EndpointLocked`. Every id in `reads` is also in `pending_`, because
// `Finish` removes a read from both.
struct UsbPort::Endpoint {
  uint8_t address;
  bool stalled = false;
  std::deque<std::vector<uint8_t>> in;
  std::deque<uint64_t> reads;  // posted reads, oldest first
};

namespace {
UsbCompletion Ok(size_t bytes) { return {STATUS_SUCCESS, USBD_STATUS_SUCCESS, bytes}; }
UsbCompletion StallCompletion() { return {STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0}; }
UsbCompletion Gone() { return {STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, 0}; }
UsbCompletion Cancelled() { return {STATUS_CANCELLED, USBD_STATUS_CANCELED, 0}; }
}  // namespace

UsbPort::UsbPort(Scheduler& scheduler, UsbFunction& function) : scheduler_(scheduler), function_(function) {}

// Clearing `alive` under the lifetime mutex waits for any scheduled callback already holding it,
// and later callbacks then skip the port. The late-reply timers capture `this` without that guard,
// so they are cancelled here.
UsbPort::~UsbPort() {
  {
    std::lock_guard gone(lifetime_->mutex);
    lifetime_->alive = false;
  }
  std::lock_guard lock(mutex_);
  for (auto& p : pending_)
    if (p->timer != 0) scheduler_.Cancel(p->timer);
}

// Linear search that adds an empty endpoint on a miss, so even a query creates one. Endpoints are
// heap-held, so references survive later insertions. The caller holds `mutex_`.
UsbPort::Endpoint& UsbPort::EndpointLocked(uint8_t address) {
  for (auto& e : endpoints_)
    if (e->address == address) return *e;
  endpoints_.push_back(std::make_unique<Endpoint>());
  endpoints_.back()->address = address;
  return *endpoints_.back();
}

// Stamps the exchange with the scheduler's current time. Every caller holds `mutex_`.
void UsbPort::Record(UsbExchange exchange) {
  exchange.time = scheduler_.Now();
  transcript_.push_back(std::move(exchange));
}

std::vector<UsbExchange> UsbPort::Transcript() {
  std::lock_guard lock(mutex_);
  return transcript_;
}

void UsbPort::ClearTranscript() {
  std::lock_guard lock(mutex_);
  transcript_.clear();
}

bool UsbPort::Connected() {
  std::lock_guard lock(mutex_);
  return connected_;
}

// Returns 0 for an unknown endpoint, after creating it.
size_t UsbPort::QueuedIn(uint8_t endpoint) {
  std::lock_guard lock(mutex_);
  return EndpointLocked(endpoint).in.size();
}

// Completes pending transfer `id` with `completion`; the routine runs after
// the lock is dropped, and the lock is held again on return.
void UsbPort::Finish(std::unique_lock<std::mutex>& lock, uint64_t id, const UsbCompletion& completion) {
  // An id that is no longer pending is ignored, so a timer racing a `Cancel` still completes the
  // transfer once.
  auto it = std::find_if(pending_.begin(), pending_.end(), [id](const auto& p) { return p->id == id; });
  if (it == pending_.end()) return;
  std::unique_ptr<Pending> p = std::move(*it);
  pending_.erase(it);
  if (p->isRead) std::erase(EndpointLocked(p->endpoint).reads, id);
  if (p->timer != 0) scheduler_.Cancel(p->timer);
  // Dropping the lock lets the routine call back into the port, for example to post its next read.
  lock.unlock();
  p->done(completion);
  lock.lock();
}

// Hands queued IN packets to posted reads, oldest first. A packet longer
// than the read's buffer fills it and the rest stays for the next read, as
// a bulk transfer ends when its buffer is full.
void UsbPort::Deliver(std::unique_lock<std::mutex>& lock, uint8_t endpoint) {
  for (;;) {
    // Looked up again on each pass, because the completion just run without the lock may have
    // changed this endpoint's queues.
    Endpoint& e = EndpointLocked(endpoint);
    if (e.stalled || e.in.empty() || e.reads.empty()) return;
    const uint64_t id = e.reads.front();
    auto it = std::find_if(pending_.begin(), pending_.end(), [id](const auto& p) { return p->id == id; });
    Pending& read = **it;
    std::vector<uint8_t>& packet = e.in.front();
    // Example: a 10-byte packet and a 4-byte read copy 4 bytes, and 6 bytes remain for the next
    // read. A zero-length packet is popped and completes its read with 0 bytes.
    const size_t n = std::min(packet.size(), read.capacity);
    if (n > 0) std::memcpy(read.buffer, packet.data(), n);
    // Built before the packet is trimmed, so it holds exactly the bytes handed over.
    UsbExchange exchange{UsbExchange::Kind::BulkIn, 0, {}, endpoint, {packet.begin(), packet.begin() + n}, "ok"};
    if (n < packet.size())
      packet.erase(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n));
    else
      e.in.pop_front();
    Record(std::move(exchange));
    Finish(lock, id, Ok(n));
  }
}

void UsbPort::QueueIn(uint8_t endpoint, std::vector<uint8_t> packet) {
  std::unique_lock lock(mutex_);
  // Packets that arrive while disconnected are dropped.
  if (!connected_) return;
  EndpointLocked(endpoint).in.push_back(std::move(packet));
  Deliver(lock, endpoint);
}

void UsbPort::QueueInAfter(Ticks delay, uint8_t endpoint, std::vector<uint8_t> packet) {
  scheduler_.ScheduleAfter(delay, [this, lifetime = lifetime_, endpoint, packet = std::move(packet)]() mutable {
    std::lock_guard alive(lifetime->mutex);
    // Holding the lifetime mutex during `QueueIn` keeps the destructor from finishing midway
    // through it.
    if (lifetime->alive) QueueIn(endpoint, std::move(packet));
  });
}

void UsbPort::After(Ticks delay, std::function<void(UsbPort*)> work) {
  scheduler_.ScheduleAfter(delay, [this, lifetime = lifetime_, work = std::move(work)] {
    std::lock_guard alive(lifetime->mutex);
    // `work` receives nullptr once the port is destroyed and must check for it.
    work(lifetime->alive ? this : nullptr);
  });
}

void UsbPort::QueueInAfter(Ticks delay, uint8_t endpoint, std::vector<std::vector<uint8_t>> packets) {
  scheduler_.ScheduleAfter(delay, [this, lifetime = lifetime_, endpoint, packets = std::move(packets)]() mutable {
    std::lock_guard alive(lifetime->mutex);
    if (!lifetime->alive) return;
    // The packets are queued in order in one callback, and each is delivered as it is queued.
    for (std::vector<uint8_t>& packet : packets) QueueIn(endpoint, std::move(packet));
  });
}

void UsbPort::StallIn(uint8_t endpoint) {
  std::unique_lock lock(mutex_);
  Endpoint& e = EndpointLocked(endpoint);
  e.stalled = true;
  // Copied because `Finish` erases from `e.reads` while the loop runs. Queued IN packets stay
  // until the stall is cleared.
  const std::deque<uint64_t> reads = e.reads;
  for (uint64_t id : reads) Finish(lock, id, StallCompletion());
}

void UsbPort::Disconnect() {
  std::unique_lock lock(mutex_);
  connected_ = false;
  while (!pending_.empty()) Finish(lock, pending_.front()->id, Gone());
}

uint64_t UsbPort::Start(std::unique_lock<std::mutex>& lock, UsbReply reply, UsbExchange exchange, uint8_t* inBuffer,
                        size_t inLength, size_t outLength, UsbCompletionRoutine done) {
  const uint64_t id = nextId_++;
  auto pending = std::make_unique<Pending>();
  pending->id = id;
  pending->done = std::move(done);
  pending->buffer = inBuffer;
  pending->capacity = inLength;
  // A device that left the bus while it took the transfer never completes it.
  if (!connected_) {
    exchange.outcome = "gone";
    Record(std::move(exchange));
    // Placed in `pending_` first, because `Finish` only completes transfers it can find there.
    pending_.push_back(std::move(pending));
    Finish(lock, id, Gone());
    return id;
  }
  // Example: a 64-byte IN buffer and an 18-byte reply copy 18 bytes and record "short". OUT
  // transfers report the smaller of what the device accepted and what was sent.
  auto resultOf = [inBuffer, inLength, outLength](const UsbReply& r) {
    if (inBuffer != nullptr) {
      const size_t n = std::min(r.data.size(), inLength);
      if (n > 0) std::memcpy(inBuffer, r.data.data(), n);
      return Ok(n);
    }
    return Ok(std::min(r.accepted, outLength));
  };
  switch (reply.kind) {
    case UsbReply::Kind::Data:
      exchange.outcome = inBuffer != nullptr && reply.data.size() < inLength ? "short" : "ok";
      if (inBuffer != nullptr) exchange.data.assign(reply.data.begin(), reply.data.begin() + std::min(reply.data.size(), inLength));
      Record(std::move(exchange));
      pending_.push_back(std::move(pending));
      Finish(lock, id, resultOf(reply));
      break;
    case UsbReply::Kind::Stall:
      exchange.outcome = "stall";
      Record(std::move(exchange));
      pending_.push_back(std::move(pending));
      Finish(lock, id, StallCompletion());
      break;
    case UsbReply::Kind::Late: {
      exchange.outcome = "late";
      Record(std::move(exchange));
      // The reply is copied into the timer. Its id is kept so that `Finish` or the destructor can
      // cancel it.
      pending->timer = scheduler_.ScheduleAfter(reply.delay, [this, id, resultOf, reply] {
        std::unique_lock l(mutex_);
        Finish(l, id, resultOf(reply));
      });
      pending_.push_back(std::move(pending));
      break;
    }
    // Stays pending until `Cancel` or `Disconnect` completes it.
    case UsbReply::Kind::Never:
      exchange.outcome = "never";
      Record(std::move(exchange));
      pending_.push_back(std::move(pending));
      break;
  }
  return id;
}

uint64_t UsbPort::Control(const SetupPacket& setup, uint8_t* buffer, size_t length, UsbCompletionRoutine done) {
  UsbExchange exchange{UsbExchange::Kind::Setup, 0, setup, 0, {}, ""};
  // Returns 0 because the transfer completed without getting an id. Returned ids start at whatever
  // `nextId_` holds.
  if (!Connected()) {
    std::unique_lock lock(mutex_);
    exchange.outcome = "gone";
    Record(std::move(exchange));
    lock.unlock();
    done(Gone());
    return 0;
  }
  const bool in = setup.DeviceToHost();
  std::span<const uint8_t> outData;
  if (!in && buffer != nullptr) {
    outData = std::span<const uint8_t>(buffer, length);
    exchange.data.assign(buffer, buffer + length);
  }
  // The device model runs without the port's lock: it may queue IN packets.
  UsbReply reply = function_.Control(setup, outData);
  std::unique_lock lock(mutex_);
  // Only IN setups give `Start` a buffer to fill. OUT setups pass their length as the byte count
  // the device may accept.
  return Start(lock, std::move(reply), std::move(exchange), in ? buffer : nullptr, in ? length : 0, in ? 0 : length,
               std::move(done));
}

uint64_t UsbPort::BulkOut(uint8_t endpoint, const uint8_t* data, size_t length, UsbCompletionRoutine done) {
  UsbExchange exchange{UsbExchange::Kind::BulkOut, 0, {}, endpoint, {data, data + length}, ""};
  if (!Connected()) {
    std::unique_lock lock(mutex_);
    exchange.outcome = "gone";
    Record(std::move(exchange));
    lock.unlock();
    done(Gone());
    return 0;
  }
  UsbReply reply = function_.BulkOut(endpoint, std::span<const uint8_t>(data, length));
  std::unique_lock lock(mutex_);
  return Start(lock, std::move(reply), std::move(exchange), nullptr, 0, length, std::move(done));
}

uint64_t UsbPort::PostRead(uint8_t endpoint, uint8_t* buffer, size_t capacity, UsbCompletionRoutine done) {
  std::unique_lock lock(mutex_);
  if (!connected_) {
    lock.unlock();
    done(Gone());
    return 0;
  }
  // A rejected read records no exchange and returns 0.
  Endpoint& e = EndpointLocked(endpoint);
  if (e.stalled) {
    lock.unlock();
    done(StallCompletion());
    return 0;
  }
  const uint64_t id = nextId_++;
  auto pending = std::make_unique<Pending>();
  pending->id = id;
  pending->done = std::move(done);
  pending->isRead = true;
  pending->endpoint = endpoint;
  pending->buffer = buffer;
  pending->capacity = capacity;
  pending_.push_back(std::move(pending));
  e.reads.push_back(id);
  // May complete the read before this returns, if packets are already queued.
  Deliver(lock, endpoint);
  return id;
}

bool UsbPort::Cancel(uint64_t transfer) {
  std::unique_lock lock(mutex_);
  auto it = std::find_if(pending_.begin(), pending_.end(), [transfer](const auto& p) { return p->id == transfer; });
  if (it == pending_.end()) return false;
  Finish(lock, transfer, Cancelled());
  return true;
}

void UsbPort::CancelReads(uint8_t endpoint) {
  std::unique_lock lock(mutex_);
  // Copied because `Finish` shrinks the list while the loop runs.
  const std::deque<uint64_t> reads = EndpointLocked(endpoint).reads;
  for (uint64_t id : reads) Finish(lock, id, Cancelled());
}

NTSTATUS UsbPort::ResetPipe(uint8_t endpoint, bool clearStall) {
  std::unique_lock lock(mutex_);
  if (!connected_) return STATUS_NO_SUCH_DEVICE;
  if (clearStall) EndpointLocked(endpoint).stalled = false;
  Record({UsbExchange::Kind::PipeReset, 0, {}, endpoint, {}, clearStall ? "clear stall" : "keep stall"});
  // If the stall is kept, `Deliver` returns at once.
  Deliver(lock, endpoint);
  return STATUS_SUCCESS;
}

NTSTATUS UsbPort::ResetPort(bool cycle) {
  {
    std::unique_lock lock(mutex_);
    if (!connected_) return STATUS_NO_SUCH_DEVICE;
    Record({cycle ? UsbExchange::Kind::PortCycle : UsbExchange::Kind::PortReset, 0, {}, 0, {}, "ok"});
    // Clears every endpoint's stall but leaves queued packets and pending transfers as they are.
    for (auto& e : endpoints_) e->stalled = false;
  }
  // Called after the lock is released, as the device model calls in `Control` and `BulkOut` are.
  function_.PortReset(cycle);
  return STATUS_SUCCESS;
}

}  // namespace kxsim
