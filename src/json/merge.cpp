// Merging two JSON objects: the first updated by the second.
#include <cstring>

#include "tarn.h"

namespace {

// The value of the top-level member of an object whose raw key (quotes
// included) equals key[0..klen).
struct Member {
  const char *key;
  int klen;
  int depth;
  bool matched;  // the key just seen at depth 1 is the wanted one
  bool found;
  int voff, vlen, vtype;
};

// Callback for one pass over the second object; m carries the state from token to token. Returning
// 1 at the first complete match ends the pass, so when a key occurs twice the first one counts.
int member_cb(int tok, const char *s, int off, int len, void *ud) {
  Member *m = static_cast<Member *>(ud);
  switch (tok) {
    case '{':
    case '[':
      // The test sees the depth before the increment: 1 means this bracket opens a direct member's
      // value. Containers further down leave voff alone.
      if (m->depth++ == 1 && m->matched) {
        m->voff = off;
        m->vtype = tok;
      }
      return 0;
    case '}':
    case ']':
      if (--m->depth == 1 && m->matched) {
        // The closing bracket is part of the value. In {"a":{"b":1}} the inner object opens at 5
        // and closes at 11, so vlen is 11 + 1 - 5 = 7.
        m->vlen = off + 1 - m->voff;
        m->found = true;
        return 1;
      }
      return 0;
    case ',':
    case ':':
      return 0;
    case TARN_TOKEN_KEY:
      // Keys inside nested values must not touch matched, or the closing bracket of the wanted
      // container would no longer be recognised. The comparison is on raw bytes, so two different
      // escapings of one name do not match.
      if (m->depth == 1)
        m->matched = len == m->klen && std::memcmp(s + off, m->key, static_cast<size_t>(len)) == 0;
      return 0;
    default:
      if (m->depth == 1 && m->matched) {
        m->voff = off;
        m->vlen = len;
        m->vtype = tok;
        m->found = true;
        return 1;
      }
      return 0;
  }
}

Member find_member(const char *s, int n, const char *key, int klen) {
  Member m{key, klen, 0, false, false, 0, 0, TARN_TOKEN_NONE};
  // The result of tarn is not needed: found stays false if the key is absent or the text fails
  // before its value is complete.
  tarn(s, n, member_cb, &m);
  return m;
}

struct Printer {
  tarn_print_fn_t fn;
  void *userdata;
  int len = 0;
  bool comma = false;

  void raw(const char *p, int n) { len += tarn_print_buf(fn, userdata, p, n); }
  // ",KEY:" (no comma before the first member).
  void key(const char *k, int klen) {
    if (comma) raw(",", 1);
    comma = true;
    raw(k, klen);
    raw(":", 1);
  }
};

}  // namespace

// Members of the first object keep their order, then new ones from the second follow.
// {"a":1,"b":2} merged with {"a":null,"c":3} gives {"b":2,"c":3}. Returns the bytes the sink
// reported.
extern "C" int tarn_merge(const char *s, int n, const char *s2, int n2, tarn_print_fn_t fn,
                          void *userdata) {
  if (n < 2) return 0;
  Printer out{fn, userdata};
  out.raw("{", 1);
  int koff = 0, klen = 0, voff = 0, vlen = 0, vtype = 0;
  // tarn_next returns the offset just past the member, which is where the next call resumes, and 0
  // when no member is left.
  for (int off = 0; (off = tarn_next(s, n, off, &koff, &klen, &voff, &vlen, &vtype)) != 0;) {
    Member m = find_member(s2, n2, s + koff, klen);
    if (m.found && m.vtype == TARN_TOKEN_NULL) continue;  // a null deletes the key
    out.key(s + koff, klen);
    if (!m.found) {
      out.raw(s + voff, vlen);
    } else if (vtype == '{' && m.vtype == '{') {
      // The nested call prints straight to fn with its own comma state, so its count has to be
      // added here. Only two objects merge; any other pair, arrays included, is replaced whole.
      out.len += tarn_merge(s + voff, vlen, s2 + m.voff, m.vlen, fn, userdata);
    } else {
      out.raw(s2 + m.voff, m.vlen);
    }
  }
  for (int off = 0; (off = tarn_next(s2, n2, off, &koff, &klen, &voff, &vlen, &vtype)) != 0;) {
    // Keys present in the first object were settled by the loop above, and a null for an unknown
    // key has nothing to delete.
    if (vtype == TARN_TOKEN_NULL || find_member(s, n, s2 + koff, klen).found) continue;
    out.key(s2 + koff, klen);
    out.raw(s2 + voff, vlen);
  }
  out.raw("}", 1);
  return out.len;
}
