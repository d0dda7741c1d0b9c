#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "internal/err.hpp"
#include "internal/thread.hpp"

namespace orv_lc {
namespace {

char* c_string(const char* text) {
  char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  std::strcpy(copy, text);
  return copy;
}

// Each case runs on a fresh thread, so it starts with no queue at all.
template <typename F>
void on_fresh_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST(ErrQueue, RingHoldsFifteenAndDropsTheOldest) {
  struct Case {
    int pushes;
    int oldest;  // reason of the oldest record still held (0: queue empty)
  };
  const Case cases[] = {{0, 0}, {1, 1}, {14, 1}, {15, 1}, {16, 2}, {17, 3}, {31, 17}, {40, 26}};
  for (const Case& c : cases) {
    on_fresh_thread([&] {
      for (int i = 1; i <= c.pushes; ++i) ORV_LC_PUT_ERROR(err_lib::kBn, i);
      EXPECT_EQ(err_peek_oldest_code(), c.oldest ? err_pack(3, c.oldest) : 0u) << c.pushes;
      EXPECT_EQ(err_peek_newest_code(), c.pushes ? err_pack(3, c.pushes) : 0u) << c.pushes;
      const ERR_THREAD_QUEUE* q = err_get_thread_queue();
      const uint32_t held = (q->head - q->tail) & 15;
      EXPECT_EQ(held, static_cast<uint32_t>(c.pushes < 15 ? c.pushes : 15)) << c.pushes;
    });
  }
}

TEST(ErrQueue, PackedCodes) {
  struct Case {
    int library, reason;
    uint32_t code;
  };
  const Case cases[] = {
      {6, 128, (6u << 24) + 128}, {14, 65, 0x0e000041},
      {3, 0x1fff, 0x03000fff},  // reason keeps its low 12 bits only
      {31, 28, 0x1f00001c},       {255, 0xfff, 0xff000fff},
  };
  for (const Case& c : cases) {
    err_clear_queue();
    err_push_error(c.library, c.reason, "file", 1);
    EXPECT_EQ(err_peek_newest_code(), c.code);
    EXPECT_EQ(err_lib_of(c.code), c.library);
    EXPECT_EQ(err_reason_of(c.code), c.reason & 0xfff);
  }
  err_clear_queue();
}

TEST(ErrQueue, RecordKeepsFileAndSixteenBitLine) {
  on_fresh_thread([] {
    err_push_error(4, 125, "orv-lc/crypto/rsa", 70000);
    const ERR_THREAD_QUEUE* q = err_get_thread_queue();
    EXPECT_STREQ(q->records[q->head].file, "orv-lc/crypto/rsa");
    EXPECT_EQ(q->records[q->head].line, 70000 & 0xffff);
    EXPECT_EQ(q->records[q->head].data, nullptr);
  });
}

TEST(ErrQueue, DataAttachesToTheNewestRecord) {
  on_fresh_thread([] {
    // Empty queue: the string is freed (LSan would report it otherwise) and nothing is queued.
    err_set_data(c_string("lost"));
    EXPECT_EQ(err_peek_newest_code(), 0u);

    ORV_LC_PUT_ERROR(6, 100);
    ORV_LC_PUT_ERROR(6, 128);
    err_set_data(c_string("first"));
    err_add_formatted_data("algorithm %d", 424242);  // replaces (and frees) "first"
    const ERR_THREAD_QUEUE* q = err_get_thread_queue();
    EXPECT_STREQ(q->records[q->head].data, "algorithm 424242");
    EXPECT_EQ(q->records[(q->head - 1) & 15].data, nullptr);

    // Longer than the formatter's first buffer.
    const std::string long_text(100, 'x');
    err_add_formatted_data("%s/%d", long_text.c_str(), 7);
    EXPECT_EQ(std::string(q->records[q->head].data), long_text + "/7");
  });
}

TEST(ErrQueue, DroppedRecordsReleaseTheirDataWhenTheSlotIsReused) {
  on_fresh_thread([] {
    // Every record carries data; 40 pushes reuse every slot twice. Anything not freed on reuse
    // shows up as a leak under LSan.
    for (int i = 0; i < 40; ++i) {
      ORV_LC_PUT_ERROR(14, 68);
      err_add_formatted_data("record %d", i);
    }
    const ERR_THREAD_QUEUE* q = err_get_thread_queue();
    EXPECT_STREQ(q->records[q->head].data, "record 39");
    EXPECT_STREQ(q->records[(q->tail + 1) & 15].data, "record 25");
  });
}

TEST(ErrQueue, ClearResetsIndicesAndData) {
  on_fresh_thread([] {
    for (int i = 0; i < 20; ++i) ORV_LC_PUT_ERROR(29, 100 + i);
    err_set_data(c_string("data"));
    err_clear_queue();
    const ERR_THREAD_QUEUE* q = err_get_thread_queue();
    EXPECT_EQ(q->head, 0u);
    EXPECT_EQ(q->tail, 0u);
    for (const ERR_RECORD& r : q->records) EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(err_peek_oldest_code(), 0u);
    EXPECT_EQ(err_peek_newest_code(), 0u);
  });
}

TEST(ErrQueue, EachThreadHasItsOwnQueueFreedAtExit) {
  err_clear_queue();
  ORV_LC_PUT_ERROR(3, 1);
  for (int t = 0; t < 8; ++t) {
    on_fresh_thread([t] {
      EXPECT_EQ(err_peek_newest_code(), 0u);
      ORV_LC_PUT_ERROR(5, 100 + t);
      err_add_formatted_data("thread %d", t);
      EXPECT_NE(thread_local_get(kThreadLocalErrQueue), nullptr);
      // The queue and its data are released by the slot destructor at thread exit (LSan checks).
    });
  }
  EXPECT_EQ(err_peek_newest_code(), err_pack(3, 1));
  err_clear_queue();
}

}  // namespace
}  // namespace orv_lc
