/*
 * Runs plug-and-play and system power work for device nodes on one manager thread, which is
 * started by the first posted event. A caller on another thread blocks on the scheduler until its
 * event is marked done, while a call made on the manager thread runs inline. SendStackRequest
 * builds a system IRP for the top of a node's stack, sends it and waits for it to complete. Every
 * transition except HandleOpened runs its node changes through Run or Post. The event queue, busy_
 * and systemState_ are guarded by the scheduler lock, while thread_, stopping_ and holdStarts_ are
 * guarded by mutex_. Shutdown must be called before destruction once the thread exists.
 */
#include "kxsim/pnp_manager.h"

#include "../kernel/kernel_internal.h"
#include "../kernel/platform_assert.h"
#include "kxsim/driver_loader.h"
#include "kxsim/system.h"

namespace kxsim {

// One unit of work for the manager thread, shared between the poster and the thread; Run's waiter
// returns once done is set.
struct PnpManager::Event {
  std::function<void()> work;
  bool done = false;  // guarded by the scheduler lock
};

namespace {

// Working maps to no action, hibernate and shutdown map to themselves, and every other state, such
// as a sleeping state, maps to sleep.
POWER_ACTION ActionOf(SYSTEM_POWER_STATE state) {
  switch (state) {
    case PowerSystemWorking:
      return PowerActionNone;
    case PowerSystemHibernate:
      return PowerActionHibernate;
    case PowerSystemShutdown:
      return PowerActionShutdown;
    default:
      return PowerActionSleep;
  }
}

// Sends a system power request with the given minor through the node's whole stack and returns the
// stack's final status.
NTSTATUS SendSystemPower(DeviceNode& node, UCHAR minor, SYSTEM_POWER_STATE state) {
  return SendStackRequest(node, IRP_MJ_POWER, minor, [state](IO_STACK_LOCATION& s) {
    s.Parameters.Power.Type = SystemPowerState;
    s.Parameters.Power.State.SystemState = state;
    s.Parameters.Power.ShutdownType = ActionOf(state);
  });
}

// A node has a stack once AddDevice has attached a device above its PDO; a removal must detach it
// again.
bool HasStack(const DeviceNode& node) { return node.pdo.AttachedDevice != nullptr; }

}  // namespace

// Synchronous: the IRP is sized for the top device's stack, only the next location is filled, and
// the caller blocks until completion, so this must run where waiting is allowed.
NTSTATUS SendStackRequest(DeviceNode& node, UCHAR major, UCHAR minor,
                          const std::function<void(IO_STACK_LOCATION&)>& prepare) {
  PDEVICE_OBJECT top = TopOfStack(&node.pdo);
  PIRP irp = kernel::AllocateSystemIrp(top->StackSize);
  // A request that no driver in the stack handles completes with this status.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;  // as every such request starts
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  if (prepare) prepare(*next);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The completion routine is registered for success, error and cancel so the wait below always
  // ends; the event can live on this frame because the function does not return before that wait.
  IoSetCompletionRoutine(irp, kxsim::kernel::SignalEventOnCompletion, &done, TRUE, TRUE, TRUE);
  IofCallDriver(top, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  // The status is copied out before the IRP is freed.
  const NTSTATUS status = irp->IoStatus.Status;
  kernel::FreeSystemIrp(irp);
  return status;
}

PnpManager::PnpManager(System& system) : system_(system) {}

// The thread's body captures this, so destroying the manager while the thread may still run aborts
// the process.
PnpManager::~PnpManager() {
  if (thread_ && !stopping_) {
    std::fprintf(stderr, "kxsim: plug-and-play manager destroyed without Shutdown\n");
    std::abort();
  }
}

// This is true only on the manager thread itself; Run uses it to execute inline, because waiting
// there on an event the same thread must run would never end.
bool PnpManager::OnManagerThread() const { return thread_ && system_.scheduler.IsCurrent(thread_); }

// Starts the thread on first use under mutex_, then queues under the scheduler lock and wakes
// waiters keyed on this, which are ThreadBody and WaitIdle.
void PnpManager::Post(std::shared_ptr<Event> event) {
  {
    std::lock_guard lock(mutex_);
    KX_PLATFORM_ASSERT(!stopping_, "plug-and-play event after the manager stopped");
    if (!thread_) thread_ = system_.scheduler.StartThread("plug and play", [this] { ThreadBody(); });
  }
  auto lock = system_.scheduler.Locked();
  events_.push_back(std::move(event));
  system_.scheduler.WakeWaitersLocked(this);
}

void PnpManager::Run(std::function<void()> work) {
  if (OnManagerThread()) {
    work();
    return;
  }
  auto event = std::make_shared<Event>();
  event->work = std::move(work);
  Post(event);
  Event* raw = event.get();
  // The raw pointer is the wait key that ThreadBody wakes with WakeWaitersLocked(event.get()); the
  // local shared_ptr keeps the event alive until the wait returns.
  system_.scheduler.Wait([raw] { return raw->done; }, std::nullopt, "plug-and-play event", raw);
}

// Takes one event at a time under the scheduler lock, runs it unlocked, then marks it done and
// wakes both its waiter and any idle waiters.
void PnpManager::ThreadBody() {
  Scheduler& scheduler = system_.scheduler;
  for (;;) {
    std::shared_ptr<Event> event;
    {
      auto lock = scheduler.Locked();
      scheduler.WaitLocked(lock, [this] { return stopping_ || !events_.empty(); }, std::nullopt,
                           "plug-and-play events", this);
      // stopping_ alone does not end the loop, so events queued before Shutdown still run.
      if (events_.empty()) return;  // stopping, nothing left
      event = events_.front();
      events_.pop_front();
      // busy_ covers the gap between popping and finishing, so WaitIdle does not see an empty
      // queue while work is still in flight.
      busy_ = true;
    }
    // The lock is not held here because the work sends IRPs and waits for them.
    event->work();
    auto lock = scheduler.Locked();
    event->done = true;
    busy_ = false;
    scheduler.WakeWaitersLocked(event.get());
    scheduler.WakeWaitersLocked(this);
  }
}

// Returns at once on the manager thread, which cannot wait for itself, and when no event was ever
// posted.
void PnpManager::WaitIdle() {
  if (OnManagerThread()) return;
  {
    std::lock_guard lock(mutex_);
    if (!thread_) return;
  }
  system_.scheduler.Wait([this] { return events_.empty() && !busy_; }, std::nullopt, "plug-and-play idle", this);
}

// Any later Post asserts. The wake makes the thread re-check its condition, and Join returns only
// after the queued events have drained.
void PnpManager::Shutdown() {
  ThreadHandle thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    thread = thread_;
  }
  if (!thread) return;
  {
    auto lock = system_.scheduler.Locked();
    system_.scheduler.WakeWaitersLocked(this);
  }
  system_.scheduler.Join(thread);
}

// While held, DeviceArrived leaves a successfully added device in Added with start set to
// STATUS_PENDING, and StartDevice can start it later.
void PnpManager::HoldStarts(bool hold) {
  std::lock_guard lock(mutex_);
  holdStarts_ = hold;
}

SYSTEM_POWER_STATE PnpManager::SystemPowerState() {
  auto lock = system_.scheduler.Locked();
  return systemState_;
}

// Calls the driver's AddDevice on the manager thread. A driver without a DriverExtension or
// AddDevice gets add = STATUS_NOT_SUPPORTED, and outcome.start is then left as constructed. On
// success, the top of the stack becomes the node's FDO.
ArrivalOutcome PnpManager::DeviceArrived(DeviceNode& node, LoadedDriver& driver) {
  ArrivalOutcome outcome;
  Run([&] {
    node.functionDriver = &driver;
    PDRIVER_OBJECT driverObject = &driver.object;
    PDRIVER_ADD_DEVICE add =
        driverObject->DriverExtension != nullptr ? driverObject->DriverExtension->AddDevice : nullptr;
    outcome.add = add != nullptr ? add(driverObject, &node.pdo) : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(outcome.add)) {
      KX_PLATFORM_ASSERT(!HasStack(node), "a failed AddDevice left a device attached");
      return;
    }
    KX_PLATFORM_ASSERT(HasStack(node), "AddDevice succeeded without attaching a device");
    node.fdo = TopOfStack(&node.pdo);
    node.state = DeviceNode::State::Added;
    bool hold;
    {
      std::lock_guard lock(mutex_);
      hold = holdStarts_;
    }
    outcome.start = hold ? STATUS_PENDING : DoStart(node);
  });
  return outcome;
}

