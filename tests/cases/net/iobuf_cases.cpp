// Growable byte buffers: the growth rule, insertion, clamped removal with
// wiping, and resizing.
#include "cases.h"
#include <stdint.h>
#include <string.h>

#include <string>

#include "cx.h"

namespace {

// The length is passed explicitly, so zero bytes inside the buffer are kept. An empty buffer is
// answered without reading io.buf, which is null after a resize to 0.
std::string content(const cx_iobuf &io) {
  return io.len == 0 ? std::string() : std::string((const char *) io.buf, io.len);
}

// Checks the half-open range from..to, so an empty range passes, as when len equals size. The
// range is not compared with io.size; the caller must keep it inside the block.
bool zero_from(const cx_iobuf &io, size_t from, size_t to) {
  for (size_t i = from; i < to; i++)
    if (io.buf[i] != 0) return false;
  return true;
}

class Buf {
 public:
  explicit Buf(const std::string &s = "") {
    // Starting at size 0 leaves the allocation to the growth rule: "abc" ends up in a block of
    // exactly CX_IO_SIZE bytes.
    cx_iobuf_init(&io, 0);
    cx_iobuf_add(&io, 0, s.data(), s.size(), CX_IO_SIZE);
  }
  ~Buf() { cx_iobuf_free(&io); }
  cx_iobuf io;
};

void IoBuf_GrowsToTheSmallestChunkMultipleAboveNeed() {
  // A block that must grow gets the smallest multiple of chunk strictly above the need: 25 bytes
  // in chunks of 10 give 30, and 2048 bytes into an empty buffer give 4096. With 2000 bytes
  // present the block already has 2048, so 48 more fit without growth, while 49 more lead to 4096.
  struct Case {
    size_t before, add, chunk, size, len;
  } cases[] = {
      {0, 1, 2048, 2048, 1},        {0, 100, 2048, 2048, 100},
      {0, 2048, 2048, 4096, 2048},  {2000, 48, 2048, 2048, 2048},
      {2000, 49, 2048, 4096, 2049}, {0, 25, 10, 30, 25},
  };
  for (const Case &k : cases) {
    CASE_TRACE(std::to_string(k.before) + "+" + std::to_string(k.add));
    std::string first(k.before, 'a'), second(k.add, 'b');
    cx_iobuf io;
    cx_iobuf_init(&io, 0);
    cx_iobuf_add(&io, 0, first.data(), first.size(), k.chunk);
    // Passing io.len as the offset appends. The result is the number of bytes added, not the new
    // length.
    CASE_EQ(cx_iobuf_add(&io, io.len, second.data(), second.size(), k.chunk), k.add);
    CASE_EQ(io.size, k.size);
    CASE_EQ(content(io), first + second);
    CASE_TRUE(zero_from(io, io.len, io.size));
    cx_iobuf_free(&io);
  }
}

void IoBuf_InsertsAtOffset() {
  struct Case {
    size_t ofs;
    const char *want;
  } cases[] = {{0, "XYhello"}, {2, "heXYllo"}, {5, "helloXY"}};
  for (const Case &k : cases) {
    // Each row needs a fresh buffer, since an insertion shifts the tail: at offset 2, "llo" moves
    // up to offset 4.
    Buf b("hello");
    CASE_EQ(cx_iobuf_add(&b.io, k.ofs, "XY", 2, CX_IO_SIZE), 2u);
    CASE_EQ(content(b.io), k.want);
  }
  // Without data the space is opened and counted; the tail moves up.
  Buf b("hello");
  CASE_EQ(cx_iobuf_add(&b.io, 1, nullptr, 3, CX_IO_SIZE), 3u);
  CASE_EQ(b.io.len, 8u);
  // Bytes 1 to 3 are the opened gap. Their content is not checked, so the comparison starts behind
  // them.
  CASE_EQ(content(b.io).substr(4), "ello");
}

void IoBuf_OffsetBeyondTheEndStillFits() {
  Buf b;
  // The buffer is empty, so bytes 0 to 2999 are a gap that must read as zeros, and len counts the
  // gap as well: 3000 + 10.
  CASE_EQ(cx_iobuf_add(&b.io, 3000, "0123456789", 10, CX_IO_SIZE), 10u);
  CASE_EQ(b.io.len, 3010u);
  CASE_EQ(b.io.size, 4096u);
  CASE_TRUE(zero_from(b.io, 0, 3000));
  CASE_EQ(content(b.io).substr(3000), "0123456789");
}

void IoBuf_ImpossibleGrowthAddsNothing() {
  Buf b("abc");
  unsigned char *before = b.io.buf;
  // The plain sum 3 + (SIZE_MAX - 1) wraps around to 1, which would seem to fit. The call must
  // return 0 and leave block, size and content as they were.
  CASE_EQ(cx_iobuf_add(&b.io, 3, nullptr, SIZE_MAX - 1, CX_IO_SIZE), 0u);
  CASE_EQ(b.io.buf, before);
  CASE_EQ(b.io.size, (size_t) CX_IO_SIZE);
  CASE_EQ(content(b.io), "abc");
}

void IoBuf_DeleteClampsAndWipesTheVacatedTail() {
  struct Case {
    size_t ofs, len, removed;
    const char *want;
  } cases[] = {
      {1, 2, 2, "adef"}, {4, 100, 2, "abcd"}, {100, 1, 0, "abcdef"},
      {0, 6, 6, ""},     {6, 3, 0, "abcdef"},
  };
  for (const Case &k : cases) {
    CASE_TRACE(std::to_string(k.ofs) + "," + std::to_string(k.len));
    Buf b("abcdef");
    // The count is cut to what lies behind the offset: at 4 only 2 of 100 bytes exist. An offset
    // at or past the end removes nothing.
    CASE_EQ(cx_iobuf_del(&b.io, k.ofs, k.len), k.removed);
    CASE_EQ(content(b.io), k.want);
    // 6 is the length before the removal. After deleting 2 bytes, len is 4 and bytes 4 and 5 must
    // be zero.
    CASE_TRUE(zero_from(b.io, b.io.len, 6));
  }
  Buf empty;
  CASE_EQ(cx_iobuf_del(&empty.io, 0, 5), 0u);
}

void IoBuf_Resize() {
  cx_iobuf io;
  if (!CASE_EQ(cx_iobuf_init(&io, 10), 1)) return;
  CASE_EQ(io.size, 10u);
  CASE_EQ(io.len, 0u);
  CASE_TRUE(zero_from(io, 0, 10));
  cx_iobuf_add(&io, 0, "abcdefgh", 8, CX_IO_SIZE);
  CASE_EQ(io.size, 10u);  // fits: no growth

  unsigned char *p = io.buf;  // same size: nothing moves
  CASE_EQ(cx_iobuf_resize(&io, 10), 1);
  CASE_EQ(io.buf, p);
  CASE_EQ(content(io), "abcdefgh");

  CASE_EQ(cx_iobuf_resize(&io, 5), 1);  // shrinking cuts len
  CASE_EQ(io.size, 5u);
  CASE_EQ(content(io), "abcde");

  // The pointer is read again because the shrink above may have changed it.
  p = io.buf;  // growing copies into a fresh zeroed block
  CASE_EQ(cx_iobuf_resize(&io, 100), 1);
  CASE_TRUE(io.buf != p);
  CASE_EQ(content(io), "abcde");
  CASE_TRUE(zero_from(io, 5, 100));

  // Size 0 counts as success and drops the block, leaving a null pointer.
  CASE_EQ(cx_iobuf_resize(&io, 0), 1);
  CASE_EQ(io.buf, nullptr);
  CASE_EQ(io.size, 0u);
  CASE_EQ(io.len, 0u);
  cx_iobuf_free(&io);  // freeing an empty buffer is harmless
  CASE_EQ(io.buf, nullptr);
}

}  // namespace

VC_GROUP(iobuf_cases,
         {"IoBuf", "GrowsToTheSmallestChunkMultipleAboveNeed", IoBuf_GrowsToTheSmallestChunkMultipleAboveNeed},
         {"IoBuf", "InsertsAtOffset", IoBuf_InsertsAtOffset},
         {"IoBuf", "OffsetBeyondTheEndStillFits", IoBuf_OffsetBeyondTheEndStillFits},
         {"IoBuf", "ImpossibleGrowthAddsNothing", IoBuf_ImpossibleGrowthAddsNothing},
         {"IoBuf", "DeleteClampsAndWipesTheVacatedTail", IoBuf_DeleteClampsAndWipesTheVacatedTail},
         {"IoBuf", "Resize", IoBuf_Resize});
