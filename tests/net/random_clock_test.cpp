// Random bytes and the millisecond wall clock.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include "cx.h"

namespace {

TEST(Random, FillsEveryRequestedByte) {
  // Canaries around the requested range must stay; the range must change.
  unsigned char a[66], b[66];
  memset(a, 0, sizeof(a));
  memset(b, 0, sizeof(b));
  a[0] = a[65] = b[0] = b[65] = 0x5a;
  cx_random(a + 1, 64);
  cx_random(b + 1, 64);
  EXPECT_EQ(a[0], 0x5a);
  EXPECT_EQ(a[65], 0x5a);
  EXPECT_NE(memcmp(a + 1, b + 1, 64), 0);
  int zero_words = 0;
  for (int i = 0; i < 16; i++) zero_words += memcmp(a + 1 + 4 * i, "\0\0\0\0", 4) == 0;
  EXPECT_LT(zero_words, 2);
  cx_random(a, 0);  // nothing to do, nothing touched
  EXPECT_EQ(a[0], 0x5a);
}

TEST(Clock, MillisIsTheWallClock) {
  uint64_t before = (uint64_t) time(nullptr) * 1000;
  uint64_t now = cx_millis();
  uint64_t after = (uint64_t) time(nullptr) * 1000 + 1000;
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