// Start is sent with no resources. A failed start runs DoRemove, so the node ends in Removed with
// the status kept in lastStartStatus.
NTSTATUS PnpManager::DoStart(DeviceNode& node) {
  const NTSTATUS status = SendStackRequest(node, IRP_MJ_PNP, IRP_MN_START_DEVICE, [](IO_STACK_LOCATION& s) {
    s.Parameters.StartDevice.AllocatedResources = nullptr;
    s.Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
  });
  node.lastStartStatus = status;
  if (NT_SUCCESS(status)) {
    node.state = DeviceNode::State::Started;
    return status;
  }
  // A stack that failed its start is taken down at once.
  DoRemove(node);
  return status;
}

// Only a node with a stack that is in Added or Stopped is started; for example, starting an
// already Started node returns STATUS_INVALID_DEVICE_STATE.
NTSTATUS PnpManager::StartDevice(DeviceNode& node) {
  NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
  Run([&] {
    if (HasStack(node) && (node.state == DeviceNode::State::Added || node.state == DeviceNode::State::Stopped))
      status = DoStart(node);
  });
  return status;
}

// A veto of the query is answered with a cancel, and the veto status is returned with the node
// left Started.
NTSTATUS PnpManager::StopDevice(DeviceNode& node) {
  NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
  Run([&] {
    if (!HasStack(node) || node.state != DeviceNode::State::Started) return;
    status = SendStackRequest(node, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(status)) {
      SendStackRequest(node, IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE);
      return;
    }
    SendStackRequest(node, IRP_MJ_PNP, IRP_MN_STOP_DEVICE);  // a stop cannot fail
    node.state = DeviceNode::State::Stopped;
    status = STATUS_SUCCESS;
  });
  return status;
}

