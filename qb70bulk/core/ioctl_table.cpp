// The rows of the device-control table. Codes of operations this build does
// not contain (firmware updates, memory images, sector and section writes,
// EEPROM rewrite) have no row yet: they reach the
// sequential queue and complete as unknown codes do.
#include "ioctl_table.h"

#include "display/nvds.h"
#include "ioctl_display_records.h"
#include "transport/usb_requests.h"

namespace {

// Used on the two version rows. Their input may be absent (0 bytes), but any input that is present
// must reach sizeof(ULONG): 0 bytes passes, 2 bytes fails retrieval, 4 bytes passes.
constexpr ULONG kOptional = QB70_IOCTL_INPUT_OPTIONAL;
// The dispatcher tests this before any buffer is retrieved. On a device without the DFU interface,
// a row with this flag completes with STATUS_INVALID_DEVICE_REQUEST, whatever its buffers hold.
constexpr ULONG kDfu = QB70_IOCTL_REQUIRES_DFU;
// Lets a row whose OutputMinimum is 0 still receive an output of any size. The whole-store and
// tagged NVDS reads answer either with a size or with the data, and the descriptor read can return
// any length.
constexpr ULONG kAnyOutput = QB70_IOCTL_OUTPUT_ANY;
// The parallel rows are the packet services. They skip the DeviceLayout check, so they answer
// while the sequential queue is busy with a display or DFU operation.
constexpr QB70_IOCTL_QUEUE kPar = Qb70QueueParallel;
// Sequential rows first need DeviceLayout, which exists only once the hardware is prepared. They
// then run one at a time per device, so a display store operation never overlaps another.
constexpr QB70_IOCTL_QUEUE kSeq = Qb70QueueSequential;

// Minimums that depend on the device (the send's input, the instance
// string, the MCU entries) are retrieved by their handlers.
const QB70_IOCTL_ROW kRows[] = {
    {IOCTL_QB70_REGISTER_NOTIFICATION, kPar, 0, 0, 0, Qb70IoctlRegisterNotification, nullptr},
    {IOCTL_QB70_UNREGISTER_NOTIFICATION, kPar, 0, 0, 0, Qb70IoctlUnregisterNotification, nullptr},
    {IOCTL_QB70_WAIT_NOTIFICATION, kPar, 0, QB70_NOTIFICATION_RECORD_SIZE, 0, Qb70IoctlWaitNotification, nullptr},
    {IOCTL_QB70_READ_PACKET, kPar, 0, 0, 0, Qb70IoctlReadPacket, nullptr},
    {IOCTL_QB70_SEND_PACKET, kPar, 0, 0, 0, Qb70IoctlSendPacket, nullptr},
    {IOCTL_QB70_GET_DISPLAY_CONNECTED, kPar, 0, sizeof(ULONG), 0, Qb70IoctlGetDisplayConnected, nullptr},

    {IOCTL_QB70_GET_BASIC_CAPS, kSeq, 0, sizeof(BASIC_CAPS), 0, Qb70IoctlGetBasicCaps, nullptr},
    {IOCTL_QB70_GET_PRODUCT_TYPE, kSeq, 0, sizeof(ULONG), 0, Qb70IoctlGetProductType, nullptr},
    {IOCTL_QB70_GET_FIRMWARE_VERSION, kSeq, sizeof(ULONG), sizeof(ULONG), kOptional, Qb70IoctlGetFirmwareVersion,
     nullptr},
    {IOCTL_QB70_GET_MAIN_BOOTLOADER_VERSION, kSeq, sizeof(ULONG), sizeof(ULONG), kOptional,
     Qb70IoctlGetMainBootloaderVersion, nullptr},
    {IOCTL_QB70_GET_UPDATE_COUNT, kSeq, 0, sizeof(ULONG), 0, Qb70IoctlGetUpdateCount, nullptr},
    {IOCTL_QB70_GET_INSTANCE_STRING_SIZE, kSeq, 0, sizeof(ULONG), 0, Qb70IoctlGetInstanceStringSize, nullptr},
    {IOCTL_QB70_GET_INSTANCE_STRING, kSeq, 0, 0, 0, Qb70IoctlGetInstanceString, nullptr},
    {IOCTL_QB70_GET_SERIAL_NUMBER, kSeq, 0, sizeof(ULONG), 0, Qb70IoctlGetSerialNumber, nullptr},
    {IOCTL_QB70_GET_BOOTLOADER_VERSION, kSeq, 0, sizeof(ULONG), 0, Qb70IoctlGetBootloaderVersion, nullptr},
    {IOCTL_QB70_SEND_REQUEST_24, kSeq, 0, 0, 0, Qb70IoctlSendRequest24, nullptr},
    {IOCTL_QB70_GET_CHECKSUM, kSeq, 0, sizeof(ULONG), 0, Qb70IoctlGetChecksum, nullptr},
    {IOCTL_QB70_GET_MCU_ENTRIES, kSeq, 0, 0, 0, Qb70IoctlGetMcuEntries, nullptr},
    {IOCTL_QB70_GET_BULK_MODE, kSeq, 0, sizeof(ULONG), 0, Qb70IoctlGetBulkMode, nullptr},
    {IOCTL_QB70_SET_BULK_MODE, kSeq, sizeof(ULONG), 0, 0, Qb70IoctlSetBulkMode, nullptr},
    {IOCTL_QB70_GET_DEVICE_LAYOUT, kSeq, 0, sizeof(DEVICE_LAYOUT), 0, Qb70IoctlGetDeviceLayout, nullptr},

    // The display module. Inputs above the table's copy (the tagged write,
    // the whole-store write) and words behind a product gate are retrieved
    // by their handlers.
    {IOCTL_QB70_NVDS_READ, kSeq, 0, 0, kAnyOutput, Qb70IoctlNvdsRead, nullptr},
    {IOCTL_QB70_NVDS_TAG_READ, kSeq, sizeof(BTDisplayQNTagParams), 0, kAnyOutput, Qb70IoctlNvdsTagRead, nullptr},
    {IOCTL_QB70_NVDS_TAG_WRITE, kSeq, 0, sizeof(QB70_NVDS_WRITE_RESULT), 0, Qb70IoctlNvdsTagWrite, nullptr},
    {IOCTL_QB70_NVDS_TAG_ERASE, kSeq, sizeof(BTDisplayQNTagEraseParams), sizeof(ULONG), 0, Qb70IoctlNvdsTagErase,
     nullptr},
    {IOCTL_QB70_NVDS_ERASE, kSeq, sizeof(QB70_NVDS_ERASE_REQUEST), sizeof(ULONG), 0, Qb70IoctlNvdsErase, nullptr},
    {IOCTL_QB70_NVDS_WRITE, kSeq, 0, sizeof(QB70_NVDS_WRITE_RESULT), 0, Qb70IoctlNvdsWrite, nullptr},
    {IOCTL_QB70_NVDS_READ_RECORD_NONEMPTY, kSeq, sizeof(BTDisplayQNOpParams), sizeof(QB70_NVDS_READ_RECORD), 0,
     Qb70IoctlNvdsReadRecordNonEmpty, nullptr},
    {IOCTL_QB70_NVDS_TAG_READ_RECORD, kSeq, sizeof(BTDisplayQNTagParams), sizeof(QB70_NVDS_TAG_READ_RECORD), 0,
     Qb70IoctlNvdsTagReadRecord, nullptr},
    {IOCTL_QB70_NVDS_READ_RECORD, kSeq, sizeof(BTDisplayQNOpParams), sizeof(QB70_NVDS_READ_RECORD), 0,
     Qb70IoctlNvdsReadRecord, nullptr},
    {IOCTL_QB70_DISPLAY_UART_FREQ, kSeq, 0, 0, 0, Qb70IoctlDisplayUartFreq, nullptr},
    {IOCTL_QB70_DISPLAY_BOARD_REVISION, kSeq, 0, 0, 0, Qb70IoctlDisplayBoardRevision, nullptr},
    {IOCTL_QB70_DISPLAY_PRESENT, kSeq, 0, 0, 0, Qb70IoctlDisplayPresent, nullptr},
    {IOCTL_QB70_DISPLAY_LINK_TEST, kSeq, sizeof(ULONG), sizeof(ULONG), 0, Qb70IoctlDisplayLinkTest, nullptr},

    {IOCTL_QB70_DFU_GET_INTERFACE_VERSION, kSeq, 0, sizeof(QB70_INTERFACE_VERSION_RECORD), kDfu,
     Qb70IoctlGetInterfaceVersion, nullptr},
    {IOCTL_QB70_DFU_CONTROL_OUT, kSeq, sizeof(QB70_CONTROL_REQUEST), 0, 0, Qb70IoctlControlTransferOut, nullptr},
    {IOCTL_QB70_DFU_CONTROL_IN, kSeq, sizeof(QB70_CONTROL_REQUEST), 0, 0, Qb70IoctlControlTransferIn, nullptr},
    {IOCTL_QB70_DFU_GET_DESCRIPTOR, kSeq, sizeof(QB70_DESCRIPTOR_SELECTOR), 0, kAnyOutput, Qb70IoctlGetDescriptor,
     nullptr},
    {IOCTL_QB70_DFU_GET_DEVICE_IDENTITY, kSeq, 0, sizeof(QB70_DEVICE_IDENTITY_RECORD), kDfu,
     Qb70IoctlGetDeviceIdentity, nullptr},
    {IOCTL_QB70_DFU_GET_IDENTITY, kSeq, 0, sizeof(QB70_DFU_IDENTITY_RECORD), kDfu, Qb70IoctlGetDfuIdentity, nullptr},
    {IOCTL_QB70_DFU_GET_EXTENDED_CAPS, kSeq, 0, QB70_EXTENDED_CAPS_SIZE, kDfu, Qb70IoctlGetExtendedCaps, nullptr},
    {IOCTL_QB70_DFU_READ_REGISTRY_VALUE, kSeq, sizeof(QB70_REGISTRY_READ_REQUEST), sizeof(ULONG), 0,
     Qb70IoctlReadRegistryValue, nullptr},
    {IOCTL_QB70_DFU_CYCLE_PORT, kSeq, 0, 0, 0, Qb70IoctlCyclePort, nullptr},
    {IOCTL_QB70_DFU_RESET_PORT, kSeq, 0, 0, 0, Qb70IoctlResetPort, nullptr},
};

// QB70_IOCTL_CALL::Input holds QB70_IOCTL_INPUT_COPY_BYTES (260). A row whose InputMinimum is
// larger could not be copied, so these asserts stop the build if either record grows past that
// size. The 4128-byte whole-store write and the tagged write list no input minimum; their handlers
// retrieve those inputs themselves.
static_assert(sizeof(QB70_REGISTRY_READ_REQUEST) <= QB70_IOCTL_INPUT_COPY_BYTES, "every row's input fits the copy");
static_assert(sizeof(BTDisplayQNTagEraseParams) <= QB70_IOCTL_INPUT_COPY_BYTES, "every row's input fits the copy");

}  // namespace

// Returns a pointer into the static constant table, which stays valid for as long as the driver is
// loaded. A null return sends the request to the sequential queue, where it completes as an
// unknown code does.
const QB70_IOCTL_ROW* Qb70FindIoctlRow(ULONG code) {
  // This is a linear scan that takes the first row whose code matches. A code without a row, such
  // as a firmware-update code, is compared against every row before null is returned.
  for (const QB70_IOCTL_ROW& row : kRows)
    if (row.Code == code) return &row;
  return nullptr;
}
