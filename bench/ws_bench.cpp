// WebSocket reading: unmasking eight bytes at a time against the bytewise
// rule, with memcpy of the same bytes as the floor; and decoding whole frames
// of 1 KiB, 64 KiB and 1 MiB as the connection loop reads them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "relay/ws/decode.h"

namespace {
namespace ws_bench {

constexpr uint8_t kKey[4] = {0x37, 0xFA, 0x21, 0x3D};

std::string random_bytes(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The rule as RFC 6455 states it, one byte at a time; kept from being
// vectorised so that it shows what a byte loop costs.
__attribute__((optimize("no-tree-vectorize"))) void unmask_bytewise(char* p, size_t n, const uint8_t key[4]) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(static_cast<uint8_t>(p[i]) ^ key[i & 3]);
}

void BM_UnmaskEightBytesAtATime(benchmark::State& state) {
  std::string data = random_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    kavro::unmask(data.data(), data.size(), kKey);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_UnmaskEightBytesAtATime)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_UnmaskBytewise(benchmark::State& state) {
  std::string data = random_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    unmask_bytewise(data.data(), data.size(), kKey);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_UnmaskBytewise)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

// The floor: copying the same bytes once.
void BM_MemcpyFloor(benchmark::State& state) {
  const std::string from = random_bytes(static_cast<size_t>(state.range(0)));
  std::string to(from.size(), '\0');
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MemcpyFloor)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

// One masked binary frame per iteration: copied into the reader's spare room
// as a socket read would, then decoded into a message.
void BM_DecodeFrame(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string payload = random_bytes(n);
  std::string frame;
  frame.push_back(static_cast<char>(0x82));
  if (n <= 125) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>(n >> (8 * i)));
  }
  frame.append(reinterpret_cast<const char*>(kKey), 4);
  frame += payload;

  kavro::FrameReader reader(16 << 20);
  kavro::WsMessage message;
  kavro::WsError error;
  for (auto _ : state) {
    reader.reserve_more(frame.size());
    std::memcpy(reader.spare().data(), frame.data(), frame.size());
    reader.commit(frame.size());
    if (reader.decode(message, error) != kavro::FrameReader::Status::message) {
      state.SkipWithError("the frame did not decode");
      break;
    }
    benchmark::DoNotOptimize(message.payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeFrame)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace ws_bench
}  // namespace
