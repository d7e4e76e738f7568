// Builds the request that carries one call to the SDK library, scrambles it and
// forms the authentication word. No operating system here: the caller supplies
// the counter, the random number and the time.
#pragma once

#include <cstdint>

#include "bridge/talk_blocks.h"

namespace kx {

// One call's opcode and blocks, before it becomes a request.
struct TalkCall {
  uint32_t opcode;
  const void* input;
  uint32_t input_length;
  void* output;
  uint32_t output_length;
};

// What the request takes from its surroundings.
struct TalkContext {
  uint64_t timestamp;       // performance counter now
  uint32_t random15;        // pseudo-random number 0..32767
  uint64_t return_address;  // code that called the exported function
  uint64_t utc_ms_of_day;   // UTC time of day in milliseconds
};

uint32_t TalkCheckWord(uint64_t output_address, uint64_t input_address);
uint32_t TalkStamp(uint64_t timestamp, uint32_t random15);
TalkRequest BuildTalkRequest(const TalkCall& call, const TalkContext& context);

// Scrambles a 56-byte request in place (keystream, then byte exchange).
void ScrambleTalkRequest(uint8_t* bytes);

// The authentication word for a scrambled copy at `copy_address`.
uint32_t TalkAuthWord(uint64_t copy_address, uint64_t utc_ms_of_day);

// Builds, scrambles and sends one request through `talk`; returns the status
// (the low 32 bits of the result).
int32_t IssueTalk(TalkEntry talk, const TalkCall& call, const TalkContext& context);

}  // namespace kx
