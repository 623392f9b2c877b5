#include "Quandrel/core/pairing/PairingInput.h"

#include <benchmark/benchmark.h>

namespace {

// One pairing's key derivation: 210000 rounds of PBKDF2-HMAC-SHA-256 over a normalised code.
void BM_PairingDeriveKey(benchmark::State& state) {
    const quandrel::Bytes salt(16, 0x5a);
    for (auto _ : state) {
        benchmark::DoNotOptimize(quandrel::PairingInput::deriveKey("k7qp-2mzx", salt));
    }
}
BENCHMARK(BM_PairingDeriveKey)->Unit(benchmark::kMillisecond);

} // namespace
