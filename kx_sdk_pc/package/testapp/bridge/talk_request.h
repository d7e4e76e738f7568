// Builds the request that carries one call to the SDK library, scrambles it and
// forms the authentication word. No operating system here: the caller supplies
// the counter, the random number and the time.
#pragma once

#include <cstdint>

#include "bridge/talk_blocks.h"

namespace kx {

// One call's opcode and blocks, before it becomes a request.
struct TalkCall {
  uint32_t Opcode;
  const void* Input;
  uint32_t InputLength;
  void* Output;
  uint32_t OutputLength;
};

// What the request takes from its surroundings.
struct TalkContext {
  uint64_t Timestamp;       // performance counter now
  uint32_t Random15;        // pseudo-random number 0..32767
  uint64_t ReturnAddress;  // code that called the exported function
  uint64_t UtcMsOfDay;   // UTC time of day in milliseconds
};

uint32_t TalkCheckWord(uint64_t outputAddress, uint64_t inputAddress);
uint32_t TalkStamp(uint64_t timestamp, uint32_t random15);
TalkRequest BuildTalkRequest(const TalkCall& call, const TalkContext& context);

// Scrambles a 56-byte request in place (keystream, then byte exchange).
void ScrambleTalkRequest(uint8_t* bytes);

// The authentication word for a scrambled copy at `copyAddress`.
uint32_t TalkAuthWord(uint64_t copyAddress, uint64_t utcMsOfDay);

// Builds, scrambles and sends one request through `talk`; returns the status
// (the low 32 bits of the result).
int32_t IssueTalk(TalkEntry talk, const TalkCall& call, const TalkContext& context);

}  // namespace kx
