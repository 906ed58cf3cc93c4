// Path lookup ("$.a.b[2]") as a tokenizer callback: one forward pass that
// stops at the value it was asked for.
#include <climits>
#include <cstring>

#include "json/internal.h"

namespace {

struct Lookup {
  const char *path;
  int pos;  // in path, after the '$'
  int d1;   // nesting depth of the walk
  int d2;   // depth matched so far by the path
  int i1;   // element counter in the array being indexed
  int i2;   // wanted index
  int obj;  // offset of the container opened at the matched depth, or -1
  const char **tokptr;
  int *toklen;
  int tok;  // found token code, 0 until found
};

constexpr bool ends_key(char c) { return c == '\0' || c == '.' || c == '['; }

// Length of the key at p in the path text, backslashes included.
int plen2(const char *p) {
  int i = 0;
  while (!ends_key(p[i])) i += p[i] == '\\' && p[i + 1] != '\0' ? 2 : 1;
  return i;
}

// Number of characters the key at p stands for (a backslash pair is one).
int plen1(const char *p) {
  int i = 0, n = 0;
  while (!ends_key(p[i])) {
    i += p[i] == '\\' && p[i + 1] != '\0' ? 2 : 1;
    n++;
  }
  return n;
}

// Compares the n characters of the path key at p with the bytes at k.
bool kcmp(const char *k, const char *p, int n) {
  for (int j = 0; j < n; j++) {
    if (*p == '\\' && p[1] != '\0') p++;
    if (*p++ != k[j]) return false;
  }
  return true;
}

// Index of an "[index]" part at p; a value that is not an int matches nothing.
int read_index(const char *p) {
  double v = tarn_internal::mystrtod(p + 1, static_cast<int>(std::strlen(p + 1)));
  return v > -1.0 && v < static_cast<double>(INT_MAX) ? static_cast<int>(v) : -1;
}

// Length of the "[index]" part at p, up to and including its ']'.
int index_part_length(const char *p) {
  const char *close = std::strchr(p, ']');
  return close != nullptr ? static_cast<int>(close - p) + 1 : static_cast<int>(std::strlen(p));
}

void found(Lookup *l, int tok, const char *start, int len) {
  l->tok = tok;
  if (l->tokptr != nullptr) *l->tokptr = start;
  if (l->toklen != nullptr) *l->toklen = len;
}

int tarn_get_cb(int tok, const char *s, int off, int len, void *ud) {
  Lookup *l = static_cast<Lookup *>(ud);
  if (l->tok != TARN_TOKEN_NONE) return 1;
  const char *part = l->path + l->pos;
  switch (tok) {
    case '{':
    case '[':
      if (l->d1 > l->d2) {
        // Nothing inside a container below the matched depth can match.
        l->d1++;
        return tarn_internal::kSkip;
      }
      if (l->d1 == l->d2) {
        l->obj = off;
        if (tok == '[' && *part == '[') {
          l->i1 = 0;
          l->i2 = read_index(part);
          if (l->i2 == 0) {
            l->pos += index_part_length(part);
            l->d2++;
          }
        }
      }
      l->d1++;
      return 0;
    case '}':
    case ']':
      if (tok == ']' && l->d1 == l->d2) l->i1 = 0;
      l->d1--;
      if (*part == '\0' && l->d1 == l->d2 && l->obj >= 0) {
        found(l, tok - 2, s + l->obj, off - l->obj + 1);
        return 1;
      }
      return 0;
    case ',':
      if (l->d1 == l->d2 && l->path[l->pos - 1] == ']') return 1;  // element ended unmatched
      if (l->d1 == l->d2 + 1 && *part == '[' && ++l->i1 == l->i2) {
        l->pos += index_part_length(part);
        l->d2++;
      }
      return 0;
    case ':':
      return 0;
    case TARN_TOKEN_KEY:
      if (l->d1 == l->d2 + 1 && *part == '.' && plen1(part + 1) == len - 2 &&
          kcmp(s + off + 1, part + 1, len - 2)) {
        l->d2++;
        l->pos += 1 + plen2(part + 1);
        return 0;
      }
      return l->d1 == l->d2 ? 1 : 0;  // the matched value ended unmatched
    default:
      if (tok >= TARN_TOKEN_STRING && tok <= 19 && l->d1 == l->d2 && l->i1 == l->i2 &&
          *part == '\0') {
        found(l, tok, s + off, len);
        return 1;
      }
      return 0;
  }
}

}  // namespace

extern "C" int tarn_find(const char *s, int n, const char *jp, const char **tp, int *tl) {
  if (jp == nullptr || jp[0] != '$') return TARN_TOKEN_NONE;
  Lookup l{jp, 1, 0, 0, 0, 0, -1, tp, tl, TARN_TOKEN_NONE};
  return tarn_internal::walk(s, n, tarn_get_cb, &l) >= 0 ? l.tok : TARN_TOKEN_NONE;
}
