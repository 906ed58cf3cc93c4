// Iteration over the members of the top-level object or the elements of the
// top-level array, one tokenizer pass per item.
#include "json/internal.h"

namespace {

struct nextdata {
  int off;         // items must start after this offset
  int len;         // result: offset just past the item found, 0 if none
  int depth;
  int t;           // container code of a container value found, 0 if none
  int vo;          // offset of that container value
  int arrayindex;  // element counter, -1 while the top value is not an array
  int *koff, *klen, *voff, *vlen, *vtype;
};

void put(int *p, int v) {
  if (p != nullptr) *p = v;
}

// For an array element, the key slots hold the index and 0.
void put_index(nextdata *d) {
  if (d->arrayindex < 0) return;
  put(d->koff, d->arrayindex);
  put(d->klen, 0);
}

int next_cb(int tok, const char *, int off, int len, void *ud) {
  nextdata *d = static_cast<nextdata *>(ud);
  switch (tok) {
    case '{':
    case '[':
      if (d->depth == 0 && tok == '[') d->arrayindex = 0;
      if (d->depth == 1 && off > d->off) {
        d->vo = off;
        d->t = tok;
        put(d->voff, off);
        put(d->vtype, tok);
      }
      // Only the brackets of a container inside an item matter.
      return d->depth++ >= 1 ? tarn_internal::kSkip : 0;
    case '}':
    case ']':
      d->depth--;
      if (d->depth == 1 && d->t != 0) {
        d->len = off + 1;
        put(d->vlen, d->len - d->vo);
        put_index(d);
        return 1;
      }
      if (d->depth == 1 && d->arrayindex >= 0) d->arrayindex++;
      return 0;
    case ',':
    case ':':
      return 0;
    case TARN_TOKEN_KEY:
      if (d->depth == 1 && off > d->off) {
        put(d->koff, off);
        put(d->klen, len);
      }
      return 0;
    default:
      if (d->depth != 1) return 0;
      if (off > d->off) {
        d->len = off + len;
        put(d->voff, off);
        put(d->vlen, len);
        put(d->vtype, tok);
        put_index(d);
        return 1;
      }
      if (d->arrayindex >= 0) d->arrayindex++;
      return 0;
  }
}

}  // namespace

extern "C" int tarn_next(const char *s, int n, int off, int *koff, int *klen, int *voff,
                         int *vlen, int *vtype) {
  nextdata d{off, 0, 0, 0, 0, -1, koff, klen, voff, vlen, vtype};
  tarn_internal::walk(s, n, next_cb, &d);
  return d.len;
}
