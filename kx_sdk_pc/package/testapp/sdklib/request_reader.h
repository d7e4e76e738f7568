// The stand-in SDK library's reader of the bridge's requests: undoes the
// scrambler and checks tag, check word, stamp and authentication word. Written
// from the channel format (offsets and constants), sharing no code with the
// bridge's encoder, so that a mistake on one side cannot hide in both.
#pragma once

#include <cstdint>

namespace kxsim {

inline constexpr uint32_t kRequestBytes = 56;

struct DecodedRequest {
  uint32_t stamp;
  uint32_t tag;
  uint32_t opcode;
  uint64_t timestamp;
  uint64_t output_address;
  uint64_t input_address;
  uint64_t return_address;
  uint32_t output_length;
  uint32_t input_length;
  uint32_t check_word;
};

enum class RequestFault : uint32_t {
  kNone = 0,
  kTag = 1,        // not "X2PG"
  kCheckWord = 2,  // does not cancel the block addresses
  kStamp = 3,      // halves are not the expected request-table entries
  kAuthWord = 4,   // wrong check byte, count byte or time
};

// Undoes both scrambling steps of a request as received.
DecodedRequest DescrambleRequest(const uint8_t* scrambled);

// Checks a decoded request against the authentication word that came with it,
// the address it came at, and the receiver's UTC time of day in milliseconds.
RequestFault VerifyRequest(const DecodedRequest& request, uint32_t auth_word,
                           uint64_t request_address, uint64_t utc_ms_of_day_now);

}  // namespace kxsim