// Runs on the manager thread. Afterwards the stack must be detached, the FDO is cleared and the
// node's interfaces are disabled.
void PnpManager::DoRemove(DeviceNode& node) {
  SendStackRequest(node, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);  // a removal cannot fail
  KX_PLATFORM_ASSERT(!HasStack(node), "a device stayed attached after IRP_MN_REMOVE_DEVICE");
  node.fdo = nullptr;
  node.state = DeviceNode::State::Removed;
  system_.DisableInterfacesOf(&node);
}

// Nodes without a stack or already surprise-removed are refused; those finish through
// FinishRemovalIfDue instead.
NTSTATUS PnpManager::RemoveDevice(DeviceNode& node) {
  NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
  Run([&] {
    if (!HasStack(node) || node.state == DeviceNode::State::SurpriseRemoved) return;
    status = SendStackRequest(node, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE);
    // A handle still open vetoes the removal, as an application that keeps
    // the device open does.
    if (NT_SUCCESS(status) && node.openHandles > 0) status = STATUS_DEVICE_BUSY;
    if (!NT_SUCCESS(status)) {
      SendStackRequest(node, IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE);
      return;
    }
    DoRemove(node);
    status = STATUS_SUCCESS;
  });
  return status;
}

// Performs a deferred removal once it is pending and the last handle is closed. The flag is
// cleared first so that this happens once. onGone is called only for a node that is no longer
// present, so a failed but present node stays.
void PnpManager::FinishRemovalIfDue(DeviceNode& node) {
  if (!node.removalWaits || node.openHandles > 0) return;
  node.removalWaits = false;
  if (HasStack(node)) DoRemove(node);
  if (!node.present && node.onGone) node.onGone(node);  // the node may be gone after this
}

