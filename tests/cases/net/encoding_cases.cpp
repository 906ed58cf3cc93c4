// Base64, SHA-1 and CRC-32 against published vectors, plus the properties
// their callers rely on (incremental = one-shot, chaining, strict decoding);
// the UTF-8 check at the edges of each rule.
#include "cases.h"
#include <string.h>

#include <string>
#include <vector>

#include "../../../src/common/utf8.h"
#include "cx.h"

namespace {

std::string b64(const std::string &in) {
  // Room for four characters per started group of three bytes plus the terminator: 5 bytes need 4
  // * 2 + 1 = 9. The '#' fill makes a terminator that was not written visible.
  std::vector<char> out(4 * ((in.size() + 2) / 3) + 1, '#');
  int n = cx_base64_encode(reinterpret_cast<const unsigned char *>(in.data()), (int) in.size(), out.data());
  CASE_EQ(out[n], '\0');
  // The returned count leaves out the terminator, and equality with strlen shows that no NUL lies
  // inside the text.
  CASE_EQ((size_t) n, strlen(out.data()));
  return std::string(out.data(), n);
}

std::string hexof(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // High nibble first, so 0xa9 becomes "a9".
  for (size_t i = 0; i < n; i++) s += {digits[p[i] >> 4], digits[p[i] & 15]};
  return s;
}

// SHA-1 of data fed in pieces of `step` bytes (0: all at once).
std::string sha1(const std::string &data, size_t step = 0) {
  cx_sha1_ctx ctx;
  unsigned char digest[20];
  cx_sha1_init(&ctx);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(data.data());
  size_t left = data.size();
  while (left > 0) {
    // The last piece is shortened to what is left: 112 bytes in steps of 55 go in as 55, 55 and 2.
    // Empty data skips the loop, so its digest comes from init and final alone.
    size_t n = step == 0 || step > left ? left : step;
    cx_sha1_update(&ctx, p, n);
    p += n, left -= n;
  }
  cx_sha1_final(digest, &ctx);
  return hexof(digest, sizeof(digest));
}

void Base64_EncodesRfc4648Vectors() {
  const struct {
    const char *in, *out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"hello", "aGVsbG8="}};
  for (const auto &c : cases) CASE_EQ(b64(c.in), c.out, vc::show(c.in));
  // Every byte value and the alphabet's last characters.
  CASE_EQ(b64(std::string("\xfb\xff\xbf", 3)), "+/+/");
  // The length is given because the bytes are NULs. Sixteen zero bits are padded to eighteen,
  // which gives three 'A's and one '='.
  CASE_EQ(b64(std::string("\0\0", 2)), "AAA=");
}

void Base64_IncrementalEncoderMatchesOneShot() {
  // Pieces joined by the byte-wise encoder, as the Basic authorization
  // header is built from user, colon and password.
  const char *pieces[] = {"user", ":", "pass"};
  char inc[64];
  int n = 0;
  // n is the output position, handed to each call and replaced by its result. Groups run across
  // the pieces: "user:pass" is encoded as "use", "r:p", "ass", so the encoder must not be finished
  // between pieces.
  for (const char *piece : pieces)
    for (const char *q = piece; *q; q++) n = cx_base64_update((unsigned char) *q, inc, n);
  n = cx_base64_final(inc, n);
  CASE_EQ(std::string(inc, n), b64("user:pass"));
  // Comparing inc as a C string also checks that cx_base64_final terminated it.
  CASE_EQ(std::string(inc), "dXNlcjpwYXNz");

  // Every length up to three groups, over all byte values.
  std::string data;
  // 37 is odd, so i * 37 + 11 takes each of the 256 byte values once, in scattered order.
  for (int i = 0; i < 256; i++) data += (char) (i * 37 + 11);
  for (size_t len = 0; len <= 12; len++) {
    // The start moves with the length so that each round sees other bytes; the furthest one read
    // is 7 * 12 + 12 - 1 = 95.
    std::string part = data.substr(len * 7, len);
    char buf[32];
    int m = 0;
    for (char ch : part) m = cx_base64_update((unsigned char) ch, buf, m);
    m = cx_base64_final(buf, m);
    CASE_EQ(std::string(buf, m), b64(part), vc::show(len));
    CASE_EQ(m % 4, 0);
  }
}

void Base64_DecodesAndRoundTrips() {
  const struct {
    const char *in;
    int n;
    const char *out;  // null: rejected
  } cases[] = {
      {"aGVsbG8=", 8, "hello"},  {"YQ==", 4, "a"},   {"YWI=", 4, "ab"},  {"Zm9vYmFy", 8, "foobar"},
      {"YWJjZA", 6, "abc"},      // the incomplete group is ignored
      {"YQ", 2, ""},             // no whole group: empty result, still terminated
      {"YQ==YQ==", 8, "aa"},     // padding ends its own group only
      {"Y!==", 4, nullptr},      {"=QQQ", 4, nullptr}, {"Q=QQ", 4, nullptr}, {"YW Jj", 5, nullptr},
      {"YWJj*QQQ", 8, nullptr},  // a bad second group rejects the whole text
  };
  for (const auto &c : cases) {
    char dst[16];
    // The fill ensures that a terminator found in dst was written by the decoder, which matters
    // for the empty result of "YQ".
    memset(dst, 'x', sizeof(dst));
    int n = cx_base64_decode(c.in, c.n, dst);
    if (c.out == nullptr) {
      // Zero is returned for rejected text and also for "YQ", which merely has no whole group, so
      // a caller cannot tell the two apart by the count. What dst holds after a rejection is not
      // checked.
      CASE_EQ(n, 0, vc::show(c.in));
    } else {
      CASE_EQ(n, (int) strlen(c.out), vc::show(c.in));
      CASE_EQ(dst, c.out, vc::show(c.in));
    }
  }

  std::string data;
  for (int i = 0; i < 256; i++) data += (char) i;
  std::string text = b64(data);
  // Sized for three bytes per group before padding is taken off: 256 bytes encode to 86 groups, or
  // 344 characters, so the buffer is 3 * 86 + 1 = 259.
  std::vector<char> back(3 * (text.size() / 4) + 1);
  if (!CASE_EQ(cx_base64_decode(text.data(), (int) text.size(), back.data()), 256)) return;
  CASE_EQ(std::string(back.data(), 256), data);
}

