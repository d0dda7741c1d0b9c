// Per-thread error queue, kept in thread-local slot 0.
#include "internal/err.hpp"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "internal/mem.hpp"
#include "internal/thread.hpp"

namespace orv_lc {
namespace {
// Keeps errors in a ring where head is the newest record and tail is the slot just before the
// oldest, so head equal to tail means empty and one slot always stays unused. Masking wraps the
// indices, which requires a power-of-two record count. Each record owns its data string, allocated
// with the C allocator. Queues are created on first use, even by a peek.
constexpr uint32_t kMask = kErrNumRecords - 1;

void clear_record(ERR_RECORD* record) {
  std::free(record->data);
  std::memset(record, 0, sizeof(*record));
}
}  // namespace

// Registered as the thread-local slot's destructor, so it frees the strings before the queue that
// holds them.
void err_thread_queue_free(void* queue) {
  auto* q = static_cast<ERR_THREAD_QUEUE*>(queue);
  if (q == nullptr) return;
  for (auto& record : q->records) std::free(record.data);
  std::free(q);
}

ERR_THREAD_QUEUE* err_get_thread_queue() {
  auto* queue = static_cast<ERR_THREAD_QUEUE*>(thread_local_get(kThreadLocalErrQueue));
  if (queue != nullptr) return queue;
  // The queue uses the C allocator: the library allocator may itself push errors.
  queue = static_cast<ERR_THREAD_QUEUE*>(std::calloc(1, sizeof(ERR_THREAD_QUEUE)));
  if (queue == nullptr) return nullptr;
  if (!thread_local_set(kThreadLocalErrQueue, queue, err_thread_queue_free)) return nullptr;
  return queue;
}

void err_push_error(int library, int reason, const char* file, unsigned line) {
  ERR_THREAD_QUEUE* queue = err_get_thread_queue();
  if (queue == nullptr) return;
  queue->head = (queue->head + 1) & kMask;
  // The ring is full, so tail moves on and the oldest record is dropped. With 16 slots, the 16th
  // push wraps head to 0, tail becomes 1, and the oldest is then slot 2.
  if (queue->head == queue->tail) queue->tail = (queue->tail + 1) & kMask;
  ERR_RECORD* record = &queue->records[queue->head];
  // A reused slot may still own a string from a dropped record; it is freed here.
  clear_record(record);
  record->file = file;
  record->code = err_pack(library, reason);
  record->line = static_cast<uint16_t>(line);
}

uint32_t err_peek_oldest_code() {
  ERR_THREAD_QUEUE* queue = err_get_thread_queue();
  if (queue == nullptr || queue->head == queue->tail) return 0;
  return queue->records[(queue->tail + 1) & kMask].code;
}

uint32_t err_peek_newest_code() {
  ERR_THREAD_QUEUE* queue = err_get_thread_queue();
  if (queue == nullptr || queue->head == queue->tail) return 0;
  return queue->records[queue->head].code;
}

void err_clear_queue() {
  ERR_THREAD_QUEUE* queue = err_get_thread_queue();
  if (queue == nullptr) return;
  for (auto& record : queue->records) clear_record(&record);
  queue->head = 0;
  queue->tail = 0;
}

// Takes ownership of text, which must come from malloc. It replaces the newest record's string, or
// is freed at once when there is no record to hold it.
void err_set_data(char* text) {
  ERR_THREAD_QUEUE* queue = err_get_thread_queue();
  if (queue == nullptr || queue->head == queue->tail) {
    std::free(text);
    return;
  }
  ERR_RECORD* record = &queue->records[queue->head];
  std::free(record->data);
  record->data = text;
}

void err_add_formatted_data(const char* format, ...) {
  char* text;
  va_list args;
  va_start(args, format);
  const int length = format_to_new_string(&text, format, args, /*use_system_allocator=*/true);
  va_end(args);
  // Formatting failed, so there is no string to attach and the newest record keeps its data.
  if (length < 0) return;
  err_set_data(text);
}

}  // namespace orv_lc
