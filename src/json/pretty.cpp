// Re-indenting (or compacting) a JSON text token by token.
#include <cstring>

#include "tarn.h"

namespace {

struct prettydata {
  int level;        // current nesting
  int len;          // bytes printed so far
  // Lets the callback tell a container's first item from later ones, whose line break was already
  // printed after the comma.
  int prev;         // code of the previous token, 0 at the start
  const char *pad;  // indentation unit
  int padlen;
  tarn_print_fn_t fn;
  void *userdata;
};

void print(prettydata *d, const char *p, int n) { d->len += tarn_print_buf(d->fn, d->userdata, p, n); }

void newline(prettydata *d) {
  // An empty pad means compact output: no line breaks here and no space after colons.
  if (d->padlen <= 0) return;
  print(d, "\n", 1);
  for (int k = 0; k < d->level; k++) print(d, d->pad, d->padlen);
}

// With a pad of two spaces, {"a":[1]} puts "a": [ at two spaces, 1 at four, ] at two and the last
// } at none, 22 bytes in all.
int pretty_cb(int tok, const char *s, int off, int len, void *ud) {
  prettydata *d = static_cast<prettydata *>(ud);
  const bool after_open = d->prev == '{' || d->prev == '[';
  switch (tok) {
    case '{':
    case '[':
      d->level++;
      print(d, s + off, len);
      break;
    case '}':
    case ']':
      // The level drops before the line break, so the bracket lines up with the line that opened
      // it. An empty container gets no break and stays {} or [].
      d->level--;
      if (!after_open) newline(d);
      print(d, s + off, len);
      break;
    case ',':
      print(d, s + off, len);
      newline(d);
      break;
    case ':':
      print(d, s + off, len);
      if (d->padlen > 0) print(d, " ", 1);
      break;
    case TARN_TOKEN_KEY:
      if (d->prev == '{') newline(d);
      print(d, s + off, len);
      break;
    default:
      // Only an array's first element breaks the line here; a value after a colon stays beside its
      // key.
      if (d->prev == '[') newline(d);
      print(d, s + off, len);
      break;
  }
  d->prev = tok;
  return 0;
}

}  // namespace

extern "C" int tarn_pretty(const char *s, int n, const char *pad, tarn_print_fn_t fn,
                           void *userdata) {
  if (pad == nullptr) pad = "";
  prettydata d{0, 0, 0, pad, static_cast<int>(std::strlen(pad)), fn, userdata};
  // Output is printed while the text is being scanned, so on -1 the sink may already hold the part
  // before the error.
  return tarn(s, n, pretty_cb, &d) < 0 ? -1 : d.len;
}
