// AES and random-generator rows. AES: single blocks beside a reused EVP ECB context, counter mode
// beside EVP AES-CTR (both continue one key stream, no per-message set-up). Random bytes: a warmed
// thread's generator beside RAND_bytes, and the cost of a process's first request (measured in a
// fresh child process per iteration, manual time).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "orv_lc/aes.h"
#include "orv_lc/rand.h"
#include "rows.hpp"

namespace {

// Compares AES and random-byte generation with OpenSSL in pairs of rows whose names differ only in
// the last part. Keys and messages come from one fixed byte pattern, so both sides of an AES pair
// work on identical input. Contexts and key schedules are built before the loop, and cipher state
// carries over between iterations, leaving only the steady cost in the throughput figures. The
// first-request rows work the other way round: they fork a child per iteration and time a single
// draw in it.
std::vector<uint8_t> aes_input(size_t len) {
    std::vector<uint8_t> v(len);
    // The cast keeps the low eight bits, so the pattern runs 3, 32, 61 and wraps at index 9, where
    // 264 becomes 8.
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i * 29 + 3);
    return v;
}

void ours_aes_block(benchmark::State& state, size_t key_bytes) {
    std::vector<uint8_t> key = aes_input(key_bytes);
    orv_lc::AES_KEY_SCHEDULE ks;
    // The schedule takes the key size in bits: 16 bytes become 128, 32 become 256.
    orv_lc::aes_expand_encrypt_key(key.data(), static_cast<uint32_t>(8 * key_bytes), &ks);
    uint8_t block[16] = {1, 2, 3};
    for (auto _ : state) {
        // Encrypts in place, so each block's input is the previous output. That dependency keeps
        // blocks from overlapping, and the row shows the latency of one block, not parallel
        // throughput.
        ORV_LC_SYMBOL(AES_ecb_encrypt)(block, block, &ks, orv_lc::AES_ENCRYPT);
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 16));
}

void openssl_aes_block(benchmark::State& state, size_t key_bytes) {
    std::vector<uint8_t> key = aes_input(key_bytes);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, key_bytes == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, key.data(),
                       nullptr);
    // Every update is one whole block and no final call follows, so each call writes its 16 bytes
    // and nothing waits in the context.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    uint8_t block[16] = {1, 2, 3};
    int n = 0;
    for (auto _ : state) {
        // Chained in place like the other block row, so the two measure the same dependency.
        EVP_EncryptUpdate(ctx, block, &n, block, 16);
        benchmark::DoNotOptimize(block);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 16));
}

