// Growable byte buffers: the growth rule, insertion, clamped removal with
// wiping, and resizing.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "cx.h"

namespace {

// Checks a growable byte buffer against tables of offsets, sizes and expected contents, looking at
// the struct's buf, size and len directly as well as at return values. The content helper turns
// the used bytes into a string and leaves buf alone when len is 0, as buf is null after a resize
// to 0. The zero_from helper looks at bytes past len too, which is how the tests see that spare or
// vacated space is zeroed.
std::string content(const cx_iobuf &io) {
  return io.len == 0 ? std::string() : std::string((const char *) io.buf, io.len);
}

// The range is half open and may run past len but not past size, since it reads the allocation
// itself.
bool zero_from(const cx_iobuf &io, size_t from, size_t to) {
  for (size_t i = from; i < to; i++)
    if (io.buf[i] != 0) return false;
  return true;
}

// Owns its buffer for one scope, so a failed ASSERT still frees it; don't copy it, or two
// destructors would free the same block.
class Buf {
 public:
  explicit Buf(const std::string &s = "") {
    cx_iobuf_init(&io, 0);
    cx_iobuf_add(&io, 0, s.data(), s.size(), CX_IO_SIZE);
  }
  ~Buf() { cx_iobuf_free(&io); }
  cx_iobuf io;
};

// Growth goes to a multiple strictly above the need: 2048 bytes into an empty buffer give 4096,
// not 2048. Without growth an exact fit is fine, so 2000+48 stays at 2048 while 2000+49 moves on
// to 4096. The chunk need not be a power of two: 25 bytes in chunks of 10 give 30.
TEST(IoBuf, GrowsToTheSmallestChunkMultipleAboveNeed) {
  struct Case {
    size_t before, add, chunk, size, len;
  } cases[] = {
      {0, 1, 2048, 2048, 1},        {0, 100, 2048, 2048, 100},
      {0, 2048, 2048, 4096, 2048},  {2000, 48, 2048, 2048, 2048},
      {2000, 49, 2048, 4096, 2049}, {0, 25, 10, 30, 25},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.before) + "+" + std::to_string(k.add));
    std::string first(k.before, 'a'), second(k.add, 'b');
    cx_iobuf io;
    cx_iobuf_init(&io, 0);
    cx_iobuf_add(&io, 0, first.data(), first.size(), k.chunk);
    EXPECT_EQ(cx_iobuf_add(&io, io.len, second.data(), second.size(), k.chunk), k.add);
    EXPECT_EQ(io.size, k.size);
    EXPECT_EQ(content(io), first + second);
    EXPECT_TRUE(zero_from(io, io.len, io.size));
    cx_iobuf_free(&io);
  }
}

TEST(IoBuf, InsertsAtOffset) {
  struct Case {
    size_t ofs;
    const char *want;
  } cases[] = {{0, "XYhello"}, {2, "heXYllo"}, {5, "helloXY"}};
  for (const Case &k : cases) {
    Buf b("hello");
    EXPECT_EQ(cx_iobuf_add(&b.io, k.ofs, "XY", 2, CX_IO_SIZE), 2u);
    EXPECT_EQ(content(b.io), k.want);
  }
  // Without data the space is opened and counted; the tail moves up.
  Buf b("hello");
  EXPECT_EQ(cx_iobuf_add(&b.io, 1, nullptr, 3, CX_IO_SIZE), 3u);
  EXPECT_EQ(b.io.len, 8u);
  EXPECT_EQ(content(b.io).substr(4), "ello");
}

TEST(IoBuf, OffsetBeyondTheEndStillFits) {
  Buf b;
  EXPECT_EQ(cx_iobuf_add(&b.io, 3000, "0123456789", 10, CX_IO_SIZE), 10u);
  EXPECT_EQ(b.io.len, 3010u);
  EXPECT_EQ(b.io.size, 4096u);
  EXPECT_TRUE(zero_from(b.io, 0, 3000));
  EXPECT_EQ(content(b.io).substr(3000), "0123456789");
}

TEST(IoBuf, ImpossibleGrowthAddsNothing) {
  Buf b("abc");
  unsigned char *before = b.io.buf;
  // 3 + (SIZE_MAX - 1) wraps around to 1, which would seem to fit, so the sum has to be checked
  // for overflow before it is compared with size.
  EXPECT_EQ(cx_iobuf_add(&b.io, 3, nullptr, SIZE_MAX - 1, CX_IO_SIZE), 0u);
  EXPECT_EQ(b.io.buf, before);
  EXPECT_EQ(b.io.size, (size_t) CX_IO_SIZE);
  EXPECT_EQ(content(b.io), "abc");
}

TEST(IoBuf, DeleteClampsAndWipesTheVacatedTail) {
  struct Case {
    size_t ofs, len, removed;
    const char *want;
  } cases[] = {
      {1, 2, 2, "adef"}, {4, 100, 2, "abcd"}, {100, 1, 0, "abcdef"},
      {0, 6, 6, ""},     {6, 3, 0, "abcdef"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.ofs) + "," + std::to_string(k.len));
    Buf b("abcdef");
    EXPECT_EQ(cx_iobuf_del(&b.io, k.ofs, k.len), k.removed);
    EXPECT_EQ(content(b.io), k.want);
    // The bound 6 is the original length: after removing 2 bytes at offset 1, bytes 4 and 5 must
    // be zero.
    EXPECT_TRUE(zero_from(b.io, b.io.len, 6));
  }
  Buf empty;
  EXPECT_EQ(cx_iobuf_del(&empty.io, 0, 5), 0u);
}

TEST(IoBuf, Resize) {
  cx_iobuf io;
  ASSERT_EQ(cx_iobuf_init(&io, 10), 1);
  EXPECT_EQ(io.size, 10u);
  EXPECT_EQ(io.len, 0u);
  EXPECT_TRUE(zero_from(io, 0, 10));
  cx_iobuf_add(&io, 0, "abcdefgh", 8, CX_IO_SIZE);
  EXPECT_EQ(io.size, 10u);  // fits: no growth

  unsigned char *p = io.buf;  // same size: nothing moves
  EXPECT_EQ(cx_iobuf_resize(&io, 10), 1);
  EXPECT_EQ(io.buf, p);
  EXPECT_EQ(content(io), "abcdefgh");

  EXPECT_EQ(cx_iobuf_resize(&io, 5), 1);  // shrinking cuts len
  EXPECT_EQ(io.size, 5u);
  EXPECT_EQ(content(io), "abcde");

  p = io.buf;  // growing copies into a fresh zeroed block
  EXPECT_EQ(cx_iobuf_resize(&io, 100), 1);
  EXPECT_NE(io.buf, p);
  EXPECT_EQ(content(io), "abcde");
  EXPECT_TRUE(zero_from(io, 5, 100));

  // Size 0 releases the block, leaving a null buf.
  EXPECT_EQ(cx_iobuf_resize(&io, 0), 1);
  EXPECT_EQ(io.buf, nullptr);
  EXPECT_EQ(io.size, 0u);
  EXPECT_EQ(io.len, 0u);
  cx_iobuf_free(&io);  // freeing an empty buffer is harmless
  EXPECT_EQ(io.buf, nullptr);
}

}  // namespace
