// Control codes whose behaviour goes beyond sizes: notification
// registration and its pending requests, versions by selector, the serial
// number's widths, and the registry read.
#include <atomic>
#include <cstring>

#include "core/ioctl_codes.h"
#include "transport_fixture.h"

namespace kxtest {
namespace {

using kxsim::user::AsyncControl;
using kxsim::user::Control;

// Copies the value's four bytes in host byte order, matching how WordOf reads them back.
std::vector<uint8_t> Word(ULONG value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// Output shorter than a word, such as the empty output of a failed control, reads as 0.
ULONG WordOf(const std::vector<uint8_t>& bytes) {
  ULONG value = 0;
  if (bytes.size() >= 4) std::memcpy(&value, bytes.data(), 4);
  return value;
}

class IoctlServicesTest : public TransportTest {
 protected:
  // Registration takes no input and returns no output.
  NTSTATUS Register(HANDLE h) { return Control(h, IOCTL_QB70_REGISTER_NOTIFICATION, {}, 0).status; }
  // The default length is exactly one record, so tests can pass a shorter length to reach the size
  // check.
  AsyncControl WaitNotification(HANDLE h, size_t outputLength = QB70_NOTIFICATION_RECORD_SIZE) {
    return AsyncControl(h, IOCTL_QB70_WAIT_NOTIFICATION, {}, outputLength);
  }
  // The record a completed notification carries.
  void ExpectRecord(const kxsim::user::IoResult& result) {
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    // A completed notification must fill exactly one record.
    ASSERT_EQ(result.information, QB70_NOTIFICATION_RECORD_SIZE);
    QB70_NOTIFICATION_RECORD record;
    std::memcpy(&record, result.output.data(), sizeof record);
    EXPECT_EQ(record.RecordSize, 540u);
    EXPECT_EQ(record.Kind, 1u);
    EXPECT_EQ(record.Signalled, 1u);
    // The Zero12 field, 16 bytes long, must be all zero.
    EXPECT_EQ(std::vector<uint8_t>(record.Zero12, record.Zero12 + 16), std::vector<uint8_t>(16, 0));
    // Reads the instance text up to its first NUL unit and compares it with the device's instance
    // string.
    const std::u16string text(reinterpret_cast<const char16_t*>(record.InstanceString));
    EXPECT_EQ(text, std::u16string(reinterpret_cast<const char16_t*>(ctx->InstanceString)));
    // Every unit after the text must be zero, so no stale buffer contents leak into the record.
    for (size_t i = text.size(); i < QB70_NOTIFICATION_INSTANCE_UNITS; ++i)
      ASSERT_EQ(record.InstanceString[i], 0) << "unit " << i;
  }
};

TEST_F(IoctlServicesTest, NotificationNeedsRegistrationOnceAndEndsWithUnregistration) {
  Start(6);
  const HANDLE h = Open(), other = Open();
  // Not registered: refused at once; a short buffer is refused before that.
  auto unregistered = WaitNotification(h);
  ASSERT_TRUE(unregistered.Done());
  EXPECT_EQ(unregistered.Status(), STATUS_UNSUCCESSFUL);
  // This handle is unregistered, yet the answer is BUFFER_TOO_SMALL, so the length check runs
  // before the registration check.
  auto tooSmall = WaitNotification(h, QB70_NOTIFICATION_RECORD_SIZE - 1);
  ASSERT_TRUE(tooSmall.Done());
  EXPECT_EQ(tooSmall.Status(), STATUS_BUFFER_TOO_SMALL);

  EXPECT_EQ(Register(h), STATUS_SUCCESS);
  EXPECT_EQ(Register(h), STATUS_UNSUCCESSFUL);  // once per handle
  EXPECT_EQ(Register(other), STATUS_SUCCESS);
  auto first = WaitNotification(h), second = WaitNotification(h), others = WaitNotification(other);
  // Settling lets all three requests reach the driver, so "not done" means truly pending.
  host.system.scheduler.Settle();
  EXPECT_FALSE(first.Done());
  EXPECT_FALSE(second.Done());

  // Unregistering lets go of every pending notification of that handle only.
  EXPECT_EQ(Control(h, IOCTL_QB70_UNREGISTER_NOTIFICATION, {}, 0).status, STATUS_SUCCESS);
  ASSERT_TRUE(first.Done());
  ASSERT_TRUE(second.Done());
  ExpectRecord(first.Result());
  ExpectRecord(second.Result());
  // The other handle's wait is untouched: unregistering releases only the calling handle's waits.
  EXPECT_FALSE(others.Done());
  // After unregistering, a new wait is refused again, as before registration.
  auto afterwards = WaitNotification(h);
  ASSERT_TRUE(afterwards.Done());
  EXPECT_EQ(afterwards.Status(), STATUS_UNSUCCESSFUL);
  // Unregistering again is harmless.
  EXPECT_EQ(Control(h, IOCTL_QB70_UNREGISTER_NOTIFICATION, {}, 0).status, STATUS_SUCCESS);

  // The other handle's clean-up completes its notification with the record.
  Close(other);
  ASSERT_TRUE(others.Done());
  ExpectRecord(others.Result());
  // No framework request is left behind once both handles are done.
  EXPECT_EQ(kxsim::fx::OutstandingRequests(), 0u);
}

TEST_F(IoctlServicesTest, RemovalCancelsPendingNotificationsAndLaterOnesFail) {
  Start(18);
  const HANDLE h = Open();
  ASSERT_EQ(Register(h), STATUS_SUCCESS);
  auto pending = WaitNotification(h);
  host.system.scheduler.Settle();
  ASSERT_FALSE(pending.Done());
  // The device is copied before unplugging, and the copy is what gets unplugged.
  kxdev::PluggedDevice unplugged = device;
  host.bus->Unplug(unplugged);
  ASSERT_TRUE(pending.Done());
  EXPECT_EQ(pending.Status(), STATUS_CANCELLED);  // how a program learns the device went
  // A request on the handle of a removed device never stays pending.
  auto late = WaitNotification(h);
  ASSERT_TRUE(late.Done());
  EXPECT_EQ(late.Status(), STATUS_INVALID_DEVICE_STATE) << std::hex << late.Status();  // its queues were purged
  Close(h);
  // Plug and Play work is drained before the node is cleared.
  host.system.pnp.WaitIdle();
  device.node = nullptr;
}

TEST_F(IoctlServicesTest, ACancelledNotificationLeavesTheHandleRegistered) {
  Start(6);
  const HANDLE h = Open();
  ASSERT_EQ(Register(h), STATUS_SUCCESS);
  auto pending = WaitNotification(h);
  host.system.scheduler.Settle();
  // Cancelling one wait does not undo the registration, so the next wait pends until the handle's
  // clean-up completes it.
  ASSERT_TRUE(pending.Cancel());
  ASSERT_TRUE(pending.Wait());
  EXPECT_EQ(pending.Status(), STATUS_CANCELLED);
  auto next = WaitNotification(h);
  host.system.scheduler.Settle();
  EXPECT_FALSE(next.Done());
  Close(h);
  ASSERT_TRUE(next.Done());
  ExpectRecord(next.Result());
}

TEST_F(IoctlServicesTest, ReadsRacingTheHandlesCleanUpAllEndAndNoneIsLeft) {
  Start(6);
  for (int round = 0; round < 20; ++round) {
    const HANDLE h = Open();
    std::vector<AsyncControl> reads;
    // Eight reads are pended on one thread while another thread closes the same handle, and a
    // packet arrives at the same time. Twenty rounds vary the interleaving.
    kxsim::ThreadHandle reader = host.system.scheduler.StartThread("reader", [&] {
      for (int i = 0; i < 8; ++i) reads.push_back(PendRead(h, 64));
    });
    kxsim::ThreadHandle closer = host.system.scheduler.StartThread("closer", [&] { Close(h); });
    wheel->Send({static_cast<uint8_t>(round)});
    host.system.scheduler.Join(reader);
    host.system.scheduler.Join(closer);
    host.system.scheduler.Settle();
    for (const AsyncControl& read : reads) {
      // Refused as a closed handle, cancelled by the clean-up, or given the packet.
      ASSERT_TRUE(read.Done());
      const NTSTATUS status = read.Status();
      EXPECT_TRUE(status == STATUS_INVALID_HANDLE || status == STATUS_CANCELLED || status == STATUS_SUCCESS)
          << std::hex << status;
    }
  }
  // After every round, no framework request and no I/O request may still be running.
  EXPECT_EQ(kxsim::fx::OutstandingRequests(), 0u);
  EXPECT_EQ(host.system.io.RunningRequests(), 0u);
}

TEST_F(IoctlServicesTest, AClosedHandleTakesNoRequest) {
  Start(6);
  const HANDLE h = Open();
  Close(h);
  EXPECT_EQ(Control(h, IOCTL_QB70_GET_PRODUCT_TYPE, {}, 4).status, STATUS_INVALID_HANDLE);
  AsyncControl read = PendRead(h, 64);
  // The read is refused when submitted, not left pending.
  EXPECT_EQ(read.Submitted(), STATUS_INVALID_HANDLE);
}

TEST_F(IoctlServicesTest, SequentialCodesWaitForEachOtherWhilePacketServicesGoOn) {
  Start(6);
  const HANDLE h = Open(), other = Open();
  // The next control transfer is answered 300 ms late in virtual time, holding the checksum
  // request in the device.
  wheel->FailNextControl({kxdev::TransferFault::Kind::Late, 0, kxsim::Ms(300)});
  // A program's thread asks for the checksum: the device answers late. The
  // sequential queue presents it in that thread, which waits for the device.
  std::atomic<bool> checksumDone{false};
  // The PENDING sentinel shows the asker thread has not finished yet.
  NTSTATUS checksumStatus = STATUS_PENDING;
  kxsim::ThreadHandle asker = host.system.scheduler.StartThread("asker", [&] {
    checksumStatus = Control(h, IOCTL_QB70_GET_CHECKSUM, {}, 4).status;
    checksumDone = true;
  });
  host.system.scheduler.Settle();
  ASSERT_FALSE(checksumDone);
  AsyncControl type(other, IOCTL_QB70_GET_PRODUCT_TYPE, {}, 4);  // needs no device, but queues behind it
  host.system.scheduler.Settle();
  // The product-type request needs no device, but it is still pending, behind the checksum request
  // on the sequential queue.
  EXPECT_EQ(type.Submitted(), STATUS_PENDING);
  EXPECT_FALSE(type.Done());
  // Beside them: the display state, a send and a read complete at once.
  EXPECT_EQ(Control(other, IOCTL_QB70_GET_DISPLAY_CONNECTED, {}, 4).status, STATUS_SUCCESS);
  EXPECT_EQ(Control(other, kSendCode, std::vector<uint8_t>(64, 7), 4).status, STATUS_SUCCESS);
  auto read = PendRead(other, 64);
  DeviceSends({5});
  ASSERT_TRUE(read.Done());
  EXPECT_FALSE(checksumDone);
  EXPECT_FALSE(type.Done());
  // Joining runs virtual time forward until the late answer arrives and the asker finishes.
  host.system.scheduler.Join(asker);  // virtual time runs on to the device's answer
  EXPECT_EQ(checksumStatus, STATUS_SUCCESS);
  host.system.scheduler.Settle();
  ASSERT_TRUE(type.Done());
  EXPECT_EQ(type.Result().status, STATUS_SUCCESS);
  // The queued request then completes with the product type the unit was started as, 6.
  EXPECT_EQ(WordOf(type.Result().output), 6u);
}

TEST_F(IoctlServicesTest, SequentialCodesWaitWhileTheDeviceSleepsAndReadsStayPending) {
  Start(6);
  const HANDLE h = Open();
  auto read = PendRead(h, 64);
  ASSERT_EQ(host.system.pnp.SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
  AsyncControl type(h, IOCTL_QB70_GET_PRODUCT_TYPE, {}, 4);
  AsyncControl connected(h, IOCTL_QB70_GET_DISPLAY_CONNECTED, {}, 4);
  // Five seconds of virtual time show that the requests are held by power state, not delayed by
  // time.
  host.system.scheduler.Sleep(kxsim::Ms(5000));
  host.system.scheduler.Settle();
  EXPECT_FALSE(type.Done());       // power-managed queues hold their requests outside D0
  EXPECT_FALSE(connected.Done());
  EXPECT_FALSE(read.Done());       // the read queue is not power-managed: the read stays
  // Cancelling a held request completes it; the other goes on at resume.
  ASSERT_TRUE(connected.Cancel());
  ASSERT_TRUE(connected.Wait());
  EXPECT_EQ(connected.Status(), STATUS_CANCELLED);
  ASSERT_EQ(host.system.pnp.SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
  host.system.scheduler.Settle();
  ASSERT_TRUE(type.Done());
  EXPECT_EQ(WordOf(type.Result().output), 6u);
  // No packet was sent, so the read stays pending even after resume.
  EXPECT_FALSE(read.Done());
}

struct SelectorCase {
  ULONG productType;
  ULONG code;
  std::vector<uint8_t> input;
  NTSTATUS status;
  // Null for cases that must fail, where no value is checked.
  ULONG (*expected)(PFDO_DATA);  // the value reported on success
};

// With no selector or selector 0, the main versions are reported. Selector 1 reports the display
// firmware on product 18 and the second unit's versions on product 23, and is refused elsewhere.
TEST(IoctlVersions, TheSelectorChoosesTheVersion) {
  auto firmware = [](PFDO_DATA c) { return c->BasicCaps.FirmwareVersion; };
  auto bootloader = [](PFDO_DATA c) { return c->BasicCaps.MainBootloaderVersion; };
  auto display = [](PFDO_DATA c) { return c->BasicCaps.AuxState->DisplayFirmwareVersion; };
  auto secondFirmware = [](PFDO_DATA c) { return c->BasicCaps.DeviceLayout->Mcu[1].FirmwareVersion; };
  auto secondBootloader = [](PFDO_DATA c) { return c->BasicCaps.DeviceLayout->Mcu[1].BootloaderVersion; };
  const SelectorCase cases[] = {
      {6, IOCTL_QB70_GET_FIRMWARE_VERSION, {}, STATUS_SUCCESS, firmware},
      {6, IOCTL_QB70_GET_FIRMWARE_VERSION, Word(0), STATUS_SUCCESS, firmware},
      {6, IOCTL_QB70_GET_FIRMWARE_VERSION, Word(1), STATUS_UNSUCCESSFUL, nullptr},
      {6, IOCTL_QB70_GET_MAIN_BOOTLOADER_VERSION, {}, STATUS_SUCCESS, bootloader},
      {6, IOCTL_QB70_GET_MAIN_BOOTLOADER_VERSION, Word(1), STATUS_UNSUCCESSFUL, nullptr},
      {18, IOCTL_QB70_GET_FIRMWARE_VERSION, Word(1), STATUS_SUCCESS, display},
      {18, IOCTL_QB70_GET_MAIN_BOOTLOADER_VERSION, Word(1), STATUS_UNSUCCESSFUL, nullptr},
      {18, IOCTL_QB70_GET_FIRMWARE_VERSION, Word(2), STATUS_UNSUCCESSFUL, nullptr},
      {23, IOCTL_QB70_GET_FIRMWARE_VERSION, Word(1), STATUS_SUCCESS, secondFirmware},
      {23, IOCTL_QB70_GET_MAIN_BOOTLOADER_VERSION, Word(1), STATUS_SUCCESS, secondBootloader},
      {23, IOCTL_QB70_GET_MAIN_BOOTLOADER_VERSION, Word(0), STATUS_SUCCESS, bootloader},
      // 1 to 3 bytes of selector: too short, not "no selector".
      {23, IOCTL_QB70_GET_FIRMWARE_VERSION, {1}, STATUS_BUFFER_TOO_SMALL, nullptr},
      {23, IOCTL_QB70_GET_MAIN_BOOTLOADER_VERSION, {1, 0, 0}, STATUS_BUFFER_TOO_SMALL, nullptr},
  };
  for (ULONG type : {6u, 18u, 23u}) {
    // Each product gets a fresh unit, and only the cases for that product run on it.
    auto unit = std::make_unique<TransportUnit>();
    ASSERT_EQ(unit->Start(type), STATUS_SUCCESS);
    HANDLE h = nullptr;
    ASSERT_EQ(unit->host.Open(unit->device, &h), STATUS_SUCCESS);
    for (const SelectorCase& c : cases) {
      if (c.productType != type) continue;
      SCOPED_TRACE(testing::Message() << "type " << type << std::hex << " code 0x" << c.code << " input "
                                      << c.input.size() << " bytes");
      const auto result = Control(h, c.code, c.input, 4);
      EXPECT_EQ(result.status, c.status);
      // Four bytes are reported on success and none on any failure.
      EXPECT_EQ(result.information, NT_SUCCESS(c.status) ? 4u : 0u);
      if (c.expected != nullptr) {
        EXPECT_EQ(WordOf(result.output), c.expected(unit->ctx));
      }
    }
    EXPECT_EQ(kxsim::user::CloseHandle(h), STATUS_SUCCESS);
  }
}

TEST_F(IoctlServicesTest, SerialNumberOfWidthFourWidensToEightBytes) {
  Start(6);
  const HANDLE h = Open();
  const auto narrow = Control(h, IOCTL_QB70_GET_SERIAL_NUMBER, {}, 4);
  const auto wide = Control(h, IOCTL_QB70_GET_SERIAL_NUMBER, {}, 8);
  ASSERT_EQ(narrow.status, STATUS_SUCCESS);
  ASSERT_EQ(wide.status, STATUS_SUCCESS);
  EXPECT_EQ(WordOf(narrow.output), ctx->SerialNumber);
  // The 8-byte answer is the 4-byte serial number followed by four zero bytes.
  std::vector<uint8_t> widened = narrow.output;
  widened.resize(8, 0);
  EXPECT_EQ(wide.output, widened);
  // Lengths other than 4 and 8, such as 5 or 16, are refused.
  EXPECT_EQ(Control(h, IOCTL_QB70_GET_SERIAL_NUMBER, {}, 5).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Control(h, IOCTL_QB70_GET_SERIAL_NUMBER, {}, 16).status, STATUS_INVALID_PARAMETER);
}

// The request is zero-initialised, so a name shorter than the limit ends with a NUL. A name of
// exactly QB70_REGISTRY_NAME_UNITS units has no terminator, and longer names are cut off.
std::vector<uint8_t> RegistryRead(std::u16string_view name, ULONG kind) {
  QB70_REGISTRY_READ_REQUEST request{};
  for (size_t i = 0; i < name.size() && i < QB70_REGISTRY_NAME_UNITS; ++i) request.ValueName[i] = name[i];
  request.Kind = kind;
  std::vector<uint8_t> bytes(sizeof request);
  std::memcpy(bytes.data(), &request, sizeof request);
  return bytes;
}

TEST_F(IoctlServicesTest, RegistryReadTakesANameOfUpTo128UnitsAndKindOne) {
  const std::string longName(QB70_REGISTRY_NAME_UNITS, 'L');  // no room for a NUL
  host.system.registry.SetDword(kxwbulk::Host::ParametersKeyPath(), "SupportValue", 0x01020304);
  host.system.registry.SetDword(kxwbulk::Host::ParametersKeyPath(), longName, 77);
  host.system.registry.SetValue(kxwbulk::Host::ParametersKeyPath(), "ShortValue", REG_BINARY, {9, 9});
  Start(24);
  const HANDLE h = Open();
  // Kind 1 reads a DWORD value of the driver's Parameters key.
  const auto found = Control(h, IOCTL_QB70_DFU_READ_REGISTRY_VALUE, RegistryRead(u"SupportValue", 1), 4);
  EXPECT_EQ(found.status, STATUS_SUCCESS);
  EXPECT_EQ(found.information, 4u);
  EXPECT_EQ(WordOf(found.output), 0x01020304u);
  const std::u16string longName16(longName.begin(), longName.end());
  // A name filling all units without a NUL is still found.
  EXPECT_EQ(WordOf(Control(h, IOCTL_QB70_DFU_READ_REGISTRY_VALUE, RegistryRead(longName16, 1), 4).output), 77u);
  // Any kind other than 1 is an invalid parameter.
  EXPECT_EQ(Control(h, IOCTL_QB70_DFU_READ_REGISTRY_VALUE, RegistryRead(u"SupportValue", 2), 4).status,
            STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(NT_SUCCESS(Control(h, IOCTL_QB70_DFU_READ_REGISTRY_VALUE, RegistryRead(u"Missing", 1), 4).status));
  // A value shorter than a word reads as 0, never as stale buffer bytes.
  host.system.io.SetSystemBufferFill(0xAB);
  const auto shortValue = Control(h, IOCTL_QB70_DFU_READ_REGISTRY_VALUE, RegistryRead(u"ShortValue", 1), 4);
  EXPECT_EQ(shortValue.status, STATUS_SUCCESS);
  EXPECT_EQ(shortValue.information, 4u);
  EXPECT_EQ(WordOf(shortValue.output), 0u);
}

}  // namespace
}  // namespace kxtest