// Only Started or Stopped stacks get a surprise removal; an Added stack goes straight to the
// deferred removal. While handles stay open, the removal waits for HandleClosed.
void PnpManager::DoUnplugged(DeviceNode& node) {
  node.present = false;
  if (HasStack(node) && (node.state == DeviceNode::State::Started || node.state == DeviceNode::State::Stopped)) {
    SendStackRequest(node, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL);
    node.state = DeviceNode::State::SurpriseRemoved;
  }
  node.removalWaits = true;
  FinishRemovalIfDue(node);
}

void PnpManager::DeviceUnplugged(DeviceNode& node) {
  Run([this, &node] { DoUnplugged(node); });
}

// Returns without waiting for the work to run, so the node must stay valid until the manager
// thread reaches it.
void PnpManager::PostDeviceUnplugged(DeviceNode& node) {
  auto event = std::make_shared<Event>();
  event->work = [this, &node] { DoUnplugged(node); };
  Post(event);
}

// Follows the same path as an unplug, but present is left unchanged, so FinishRemovalIfDue never
// calls onGone for it.
void PnpManager::DoFailed(DeviceNode& node) {
  if (!HasStack(node) || node.removalWaits) return;  // already on its way out
  node.failed = true;
  if (node.state == DeviceNode::State::Started || node.state == DeviceNode::State::Stopped) {
    SendStackRequest(node, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL);
    node.state = DeviceNode::State::SurpriseRemoved;
  }
  node.removalWaits = true;
  FinishRemovalIfDue(node);
}

void PnpManager::ReportDeviceFailed(DeviceNode& node) {
  auto event = std::make_shared<Event>();
  event->work = [this, &node] { DoFailed(node); };
  Post(event);
}

// The count is raised directly on the caller's thread, not through the manager thread as
// HandleClosed lowers it.
void PnpManager::HandleOpened(DeviceNode& node) { ++node.openHandles; }

// The last close of a node whose removal is pending finishes that removal here and may call
// onGone.
void PnpManager::HandleClosed(DeviceNode& node) {
  Run([this, &node] {
    KX_PLATFORM_ASSERT(node.openHandles > 0, "handle closed that was never opened");
    --node.openHandles;
    FinishRemovalIfDue(node);
  });
}

// Snapshots the nodes that have stacks. For any non-working state each is queried in order, and
// the first veto is returned with systemState_ unchanged. For example, with three stacks where the
// second vetoes, the first is set back to the old state and the third is never asked. Working
// skips the queries.
NTSTATUS PnpManager::SetSystemPowerState(SYSTEM_POWER_STATE state) {
  NTSTATUS status = STATUS_SUCCESS;
  Run([&] {
    std::vector<DeviceNode*> stacks;
    for (DeviceNode* n : system_.DeviceNodes())
      if (HasStack(*n)) stacks.push_back(n);
    if (state != PowerSystemWorking) {
      for (size_t i = 0; i < stacks.size(); ++i) {
        status = SendSystemPower(*stacks[i], IRP_MN_QUERY_POWER, state);
        if (NT_SUCCESS(status)) continue;
        // Those that agreed are told the system stays where it is.
        for (size_t j = 0; j < i; ++j) SendSystemPower(*stacks[j], IRP_MN_SET_POWER, systemState_);
        return;
      }
    }
    {
      auto lock = system_.scheduler.Locked();
      systemState_ = state;
    }
    for (DeviceNode* n : stacks) SendSystemPower(*n, IRP_MN_SET_POWER, state);
    status = STATUS_SUCCESS;
  });
  return status;
}

}  // namespace kxsim