void ours_aes_ctr(benchmark::State& state, size_t key_bytes, size_t len) {
    std::vector<uint8_t> key = aes_input(key_bytes), msg = aes_input(len), out(len);
    orv_lc::AES_KEY_SCHEDULE ks;
    orv_lc::aes_block_fn block = nullptr;
    // One set-up call fills the schedule, returns the bulk counter function and stores the
    // single-block function, which the tail needs.
    orv_lc::aes_ctr32_fn ctr = ORV_LC_SYMBOL(aes_ctr_set_key)(&ks, nullptr, &block, key.data(), key_bytes);
    uint8_t counter[16] = {9, 8, 7};
    // Number of the next unused counter block. It is kept apart from the counter bytes and
    // advanced here by hand after each use.
    uint32_t c = 0;
    // 1350 bytes are 84 whole blocks and a tail of 6; 16384 bytes are 1024 blocks with no tail.
    const size_t blocks = len / 16, tail = len % 16;
    for (auto _ : state) {
        // Writes c big-endian into the last four bytes, as counter mode expects: 0x01020304
        // becomes 1, 2, 3, 4. The first twelve bytes stay fixed as the nonce.
        counter[12] = static_cast<uint8_t>(c >> 24), counter[13] = static_cast<uint8_t>(c >> 16);
        counter[14] = static_cast<uint8_t>(c >> 8), counter[15] = static_cast<uint8_t>(c);
        ctr(msg.data(), out.data(), blocks, &ks, counter);
        c += static_cast<uint32_t>(blocks);
        if (tail != 0) {
            uint8_t ksb[16];
            // The counter must be rewritten after c has moved past the bulk blocks, or the tail
            // would not get its own block. For 1350 bytes on the first pass, the bulk uses 0 to 83
            // and the tail 84.
            counter[12] = static_cast<uint8_t>(c >> 24), counter[13] = static_cast<uint8_t>(c >> 16);
            counter[14] = static_cast<uint8_t>(c >> 8), counter[15] = static_cast<uint8_t>(c);
            block(counter, ksb, &ks);
            for (size_t i = 0; i < tail; ++i) out[16 * blocks + i] = msg[16 * blocks + i] ^ ksb[i];
            // The tail used up a whole block, so the next message starts at a fresh one, here 85,
            // and the ten unused key stream bytes are dropped.
            ++c;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

void openssl_aes_ctr(benchmark::State& state, size_t key_bytes, size_t len) {
    std::vector<uint8_t> key = aes_input(key_bytes), msg = aes_input(len), out(len);
    // Same leading bytes and a zero low word, so the first message meets the same key stream as in
    // the paired row.
    uint8_t iv[16] = {9, 8, 7};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, key_bytes == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr(), nullptr, key.data(), iv);
    int n = 0;
    for (auto _ : state) {
        // EVP keeps the position within a block between updates, so after 1350 bytes the next
        // message begins six bytes into one.
        EVP_EncryptUpdate(ctx, out.data(), &n, msg.data(), static_cast<int>(len));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

void ours_rand(benchmark::State& state, size_t len) {
    std::vector<uint8_t> out(len);
    orv_lc::rand_fill_bytes(out.data(), len);  // warm: thread state, tree and seed source exist
    for (auto _ : state) {
        orv_lc::rand_fill_bytes(out.data(), len);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

void openssl_rand(benchmark::State& state, size_t len) {
    std::vector<uint8_t> out(len);
    // Takes the generator's one-time set-up out of the timed loop.
    RAND_bytes(out.data(), static_cast<int>(len));
    for (auto _ : state) {
        RAND_bytes(out.data(), static_cast<int>(len));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// The first request of a fresh process: each iteration forks a child that times its first
// 32-byte request and reports the nanoseconds through a pipe.
template <typename Draw>
void first_request(benchmark::State& state, Draw draw) {
    for (auto _ : state) {
        // A new pipe per iteration, since both ends are closed again before the next.
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            uint8_t out[32];
            const auto t0 = std::chrono::steady_clock::now();
            draw(out);
            const auto t1 = std::chrono::steady_clock::now();
            const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
            (void)!write(fds[1], &ns, sizeof(ns));
            // Leaves without running exit handlers or flushing stdio buffers copied from the
            // parent, which could otherwise print benchmark output twice.
            _exit(0);
        }
        // The parent must drop its own write end before reading; otherwise a child that ended
        // without writing would leave the read waiting forever. In that case ns stays 0.
        close(fds[1]);
        int64_t ns = 0;
        (void)!read(fds[0], &ns, sizeof(ns));
        close(fds[0]);
        // Reaps the child so that no zombie is left per iteration.
        waitpid(pid, nullptr, 0);
        // The library wants seconds: 250,000 ns is passed as 0.00025. Fork, pipe and wait are
        // therefore not counted.
        state.SetIterationTime(static_cast<double>(ns) * 1e-9);
    }
}

void register_rand_aes_rows() {
    for (size_t key_bytes : {size_t{16}, size_t{32}}) {
        const std::string aes = key_bytes == 16 ? "AES-128" : "AES-256";
        benchmark::RegisterBenchmark((aes + "/block/ours").c_str(), ours_aes_block, key_bytes);
        benchmark::RegisterBenchmark((aes + "/block/openssl").c_str(), openssl_aes_block, key_bytes);
        // The two lengths cover both paths of the counter loop, with a tail and without.
        for (size_t len : {size_t{1350}, size_t{16384}}) {
            const std::string row = aes + "-CTR/" + (len == 1350 ? "1350B" : "16KiB");
            benchmark::RegisterBenchmark((row + "/ours").c_str(), ours_aes_ctr, key_bytes, len);
            benchmark::RegisterBenchmark((row + "/openssl").c_str(), openssl_aes_ctr, key_bytes, len);
        }
    }
    for (size_t len : {size_t{32}, size_t{4096}}) {
        const std::string row = std::string("RAND/") + (len == 32 ? "32B" : "4KiB");
        benchmark::RegisterBenchmark((row + "/ours").c_str(), ours_rand, len);
        benchmark::RegisterBenchmark((row + "/openssl").c_str(), openssl_rand, len);
    }
    // UseManualTime makes the library use the child's reported time. The count is fixed at 20
    // because every iteration costs a process. The lambda draws 32 bytes, exactly the size of the
    // child's buffer.
    benchmark::RegisterBenchmark(
        "RAND/first-request/ours",
        [](benchmark::State& s) { first_request(s, [](uint8_t* out) { orv_lc::rand_fill_bytes(out, 32); }); })
        ->UseManualTime()
        ->Iterations(20);
    benchmark::RegisterBenchmark(
        "RAND/first-request/openssl",
        [](benchmark::State& s) { first_request(s, [](uint8_t* out) { RAND_bytes(out, 32); }); })
        ->UseManualTime()
        ->Iterations(20);
}

const crypto_bench::AreaRows kRandAesRows(register_rand_aes_rows);

}  // namespace