void Sha1_MatchesFips180Vectors() {
  CASE_EQ(sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  CASE_EQ(sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // 56 bytes, or 448 bits. With the padding byte and the 8-byte length this no longer fits one
  // 64-byte block, so final has to process a second one.
  const std::string m448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  CASE_EQ(sha1(m448), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  const std::string million(1000000, 'a');
  CASE_EQ(sha1(million), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  // Feeding in pieces that straddle the 64-byte blocks changes nothing.
  for (size_t step : {1, 3, 55, 63, 64, 65, 1000}) {
    // The doubled message is 112 bytes. Steps of 63, 64 and 65 end just before, on and just after
    // the block boundary; 1000 exceeds the data and feeds it in one call.
    CASE_EQ(sha1(m448 + m448, step), sha1(m448 + m448), vc::show(step));
    CASE_EQ(sha1(million, step * 7), "34aa973cd4c4daa4f61eeb2bdbad27316534016f", vc::show(step));
  }
}

// No part of the message state may remain after the digest is taken. A context has to go through
// cx_sha1_init again before it is reused.
void Sha1_FinalWipesTheContext() {
  cx_sha1_ctx ctx;
  unsigned char digest[20];
  cx_sha1_init(&ctx);
  cx_sha1_update(&ctx, reinterpret_cast<const unsigned char *>("secret"), 6);
  cx_sha1_final(digest, &ctx);
  cx_sha1_ctx zero;
  memset(&zero, 0, sizeof(zero));
  CASE_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
}

void Crc32_CheckValueAndChaining() {
  CASE_EQ(cx_crc32(0, "123456789", 9), 0xCBF43926u);
  CASE_EQ(cx_crc32(0, "", 0), 0u);
  CASE_EQ(cx_crc32(0, "The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
  const char text[] = "123456789";
  // The CRC of the first part is the start value for the second, as with "1234" and then "56789".
  // Cuts at 0 and 9 make one part empty, which must leave the value unchanged.
  for (size_t cut = 0; cut <= 9; cut++)
    CASE_EQ(cx_crc32(cx_crc32(0, text, cut), text + cut, 9 - cut), 0xCBF43926u, vc::show(cut));
}

// The accepted row of boundaries holds U+0080, U+07FF, U+0800, U+FFFF, U+10000 and U+10FFFF, the
// ends of the two-, three- and four-byte ranges. The surrogate rows sit on either side of the same
// edge: ed 9f bf is U+D7FF and valid, ed a0 80 is U+D800 and not.
void Utf8_WellFormedByRfc3629() {
  const struct {
    const char *what;
    std::string text;
    bool ok;
  } cases[] = {
      {"empty", "", true},
      {"ASCII with a NUL", std::string("a\0b", 3), true},
      {"each length, lowest and highest",
       "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},
      {"around the surrogates", "\xed\x9f\xbf\xee\x80\x80", true},
      {"lone continuation byte", "a\x80", false},
      {"C0 and C1 lead bytes (overlong)", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x9f\xbf", false},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"lead byte F5", "\xf5\x80\x80\x80", false},
      {"FF", "\xff", false},
      {"cut short", "\xe2\x82", false},
      {"ASCII in place of a continuation", "\xe2\x28\xa1", false},
  };
  for (const auto &c : cases) {
    CASE_TRACE(c.what);
    // The size is passed explicitly, so a NUL counts as an ordinary character and a sequence cut
    // off by the end of the text is rejected.
    CASE_EQ(velvo::detail::is_utf8(c.text.data(), c.text.size()), c.ok);
  }
}

}  // namespace

VC_GROUP(encoding_cases,
         {"Base64", "EncodesRfc4648Vectors", Base64_EncodesRfc4648Vectors},
         {"Base64", "IncrementalEncoderMatchesOneShot", Base64_IncrementalEncoderMatchesOneShot},
         {"Base64", "DecodesAndRoundTrips", Base64_DecodesAndRoundTrips},
         {"Sha1", "MatchesFips180Vectors", Sha1_MatchesFips180Vectors},
         {"Sha1", "FinalWipesTheContext", Sha1_FinalWipesTheContext},
         {"Crc32", "CheckValueAndChaining", Crc32_CheckValueAndChaining},
         {"Utf8", "WellFormedByRfc3629", Utf8_WellFormedByRfc3629});
