// The per-thread error queue: a ring of 16 records holding at most 15 errors, dropping the oldest.
// err_push_error and the packed-code helpers are declared in internal/base.hpp.
#pragma once

#include <cstdint>

#include "internal/base.hpp"

namespace orv_lc {

struct ERR_RECORD {
  const char* file;  // not owned
  char* data;        // owned, C allocator
  uint32_t code;     // (library << 24) | (reason & 0xfff)
  uint16_t line;
};

inline constexpr unsigned kErrNumRecords = 16;

struct ERR_THREAD_QUEUE {
  ERR_RECORD records[kErrNumRecords];
  uint32_t head;  // index of the newest record
  uint32_t tail;  // index of the slot just before the oldest record
};

// The calling thread's queue, created and registered on first use; NULL when that is impossible.
ERR_THREAD_QUEUE* err_get_thread_queue();

uint32_t err_peek_oldest_code();
uint32_t err_peek_newest_code();
void err_clear_queue();
// Attaches a C-allocated string to the newest record; ownership always passes to the queue.
void err_set_data(char* text);
// printf-style text attached to the newest record.
void err_add_formatted_data(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Thread-exit destructor of a queue (NULL allowed).
void err_thread_queue_free(void* queue);

}  // namespace orv_lc
