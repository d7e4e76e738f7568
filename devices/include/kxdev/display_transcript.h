// What the display product's UART bridge and its display chip saw and did,
// in virtual-time order: every bridge request, every envelope packet in
// either direction, and every frame, handshake and reset of the chip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kxsim/scheduler.h"

namespace kxdev {

struct DisplayEvent {
  enum class Kind {
    Request,      // a bridge request: request, value, index; IN data in bytes
    EnvelopeOut,  // UART bytes of an envelope packet from the host (without its 0x40)
    EnvelopeIn,   // UART bytes the bridge forwarded to the host (without its 0x40)
    Overrun,      // bytes the bridge's buffer had no room for (in bytes)
    Handshake,    // the chip's ROM loader answered the handshake byte
    Frame,        // a command frame the chip received: command, payload in bytes
    Answer,       // bytes the chip sent back (acknowledge, response frame, done)
    ChipReset,    // the chip went through a reset (note: why)
  };
  Kind kind = Kind::Request;
  kxsim::Ticks time = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint8_t command = 0;
  std::vector<uint8_t> bytes;
  // "stall", "bad crc", "nak", "bridge off", "unavailable", "held"... or empty.
  std::string note;
};

inline DisplayEvent MakeDisplayEvent(DisplayEvent::Kind kind, std::vector<uint8_t> bytes = {}, std::string note = {}) {
  DisplayEvent event;
  event.kind = kind;
  event.bytes = std::move(bytes);
  event.note = std::move(note);
  return event;
}

}  // namespace kxdev
