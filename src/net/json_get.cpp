// Compact JSON getter: one pass over the text finds the value at a path
// ("$", ".key", "[index]") without allocating; typed getters copy it out.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "common/escape.h"
#include "common/hex.h"
#include "cx.h"

using velvo::detail::is_hex_digit;

namespace {

constexpr int kMaxDepth = 30;

// esc != 0: c is a character that has an escape; returns its letter.
// esc == 0: c is an escape letter; returns the character it stands for.
// 0 when c has no entry.
int json_esc(int c, int esc) {
  return esc ? velvo::detail::escape_letter((char) c) : velvo::detail::escape_raw((char) c);
}

// s: the bytes after an opening quote. Index of the closing quote, or
// CX_JSON_INVALID when a NUL or the end comes first.
int cx_pass_string(const char *s, int len) {
  for (int i = 0; i < len; i++) {
    if (s[i] == '\0') break;
    if (s[i] == '\\' && i + 1 < len && json_esc((unsigned char) s[i + 1], 1)) {
      i++;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return CX_JSON_INVALID;
}

// Decodes the escapes of s[0..len) into to (room for n bytes) and
// NUL-terminates; false on an escape that cannot be decoded or no room.
bool json_unescape(const char *s, int len, char *to, int n) {
  int i = 0, j = 0;
  for (; i < len && j < n; i++, j++) {
    if (s[i] == '\\' && i + 5 < len && s[i + 1] == 'u') {
      // Only code points up to 0xFF: a single byte.
      if (s[i + 2] != '0' || s[i + 3] != '0' || !is_hex_digit(s[i + 4]) || !is_hex_digit(s[i + 5])) return false;
      to[j] = (char) cx_unhexn(s + i + 4, 2);
      i += 5;
    } else if (s[i] == '\\' && i + 1 < len) {
      int c = json_esc((unsigned char) s[i + 1], 0);
      if (c == 0) return false;
      to[j] = (char) c;
      i++;
    } else {
      to[j] = s[i];
    }
  }
  if (j >= n) return false;
  to[j] = '\0';
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One step of a path: ".name" or "[index]".
struct Step {
  bool is_index;
  const char *name;
  int name_len;
  long index;
  const char *next;  // the path after this step
};

// Parses the step at p; false for anything that is not a step.
bool parse_step(const char *p, Step *st) {
  if (*p == '.') {
    st->is_index = false;
    st->name = ++p;
    while (*p != '\0' && *p != '.' && *p != '[') p++;
    st->name_len = (int) (p - st->name);
    st->next = p;
    return true;
  }
  if (*p == '[') {
    st->is_index = true;
    st->index = 0;
    const char *digits = ++p;
    while (*p >= '0' && *p <= '9' && st->index <= INT_MAX) st->index = st->index * 10 + (*p++ - '0');
    if (p == digits || *p != ']') return false;
    st->next = p + 1;
    return true;
  }
  return false;
}

enum class Want { Value, Element, KeyOrClose, Colon, CommaOrClose };

}  // namespace

extern "C" int cx_json_get(const char *s, int len, const char *path, int *toklen) {
  if (path == nullptr || path[0] != '$') return CX_JSON_INVALID;
  char stack[kMaxDepth];
  int depth = 0;
  Want want = Want::Value;
  const char *rest = path + 1;  // steps not yet matched
  Step step{};
  bool selected = true;  // the next value is the one the matched steps name
  int search = -1;       // depth of the container the next step searches
  long elem = 0;         // element number within the searched array
  int found = -1, found_depth = 0;  // a selected container being measured

  for (int i = 0; i < len; i++) {
    char c = s[i];
    if (is_blank(c)) continue;
    switch (want) {
      case Want::KeyOrClose:
        if (c == '}') goto close;
        if (c != '"') return CX_JSON_INVALID;
        {
          int n = cx_pass_string(s + i + 1, len - i - 1);
          if (n < 0) return n;
          if (depth == search && !step.is_index && n == step.name_len && memcmp(s + i + 1, step.name, n) == 0) {
            rest = step.next;
            selected = true;
          }
          i += n + 1;
        }
        want = Want::Colon;
        continue;
      case Want::Colon:
        if (c != ':') return CX_JSON_INVALID;
        want = Want::Value;
        continue;
      case Want::CommaOrClose:
        if (c == '}' || c == ']') goto close;
        if (c != ',') return CX_JSON_INVALID;
        if (stack[depth - 1] == '{') {
          want = Want::KeyOrClose;
        } else {
          want = Want::Element;
          if (depth == search && ++elem == step.index) rest = step.next, selected = true;
        }
        continue;
      case Want::Element:
        if (c == ']') goto close;
        break;
      case Want::Value:
        break;
    }

    // A value starts at i.
    {
      bool is_selected = selected;
      selected = false;
      if (c == '{' || c == '[') {
        if (depth >= kMaxDepth) return CX_JSON_TOO_DEEP;
        if (is_selected) {
          if (*rest == '\0') {
            found = i, found_depth = depth;
          } else {
            if (!parse_step(rest, &step)) return CX_JSON_INVALID;
            if (step.is_index != (c == '[')) return CX_JSON_NOT_FOUND;
            search = depth + 1;
            elem = 0;
            if (step.is_index && step.index == 0) rest = step.next, selected = true;
          }
        }
        stack[depth++] = c;
        want = c == '{' ? Want::KeyOrClose : Want::Element;
        continue;
      }
      int n = 0;  // length of a scalar token
      if (c == '"') {
        n = cx_pass_string(s + i + 1, len - i - 1);
        if (n < 0) return n;
        n += 2;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        cx_atod(s + i, len - i, &n);
        if (n <= 0) return CX_JSON_INVALID;
      } else {
        static const char *const kWords[] = {"true", "false", "null"};
        for (const char *word : kWords) {
          int wl = (int) strlen(word);
          if (len - i >= wl && memcmp(s + i, word, wl) == 0) n = wl;
        }
        if (n == 0) return CX_JSON_INVALID;
      }
      if (is_selected) {
        if (*rest != '\0') {
          Step dummy;
          return parse_step(rest, &dummy) ? CX_JSON_NOT_FOUND : CX_JSON_INVALID;
        }
        if (toklen != nullptr) *toklen = n;
        return i;
      }
      i += n - 1;  // the document itself is always selected, so depth > 0
      want = Want::CommaOrClose;
      continue;
    }

  close:
    if (depth == 0 || (stack[depth - 1] == '{') != (c == '}')) return CX_JSON_INVALID;
    depth--;
    if (found >= 0 && depth == found_depth) {
      if (toklen != nullptr) *toklen = i - found + 1;
      return found;
    }
    // The searched container closed without a match; outer ones hold
    // nothing the path can reach.
    if (depth + 1 == search || depth == 0) return CX_JSON_NOT_FOUND;
    want = Want::CommaOrClose;
  }
  return CX_JSON_NOT_FOUND;
}

namespace {

// Offset and length of the value at path, or false.
bool locate(cx_str json, const char *path, int *off, int *len) {
  *off = cx_json_get(json.ptr, (int) json.len, path, len);
  return *off >= 0;
}

// The string value at path: its bytes between the quotes (count - 2 of
// them, count being the token's length) and a zeroed buffer of
// room(count) bytes for the caller to decode into. Null when missing or
// not a string, or when there is no memory.
template <class Room>
char *string_value(cx_str json, const char *path, Room room, const char **body, int *count) {
  int off, len;
  if (!locate(json, path, &off, &len) || len < 2 || json.ptr[off] != '"') return nullptr;
  *body = json.ptr + off + 1;
  *count = len;
  return static_cast<char *>(calloc(1, (size_t) room(len)));
}

}  // namespace

extern "C" bool cx_json_get_num(cx_str json, const char *path, double *v) {
  int off, len;
  if (!locate(json, path, &off, &len)) return false;
  char c = json.ptr[off];
  if (c != '-' && (c < '0' || c > '9')) return false;
  if (v != nullptr) *v = cx_atod(json.ptr + off, len, nullptr);
  return true;
}

extern "C" bool cx_json_get_bool(cx_str json, const char *path, bool *v) {
  int off, len;
  if (!locate(json, path, &off, &len)) return false;
  bool is_true = len == 4 && memcmp(json.ptr + off, "true", 4) == 0;
  if (!is_true && !(len == 5 && memcmp(json.ptr + off, "false", 5) == 0)) return false;
  if (v != nullptr) *v = is_true;
  return true;
}

extern "C" long cx_json_get_long(cx_str json, const char *path, long dflt) {
  double d;
  if (!cx_json_get_num(json, path, &d)) return dflt;
  // Out-of-range numbers saturate: converting them would be undefined.
  if (d >= (double) LONG_MAX) return LONG_MAX;
  if (d <= (double) LONG_MIN) return LONG_MIN;
  return (long) d;
}

extern "C" char *cx_json_get_str(cx_str json, const char *path) {
  const char *body;
  int toklen;
  char *out = string_value(json, path, [](int n) { return n; }, &body, &toklen);
  if (out != nullptr && !json_unescape(body, toklen - 2, out, toklen)) {
    free(out);
    out = nullptr;
  }
  return out;
}

extern "C" char *cx_json_get_b64(cx_str json, const char *path, int *len) {
  const char *body;
  int toklen;
  char *out = string_value(json, path, [](int n) { return n; }, &body, &toklen);
  if (out == nullptr) return nullptr;
  int n = cx_base64_decode(body, toklen - 2, out);
  if (len != nullptr) *len = n;
  return out;
}

extern "C" char *cx_json_get_hex(cx_str json, const char *path, int *len) {
  const char *body;
  int toklen;
  char *out = string_value(json, path, [](int n) { return n / 2; }, &body, &toklen);
  if (out == nullptr) return nullptr;
  int n = (toklen - 2) / 2;
  cx_unhex(body, (size_t) n * 2, reinterpret_cast<unsigned char *>(out));
  out[n] = '\0';
  if (len != nullptr) *len = n;
  return out;
}
