// The JSON library's readers over arbitrary text: the tokenizer, path
// lookup, the getters (unescaping, hex, Base64), iteration and
// pretty-printing, and every vector scanner of this machine against the
// byte-wise one. Input: one option byte (buffer sizes, where a callback
// stops), a path up to the first line feed, then the JSON text.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "../src/json/internal.h"
#include "fuzz_input.h"
#include "tarn.h"

namespace {

struct Walk {
  int len;
  int tokens;
};

// Every token lies inside the text and has a known code.
int check_token(int tok, const char *s, int off, int len, void *ud) {
  Walk *w = static_cast<Walk *>(ud);
  VF_CHECK(off >= 0 && len > 0 && off + len <= w->len);
  VF_CHECK(s != nullptr);
  bool punct = tok == '{' || tok == '}' || tok == '[' || tok == ']' || tok == ',' || tok == ':';
  VF_CHECK(punct ? len == 1 && s[off] == tok : tok == TARN_TOKEN_KEY || (tok >= 11 && tok <= 15));
  if (tok == TARN_TOKEN_KEY || tok == TARN_TOKEN_STRING) VF_CHECK(len >= 2 && s[off] == '"' && s[off + len - 1] == '"');
  w->tokens++;
  return 0;
}

int append(const char *buf, int len, void *ud) {
  static_cast<std::string *>(ud)->append(buf, (size_t) len);
  return len;
}

void check_getters(std::string_view json, const char *path, uint8_t opt) {
  const char *s = json.data();
  int n = (int) json.size();
  const char *tp = nullptr;
  int tl = -1;
  int tok = tarn_find(s, n, path, &tp, &tl);
  if (tok != TARN_TOKEN_NONE) {
    VF_CHECK(tl > 0 && vf::inside(tp, (size_t) tl, s, json.size()));
    if (tok == '{' || tok == '[') VF_CHECK(*tp == tok && tp[tl - 1] == tok + 2);
  }

  double d;
  int b;
  VF_CHECK(tarn_get_number(s, n, path, &d) == (tok == TARN_TOKEN_NUMBER));
  VF_CHECK(tarn_get_bool(s, n, path, &b) == (tok == TARN_TOKEN_TRUE || tok == TARN_TOKEN_FALSE));

  // Decoders write inside the buffer they are given; an exact-size heap
  // block lets the sanitizer see one byte too many.
  int size = opt % 64;
  std::unique_ptr<char[]> to(new char[(size_t) size]);
  int r = tarn_get_string(s, n, path, to.get(), size);
  VF_CHECK(r == -1 || (r >= 0 && r < size && to[(size_t) r] == '\0'));
  if (tok != TARN_TOKEN_STRING) VF_CHECK(r == -1);
  r = tarn_get_hex(s, n, path, to.get(), size);
  VF_CHECK(r >= -1 && r <= size);
  r = tarn_get_base64(s, n, path, to.get(), size);
  VF_CHECK(r >= 0 && r <= size);
}

// tarn_next visits items in order and every one lies inside the text.
void check_next(std::string_view json) {
  const char *s = json.data();
  int n = (int) json.size(), off = 0, prev = 0;
  for (int k = 0; k < 1000; k++) {
    int koff = -1, klen = -1, voff = -1, vlen = -1, vtype = -1;
    off = tarn_next(s, n, off, &koff, &klen, &voff, &vlen, &vtype);
    if (off == 0) break;
    VF_CHECK(off > prev && off <= n);
    VF_CHECK(voff > prev - 1 && vlen > 0 && voff + vlen == off);
    prev = off;
  }
}

// A byte string printed as a JSON string (NUL bytes included) is valid
// JSON without a raw control byte, and reads back unchanged.
void check_string_round_trip(std::string_view raw) {
  std::string doc;
  tarn_print_str(append, &doc, raw.data(), (int) raw.size());
  for (char ch : doc) VF_CHECK((unsigned char) ch >= 0x20);
  VF_CHECK(tarn(doc.data(), (int) doc.size(), nullptr, nullptr) == (int) doc.size());
  std::vector<char> back(raw.size() + 1);
  int r = tarn_get_string(doc.data(), (int) doc.size(), "$", back.data(), (int) back.size());
  VF_CHECK(r == (int) raw.size() && memcmp(back.data(), raw.data(), raw.size()) == 0);
}

// The heap sink, which keeps its length beside the text, gives the same
// text as a plain append, however the output is cut into calls.
void check_dynamic_buf(std::string_view raw, uint8_t opt) {
  std::string want;
  char *s = nullptr;
  size_t step = (size_t) (opt % 17) + 1;
  for (size_t i = 0; i < raw.size(); i += step) {
    size_t n = raw.size() - i < step ? raw.size() - i : step;
    std::string_view piece = raw.substr(i, n);
    if (piece.find('\0') != std::string_view::npos) break;  // the sink's text is a C string
    VF_CHECK(tarn_print_dynamic_buf(piece.data(), (int) n, &s) == (int) n);
    want.append(piece);
    tarn_print_str(append, &want, piece.data(), (int) n);
    tarn_print_str(tarn_print_dynamic_buf, &s, piece.data(), (int) n);
  }
  VF_CHECK(want.empty() ? s == nullptr : (s != nullptr && want == s));
  free(s);
}

// Valid text re-printed compactly is still valid and of the same length
// once the blanks are gone.
void check_pretty(std::string_view json, int used) {
  std::string compact;
  int r = tarn_pretty(json.data(), used, "", append, &compact);
  VF_CHECK(r == (int) compact.size());
  Walk w{(int) compact.size(), 0};
  VF_CHECK(tarn(compact.data(), (int) compact.size(), check_token, &w) == (int) compact.size());
  std::string padded;
  VF_CHECK(tarn_pretty(json.data(), used, "  ", append, &padded) == (int) padded.size());
}

// What one scanner makes of the text: the results with and without a
// callback, every token up to a stop after `stop` tokens (0: no stop), and
// the path lookup.
struct Reading {
  std::vector<int> tokens;  // code, offset, length of each
  int result, alone, found, found_off, found_len;
  bool operator==(const Reading &) const = default;
};

struct Recording {
  std::vector<int> *tokens;
  size_t stop;
};

int record_token(int tok, const char *, int off, int len, void *ud) {
  Recording *r = static_cast<Recording *>(ud);
  r->tokens->insert(r->tokens->end(), {tok, off, len});
  return r->tokens->size() == 3 * r->stop ? 1 : 0;
}

Reading read_with(tarn_internal::Scanner scanner, std::string_view json, const char *path, size_t stop) {
  VF_CHECK(tarn_internal::use_scanner(scanner));
  const char *s = json.data();
  int n = (int) json.size();
  Reading r{};
  Recording rec{&r.tokens, stop};
  r.result = tarn(s, n, record_token, &rec);
  r.alone = tarn(s, n, nullptr, nullptr);
  const char *tp = nullptr;
  r.found = tarn_find(s, n, path, &tp, &r.found_len);
  r.found_off = tp != nullptr ? (int) (tp - s) : -1;
  tarn_internal::use_scanner(tarn_internal::Scanner::kBest);
  return r;
}

// The vector scanners are exact stand-ins for the byte-wise one.
void check_scanners(std::string_view json, const char *path, uint8_t opt) {
  using tarn_internal::Scanner;
  size_t stop = opt >> 6 == 0 ? 0 : opt % 61;
  const Reading want = read_with(Scanner::kBytes, json, path, stop);
  for (Scanner s : {Scanner::kSse2, Scanner::kAvx2, Scanner::kAvx512, Scanner::kNeon})
    if (tarn_internal::scanner_available(s)) VF_CHECK(read_with(s, json, path, stop) == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vf::Input in(data, size);
  uint8_t opt = in.byte();
  std::string path(in.until('\n'));
  std::string_view text = in.rest();
  // An exact copy, not terminated: nothing may read past the length.
  std::vector<char> exact(text.begin(), text.end());
  std::string_view json(exact.data(), exact.size());

  Walk w{(int) json.size(), 0};
  int used = tarn(json.data(), (int) json.size(), check_token, &w);
  VF_CHECK(used == TARN_ERROR_SYNTAX || used == TARN_ERROR_DEPTH || (used > 0 && used <= w.len));
  if (used > 0) check_pretty(json, used);
  check_scanners(json, path.c_str(), opt);

  static const char *const kPaths[] = {"$", "$.a", "$[0]", "$.params", "$.a.b[1]", "$[1][0]", "$.x\\.y"};
  check_getters(json, path.c_str(), opt);
  for (const char *p : kPaths) check_getters(json, p, opt);
  check_next(json);

  int dlen = opt % 32;
  std::unique_ptr<char[]> dst(new char[(size_t) dlen]);
  int r = tarn_base64_dec(json.data(), (int) json.size(), dst.get(), dlen);
  VF_CHECK(r >= 0 && r <= dlen);

  check_string_round_trip(text);
  check_dynamic_buf(text, opt);
  return 0;
}
