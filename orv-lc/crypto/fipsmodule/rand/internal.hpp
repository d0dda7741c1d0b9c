// The random generator: kernel entropy, RDRAND, the CTR-DRBG, the entropy-source tables and the
// per-thread generator. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/thread.hpp"
#include "orv_lc/aes.h"
#include "orv_lc/rand.h"

namespace orv_lc {

struct jitter_collector;

// ---- kernel entropy ------------------------------------------------------------------------------
// 1 when the buffer was filled, 0 on failure (errno tells why). `wait_for_pool` waits (once per
// process) for the kernel's pool to be initialised.
int os_entropy_fill(uint8_t* out, size_t len, int wait_for_pool);
// Fills the buffer, waiting for the pool if needed; never returns on failure.
void rand_os_fill(uint8_t* out, size_t len);
// 1 when filled without waiting; 0 when the kernel's pool is not ready yet (the buffer is zeroed).
int os_entropy_fill_opportunistic(uint8_t* out, size_t len);
// 1 after filling 48 bytes with rand_os_fill.
int rand_os_seed_48(uint8_t out[48]);

// ---- RDRAND --------------------------------------------------------------------------------------
struct rand_entropy_source;
// 1 when every 8-byte word of `len` (a multiple of 8) came from RDRAND; 0 on the first failure.
int rdrand_words(uint8_t* out, size_t len);
// 1 on success; 0 for a length of 0 or not a multiple of 8, or after 10 failed passes.
int rdrand_fill(uint8_t* out, size_t len);
// 32 bytes through rdrand_fill; the source argument is ignored.
int rdrand_32_bytes(rand_entropy_source* source, uint8_t out[32]);

// ---- CTR-DRBG (SP 800-90A, AES-256, no derivation function) ----------------------------------
inline constexpr size_t kCtrDrbgEntropyLen = 48;
inline constexpr size_t kCtrDrbgMaxGenerate = 65536;
inline constexpr uint64_t kCtrDrbgMaxReseed = uint64_t{1} << 48;

struct ctr_drbg_state {
  AES_KEY_SCHEDULE ks;
  aes_block_fn block;
  aes_ctr32_fn ctr;
  uint8_t v[16];
  uint64_t reseed_counter;
};

// Each returns 1, or 0 (state unchanged) for a refused argument.
int ctr_drbg_instantiate(ctr_drbg_state* drbg, const uint8_t entropy[48],
                         const uint8_t* personalization, size_t personalization_len);
int ctr_drbg_reseed(ctr_drbg_state* drbg, const uint8_t entropy[48], const uint8_t* additional,
                    size_t additional_len);
int ctr_drbg_generate(ctr_drbg_state* drbg, uint8_t* out, size_t out_len, const uint8_t* additional,
                      size_t additional_len);
void ctr_drbg_clear(ctr_drbg_state* drbg);

// ---- entropy sources -----------------------------------------------------------------------------
struct RAND_ENTROPY_METHODS {
  int (*initialise)(rand_entropy_source* source);
  void (*refresh)(rand_entropy_source* source);
  void (*release)(rand_entropy_source* source);
  int (*seed)(rand_entropy_source* source, uint8_t out[48]);
  int (*extra_entropy)(rand_entropy_source* source, uint8_t out[48]);
  int (*prediction_resistance)(rand_entropy_source* source, uint8_t out[32]);
  uint32_t id;
};

struct rand_entropy_source {
  void* state;
  const RAND_ENTROPY_METHODS* methods;
};

// A tree-level generator: the process-wide seed source (global) or a thread's own tree.
struct rand_tree {
  uint8_t global;
  ctr_drbg_state drbg;
  uint64_t reseed_interval;
  uint64_t seedings;
  uint64_t ube_generation;
  uint8_t protection;
  jitter_collector* jitter;
};

// The thread's generator, in thread-local slot 5.
struct rand_thread_state {
  ctr_drbg_state drbg;
  uint64_t generate_calls;
  uint64_t reseeds;
  uint64_t ube_generation;
  rand_entropy_source* source;
  rand_thread_state* next;
  rand_thread_state* prev;
  RwLock clear_lock;
};

// Table 1 (tree source, id 1) and table 2 (kernel source, id 2), each built once.
const RAND_ENTROPY_METHODS* rand_tree_methods();
const RAND_ENTROPY_METHODS* rand_os_methods();

rand_entropy_source* rand_entropy_source_create();
int rand_tree_init(rand_entropy_source* source);
void rand_tree_refresh(rand_entropy_source* source);
void rand_tree_release(rand_entropy_source* source);
int rand_tree_seed_slot(rand_entropy_source* source, uint8_t out[48]);
void rand_tree_get_seed(rand_tree* tree, uint8_t out[48]);
void rand_thread_state_free(void* state);

// The core: `use_input` mixes the caller's 32 bytes into the prediction-resistance input.
int rand_bytes_with_input(int slot, uint8_t* out, size_t len, const uint8_t input[32],
                          int use_input);

// ---- testing hooks and counters ------------------------------------------------------------------
// Substitutes another entropy table for every source created after the call (null: the usual one).
void rand_testing_override_methods(const RAND_ENTROPY_METHODS* methods);
// Process-wide counts of what the generator did, for tests.
struct RandCounters {
  uint64_t thread_states_created;
  uint64_t thread_states_freed;
  uint64_t thread_reseeds;
  uint64_t tree_reseeds;
  uint64_t seed_source_reseeds;
  uint64_t jitter_reads;
};
RandCounters rand_counters();
// The calling thread's state, or null.
const rand_thread_state* rand_current_thread_state();
// The seed source's seeding count (0 when it does not exist).
uint64_t rand_seed_source_seedings();

}  // namespace orv_lc
