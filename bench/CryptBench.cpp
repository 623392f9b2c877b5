// Crypt v1 against the bare cipher: encrypting and decrypting 64 MiB, and OpenSSL's ChaCha20-Poly1305 over
// the same bytes in 64 KiB chunks with one reused context.
//
// Two baselines: the cipher into a preallocated, already touched output (the ceiling), and the cipher into a
// fresh output obtained the way Crypt v1 must obtain it, since it returns a new buffer every call: reserved,
// advised to use huge pages and grown a chunk at a time. The first shows the whole cost of the format's
// interface, the second the cost of its per-chunk work (nonce, associated data, key derivation) alone.

#include "Quandrel/core/crypto/ContentCrypt.h"
#include "Quandrel/core/util/HugePages.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace {

using namespace quandrel;

constexpr std::size_t totalSize = 64u << 20;
constexpr std::size_t chunk = std::size_t(ContentCrypt::chunkSize);
constexpr std::size_t tag = ContentCrypt::tagLength;

const Bytes& plaintext() {
    static const Bytes bytes = [] {
        Bytes out(totalSize);
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
        }
        return out;
    }();
    return bytes;
}

const Bytes& fileSalt() {
    static const Bytes salt(ContentCrypt::fileSaltLength, 0x5a);
    return salt;
}

const Bytes& encryptedFile() {
    static const Bytes file = ContentCrypt::encrypt(plaintext(), "bench passphrase", "second", ByteView(fileSalt()));
    return file;
}

void BM_CryptV1Encrypt(benchmark::State& state) {
    const Bytes& input = plaintext();
    for (auto _ : state) {
        Bytes file = ContentCrypt::encrypt(input, "bench passphrase", "second", ByteView(fileSalt()));
        benchmark::DoNotOptimize(file.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(totalSize));
}

void BM_CryptV1Decrypt(benchmark::State& state) {
    const Bytes& file = encryptedFile();
    for (auto _ : state) {
        Bytes out = ContentCrypt::decrypt(file, "bench passphrase", "second");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(totalSize));
}

// A fresh output of `size` bytes, grown chunk by chunk by the caller, as Crypt v1 grows its own.
Bytes freshOutput(std::size_t size) {
    Bytes out;
    out.reserve(size);
    adviseHugePages(out.data(), size);
    return out;
}

struct RawCipher {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, 72> aad{};

    RawCipher(bool encrypting) {
        key.fill(0x11);
        const int ok = encrypting ? EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr)
                                  : EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
        if (ctx == nullptr || ok != 1) {
            throw std::runtime_error("EVP init failed");
        }
    }
    ~RawCipher() { EVP_CIPHER_CTX_free(ctx); }

    void setIndex(std::size_t index) {
        std::memcpy(nonce.data(), &index, sizeof index);
        std::memcpy(aad.data() + 64, &index, sizeof index);
    }
};

bool sealChunk(RawCipher& cipher, std::size_t index, const std::uint8_t* in, std::uint8_t* out) {
    int length = 0;
    cipher.setIndex(index);
    return EVP_EncryptInit_ex(cipher.ctx, nullptr, nullptr, nullptr, cipher.nonce.data()) == 1 &&
           EVP_EncryptUpdate(cipher.ctx, nullptr, &length, cipher.aad.data(), int(cipher.aad.size())) == 1 &&
           EVP_EncryptUpdate(cipher.ctx, out, &length, in, int(chunk)) == 1 &&
           EVP_EncryptFinal_ex(cipher.ctx, out + chunk, &length) == 1 &&
           EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_AEAD_GET_TAG, int(tag), out + chunk) == 1;
}

bool openChunk(RawCipher& cipher, std::size_t index, const std::uint8_t* in, std::uint8_t* out) {
    int length = 0;
    cipher.setIndex(index);
    return EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, nullptr, cipher.nonce.data()) == 1 &&
           EVP_DecryptUpdate(cipher.ctx, nullptr, &length, cipher.aad.data(), int(cipher.aad.size())) == 1 &&
           EVP_DecryptUpdate(cipher.ctx, out, &length, in, int(chunk)) == 1 &&
           EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_AEAD_SET_TAG, int(tag), const_cast<std::uint8_t*>(in + chunk)) ==
               1 &&
           EVP_DecryptFinal_ex(cipher.ctx, out + chunk, &length) == 1;
}

using ChunkStep = bool (*)(RawCipher&, std::size_t index, const std::uint8_t* in, std::uint8_t* out);

// Runs `step` over the 1024 chunks of `input` (inStride bytes apart) into outputs outStride bytes apart.
// range(0): 0 = one preallocated output for every run, 1 = a fresh output for each run.
void runChunks(benchmark::State& state, bool encrypting, ChunkStep step, const Bytes& input, std::size_t inStride,
               std::size_t outStride) {
    const std::size_t chunks = totalSize / chunk;
    const bool fresh = state.range(0) == 1;
    Bytes warm(fresh ? 0 : chunks * outStride);
    RawCipher cipher(encrypting);
    for (auto _ : state) {
        Bytes out = fresh ? freshOutput(chunks * outStride) : Bytes();
        Bytes& target = fresh ? out : warm;
        for (std::size_t index = 0; index < chunks; ++index) {
            if (fresh) {
                target.resize((index + 1) * outStride);
            }
            if (!step(cipher, index, input.data() + index * inStride, target.data() + index * outStride)) {
                state.SkipWithError("cipher failed");
                return;
            }
        }
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(totalSize));
}

void BM_OpenSslChaChaSeal(benchmark::State& state) {
    runChunks(state, true, sealChunk, plaintext(), chunk, chunk + tag);
}

void BM_OpenSslChaChaOpen(benchmark::State& state) {
    // Sealed once with the same per-chunk nonces, so that every open authenticates.
    static const Bytes sealed = [] {
        Bytes out(totalSize / chunk * (chunk + tag));
        RawCipher cipher(true);
        for (std::size_t index = 0; index < totalSize / chunk; ++index) {
            sealChunk(cipher, index, plaintext().data() + index * chunk, out.data() + index * (chunk + tag));
        }
        return out;
    }();
    runChunks(state, false, openChunk, sealed, chunk + tag, chunk);
}

} // namespace

BENCHMARK(BM_CryptV1Encrypt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSslChaChaSeal)->ArgName("freshOutput")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CryptV1Decrypt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSslChaChaOpen)->ArgName("freshOutput")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
