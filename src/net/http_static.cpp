// Static files over HTTP: URIs mapped onto root directories, index files,
// HTML directory listings, and files sent with content type, entity tag,
// byte ranges and precompressed variants. File bodies are pulled from the
// file into the send buffer as it drains, never loaded whole, or handed
// to the kernel where the manager allows it.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "core_internal.h"
#include "cx.h"
#include "fs/fs_internal.h"
#include "http_internal.h"
#include "sockets.h"

namespace {

constexpr char kVersion[] = "7.7";
constexpr char kNotFound[] = "Not found\n";

constexpr struct {
  const char *ext;
  const char *type;
} s_known_types[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"gif", "image/gif"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain; charset=utf-8"},
    {"avi", "video/x-msvideo"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"exe", "application/octet-stream"},
    {"gz", "application/gzip"},
    {"ico", "image/x-icon"},
    {"json", "application/json"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"pdf", "application/pdf"},
    {"shtml", "text/html; charset=utf-8"},
    {"tgz", "application/tar-gz"},
    {"wav", "audio/wav"},
    {"webp", "image/webp"},
    {"zip", "application/zip"},
    {"3gp", "video/3gpp"},
};

const char *extra_of(const cx_http_serve_opts *opts) {
  return opts->extra_headers == nullptr ? "" : opts->extra_headers;
}

const cx_fs *fs_of(const cx_http_serve_opts *opts) {
  return opts->fs == nullptr ? &cx_fs_posix : opts->fs;
}

bool is_head(const cx_http_message *hm) { return cx_vcasecmp(&hm->method, "HEAD") == 0; }

// A HEAD request gets the head a GET would get, without the body queued
// behind it from `start` on.
void drop_body_for_head(cx_connection *c, const cx_http_message *hm, size_t start) {
  if (is_head(hm) && c->send.len > start) c->send.len = start;
}

void reply_not_found(cx_connection *c, cx_http_message *hm, const cx_http_serve_opts *opts) {
  cx_http_reply(c, 404, extra_of(opts), "%s", kNotFound);
  size_t body = sizeof(kNotFound) - 1;
  if (c->send.len >= body) drop_body_for_head(c, hm, c->send.len - body);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

cx_str guess_content_type(cx_str path, const char *extra) {
  size_t i = 0;
  while (i < path.len && path.ptr[path.len - i - 1] != '.') i++;
  cx_str ext = cx_str_n(path.ptr + path.len - i, i);
  cx_str s = cx_str_s(extra), k, v;
  while (cx_commalist(&s, &k, &v)) {
    if (cx_strcmp(ext, k) == 0) return v;
  }
  for (const auto &t : s_known_types) {
    if (cx_strcmp(ext, cx_str_s(t.ext)) == 0) return cx_str_s(t.type);
  }
  return cx_str_s("text/plain; charset=utf-8");
}

// Reads the decimal number at *p; false when it has no digit or does not
// fit in 62 bits (a position no file reaches).
bool range_number(cx_str *p, int64_t *v) {
  size_t i = 0;
  *v = 0;
  for (; i < p->len && is_digit(p->ptr[i]); i++) {
    if (*v > (INT64_MAX >> 1) / 10) return false;
    *v = *v * 10 + (p->ptr[i] - '0');
  }
  p->ptr += i, p->len -= i;
  return i > 0;
}

// The first range of a "bytes=a-b" value: how many of a and b were given
// (0: serve the whole file), or -1 for a range no file can satisfy (a
// suffix of 0 bytes, a number too large). Another unit is ignored; so is a
// suffix of some bytes ("bytes=-500"), and the whole file is served.
int getrange(const cx_str *s, int64_t *a, int64_t *b) {
  cx_str p = *s;
  while (p.len > 0 && p.ptr[0] == ' ') p.ptr++, p.len--;
  if (p.len < 7 || memcmp(p.ptr, "bytes=", 6) != 0) return 0;
  p.ptr += 6, p.len -= 6;
  if (p.ptr[0] == '-') {
    p.ptr++, p.len--;
    int64_t suffix;
    return !range_number(&p, &suffix) || suffix == 0 ? -1 : 0;
  }
  if (!is_digit(p.ptr[0])) return 0;
  if (!range_number(&p, a)) return -1;
  if (p.len == 0 || p.ptr[0] != '-') return 1;
  p.ptr++, p.len--;
  if (p.len == 0 || !is_digit(p.ptr[0])) return 1;
  return range_number(&p, b) ? 2 : -1;
}

// While a file is sent the label holds the bytes still to send, then a
// byte that says "corked", one that says "the kernel sends it", and the
// file offset the kernel sends from.
constexpr size_t kCorkedByte = sizeof(size_t);
constexpr size_t kKernelByte = kCorkedByte + 1;
constexpr size_t kOffsetAt = 2 * sizeof(size_t);
static_assert(kOffsetAt + sizeof(size_t) <= sizeof(cx_connection::label));

size_t label_size(const cx_connection *c, size_t at) {
  size_t n;
  memcpy(&n, c->label + at, sizeof(n));
  return n;
}
void set_label_size(cx_connection *c, size_t at, size_t n) { memcpy(c->label + at, &n, sizeof(n)); }
size_t left_to_send(const cx_connection *c) { return label_size(c, 0); }
void set_left_to_send(cx_connection *c, size_t n) { set_label_size(c, 0, n); }

// A long body leaves in pieces, one per poll cycle. Corking the socket
// meanwhile lets the system send full segments instead of one per piece
// (the bytes are the same); the end of the body uncorks, which pushes the
// rest at once.
constexpr size_t kCorkFrom = 4 * CX_IO_SIZE;

void set_cork(cx_connection *c, bool on) {
#ifdef TCP_CORK
  int v = on ? 1 : 0;
  if (c->fd != CX_INVALID_FD && !c->is_udp) {
    cx_sock::setsockopt(CX_FD(c), IPPROTO_TCP, TCP_CORK, &v, sizeof(v));
  }
#endif
  c->label[kCorkedByte] = on ? 1 : 0;
}

void end_transfer(cx_connection *c) {
  if (c->label[kCorkedByte]) set_cork(c, false);
  c->is_write_wanted = 0;
  restore_http_cb(c);
  // Requests that arrived during the transfer are served now rather
  // than at some later read that may never come.
  if (c->recv.len > 0) http_cb(c, CX_EV_READ, nullptr, nullptr);
}

#if defined(__linux__) && CX_SOCK_IS_FD  // lwIP's sockets take no sendfile()
// Chooses the kernel for a plain body from a POSIX file when the manager
// allows it; a hex-dumped connection keeps the buffer, whose bytes it logs.
// A body that fits one step goes with the head in one write instead.
void choose_kernel(cx_connection *c, cx_fd *fd, size_t len) {
  size_t pos = 0;
  int ofd = c->mgr->use_sendfile && len > c->mgr->file_step && !c->is_tls &&
                    !c->is_hexdumping && !c->is_udp
                ? fs_os_fd(fd->fs, fd->fd, &pos)
                : -1;
  c->label[kKernelByte] = ofd >= 0 ? 1 : 0;
  c->is_write_wanted = ofd >= 0 ? 1 : 0;
  set_label_size(c, kOffsetAt, pos);
}

// The body by sendfile(), once the head has left and the socket takes
// more: as much as it takes, in one system call per cycle. The user's
// handler sees each piece as a write; this handler made it and needs none.
// False when the file cannot be sent so: the buffer takes over.
bool send_by_kernel(cx_connection *c, int ev, cx_fd *fd) {
  if (c->send.len > 0 || (ev == CX_EV_POLL && !c->is_writable)) return true;
  size_t left = left_to_send(c), pos = 0;
  int ofd = fs_os_fd(fd->fs, fd->fd, &pos);
  size_t off = label_size(c, kOffsetAt);
  const size_t kMost = (size_t) 1 << 30;
  long n = left == 0 ? 0 : fs_send_file(CX_FD(c), ofd, &off, left < kMost ? left : kMost);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
    c->label[kKernelByte] = 0;
    c->is_write_wanted = 0;
    fd->fs->sk(fd->fd, off);
    return false;
  }
  if (n < 0) {
    c->is_closing = 1;  // as after a failed write
    return true;
  }
  if (n > 0) {
    set_label_size(c, kOffsetAt, off);
    set_left_to_send(c, left - (size_t) n);
    long sent = (long) n;
    if (c->fn != nullptr) c->fn(c, CX_EV_WRITE, &sent, c->fn_data);
  }
  if (n == 0 || left == (size_t) n) end_transfer(c);
  return true;
}
#else
void choose_kernel(cx_connection *c, cx_fd *, size_t) { c->label[kKernelByte] = 0; }
bool send_by_kernel(cx_connection *, int, cx_fd *) { return false; }
#endif

// The next piece of the body into the send buffer's free space: false
// at the end of the range (or a failed read), true when bytes came or the
// buffer is full.
bool pull_body(cx_connection *c, cx_fd *fd) {
  // A larger step is taken only as far as the body needs it: a short body
  // keeps a short buffer, so that idle connections do not keep large
  // pieces of the heap (the allocator keeps what it once handed out).
  size_t step = c->mgr->file_step > CX_IO_SIZE ? c->mgr->file_step : CX_IO_SIZE;
  size_t need = c->send.len + left_to_send(c);
  if (step > need) step = need > CX_IO_SIZE ? need : CX_IO_SIZE;
  if (c->send.size < step) cx_iobuf_resize(&c->send, step);
  if (c->send.len >= c->send.size) return true;  // wait until the peer takes some
  size_t room = c->send.size - c->send.len, left = left_to_send(c);
  size_t n = fd->fs->rd(fd->fd, c->send.buf + c->send.len, room < left ? room : left);
  c->send.len += n;
  set_left_to_send(c, left - n);
  return n > 0;
}

void static_cb(cx_connection *c, int ev, void *, void *fn_data) {
  if (ev == CX_EV_WRITE || ev == CX_EV_POLL) {
    cx_fd *fd = static_cast<cx_fd *>(fn_data);
    if (c->label[kKernelByte] && send_by_kernel(c, ev, fd)) return;
    if (!pull_body(c, fd)) end_transfer(c);
  } else if (ev == CX_EV_CLOSE) {
    c->is_write_wanted = 0;
    restore_http_cb(c);
  }
}

// Text inside HTML: markup characters of names and URIs become entities.
void send_html(cx_connection *c, const char *s, size_t len) {
  size_t start = 0;
  for (size_t i = 0; i < len; i++) {
    const char *ent = nullptr;
    switch (s[i]) {
      case '&': ent = "&amp;"; break;
      case '<': ent = "&lt;"; break;
      case '>': ent = "&gt;"; break;
      case '"': ent = "&quot;"; break;
      case '\'': ent = "&#39;"; break;
      default: continue;
    }
    cx_send(c, s + start, i - start);
    cx_send(c, ent, strlen(ent));
    start = i + 1;
  }
  cx_send(c, s + start, len - start);
}

// True when a segment between separators is exactly "..".
bool has_dotdot_segment(const char *s) {
  for (const char *p = s; *p != '\0';) {
    size_t n = strcspn(p, "/\\");
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    p += n;
    if (*p != '\0') p++;
  }
  return false;
}

// Appends s to the NUL-terminated path if it fits.
bool append(char *path, size_t size, const char *s) {
  size_t n = strlen(path), k = strlen(s);
  if (n + k >= size) return false;
  memcpy(path + n, s, k + 1);
  return true;
}

// Maps the URI below the matched prefix onto dir. 0: nothing there;
// -1: answered already (redirect or refusal); else the fs flags of path.
int uri_to_path2(cx_connection *c, cx_http_message *hm, const cx_http_serve_opts *opts,
                 cx_str prefix, cx_str dir, char *path, size_t path_size) {
  const cx_fs *fs = fs_of(opts);
  size_t n = cx_snprintf(path, path_size, "%.*s", (int) dir.len, dir.ptr);
  if (n >= path_size) n = path_size - 1;
  if (path_size - n >= 2) path[n++] = '/', path[n] = '\0';
  // The root is cleaned on its own first, so that everything behind its
  // length after the whole clean-up came from the URI.
  cx_remove_double_dots(path);
  size_t root_len = strlen(path);

  int len = cx_url_decode(hm->uri.ptr + prefix.len, hm->uri.len - prefix.len, path + root_len,
                          path_size - root_len, 0);
  path[path_size - 1] = '\0';
  // A NUL or a bad escape is no file name; a ".." left after the clean-up
  // ("/..", "/sub/..") would name the root's parent.
  bool refused = len < 0 || strlen(path + root_len) != (size_t) len;
  cx_remove_double_dots(path);
  refused = refused || has_dotdot_segment(path + (root_len > 0 ? root_len - 1 : 0));
  size_t plen = strlen(path);
  while (plen > 1 && path[plen - 1] == '/') path[--plen] = '\0';
  // What a link in the root resolves to must lie in the root as well.
  char root[4096];
  cx_snprintf(root, sizeof(root), "%.*s", (int) root_len, path);
  if (refused) {
    CX_DEBUG(("%lu %M refused", c->id, cx_print_visible, (int) hm->uri.len, hm->uri.ptr));
    reply_not_found(c, hm, opts);
    return -1;
  }

  bool is_root = hm->uri.len == 1 && hm->uri.ptr[0] == '/';
  int flags = is_root ? CX_FS_DIR : fs->st(path, nullptr, nullptr);
  CX_VERBOSE(("%lu %M -> %M %d", c->id, cx_print_visible, (int) hm->uri.len, hm->uri.ptr,
              cx_print_visible, (int) strlen(path), path, flags));
  if (flags == 0) {
    // cx_http_serve_file will look for the precompressed variant.
    if (!append(path, path_size, ".gz")) return 0;
    bool outside = fs->st(path, nullptr, nullptr) != 0 && !fs_within(fs, root, path);
    path[plen] = '\0';
    if (!outside) return 0;
  } else if (!fs_within(fs, root, path)) {
    flags = 0;
  }
  if (flags == 0) {
    CX_DEBUG(("%lu %M resolves outside its root", c->id, cx_print_visible, (int) hm->uri.len,
              hm->uri.ptr));
    reply_not_found(c, hm, opts);
    return -1;
  }
  if ((flags & CX_FS_DIR) && hm->uri.ptr[hm->uri.len - 1] != '/') {
    // One leading slash: "//host/" would name another host to a browser
    // (and so would "/\\host/").
    cx_str rest = hm->uri;
    while (rest.len > 0 && (rest.ptr[0] == '/' || rest.ptr[0] == '\\')) rest.ptr++, rest.len--;
    cx_http_sendf(c, "HTTP/1.1 301 Moved\r\nLocation: /%.*s/\r\nContent-Length: 0\r\n\r\n",
                  (int) rest.len, rest.ptr);
    return -1;
  }
  if (flags & CX_FS_DIR) {
    for (const char *index : {"/index.html", "/index.shtml"}) {
      if (!append(path, path_size, index)) continue;
      int f = fs->st(path, nullptr, nullptr);
      if (f != 0 && fs_within(fs, root, path)) return f;
      path[plen] = '\0';
    }
  }
  return flags;
}

int uri_to_path(cx_connection *c, cx_http_message *hm, const cx_http_serve_opts *opts,
                char *path, size_t path_size) {
  cx_str s = cx_str_s(opts->root_dir), k, v, prefix = {nullptr, 0}, dir = {nullptr, 0};
  bool found = false;
  while (cx_commalist(&s, &k, &v)) {
    if (v.ptr == k.ptr && v.len == 0) v = k, k = cx_str_s("/");  // no '=': mounted at "/"
    if (v.len == 0) continue;  // an empty directory is no root
    if (k.len > hm->uri.len || memcmp(hm->uri.ptr, k.ptr, k.len) != 0) continue;
    prefix = k, dir = v, found = true;  // the last match wins
  }
  if (!found) {
    reply_not_found(c, hm, opts);
    return -1;
  }
  return uri_to_path2(c, hm, opts, prefix, dir, path, path_size);
}

struct listing {
  cx_connection *c;
  const cx_fs *fs;
  const char *dir;
};

void printdirentry(const char *name, void *userdata) {
  listing *d = static_cast<listing *>(userdata);
  cx_connection *c = d->c;
  char path[4096], href[1024];
  size_t size = 0;
  time_t t = 0;
  size_t n = cx_snprintf(path, sizeof(path), "%s%c%s", d->dir, '/', name);
  if (n >= sizeof(path)) {
    CX_ERROR(("%s truncated", name));
    return;
  }
  int flags = d->fs->st(path, &size, &t);
  if (flags == 0) {
    int err = errno;
    CX_ERROR(("%lu stat(%s): %d", c->id, path, err));
    return;
  }
  bool is_dir = (flags & CX_FS_DIR) != 0;
  size_t nlen = strlen(name);
  if (cx_url_encode(name, nlen, href, sizeof(href) - 1) == 0 && nlen > 0) {
    CX_ERROR(("%s truncated", name));
    return;
  }
  const char *slash = is_dir ? "/" : "";
  char sizetext[24];
  cx_snprintf(sizetext, sizeof(sizetext), "%lld", (long long) size);
  cx_http_sendf(c, "  <tr><td><a href=\"%s%s\">", href, slash);
  send_html(c, name, nlen);
  cx_http_sendf(c, "%s</a></td><td name=%lu>%ld</td><td name=%lld>%s</td></tr>\n", slash,
                (unsigned long) t, (long) t, is_dir ? -1LL : (long long) size,
                is_dir ? "[DIR]" : sizetext);
}

// Rows sort by the clicked column: directories (negative size name) first,
// then numbers in the name attribute (larger first) or the trimmed texts.
constexpr char kSortScript[] =
    "<script>function srt(tb, sc, so, d) {"
    "var rows = Array.prototype.slice.call(tb.rows, 0);"
    "var num = function(cell) { return parseFloat(cell.getAttribute('name')); };"
    "rows.sort(function(a, b) {"
    "var da = num(a.cells[2]) < 0, db = num(b.cells[2]) < 0, r;"
    "if (da != db) r = da ? -1 : 1;"
    "else if (a.cells[sc].hasAttribute('name')) r = num(b.cells[sc]) - num(a.cells[sc]);"
    "else r = a.cells[sc].textContent.trim().localeCompare(b.cells[sc].textContent.trim());"
    "return r * so; });"
    "for (var i = 0; i < rows.length; i++) tb.appendChild(rows[i]);"
    "if (!d) window.location.hash = 'sc=' + sc + '&so=' + so;"
    "}</script>"
    "<script>window.onload = function() {"
    "var tb = document.getElementById('tb');"
    "var m = /sc=([012]).so=(1|-1)/.exec(window.location.hash);"
    "var sc = m ? +m[1] : 2, so = m ? +m[2] : 1;"
    "document.onclick = function(ev) {"
    "var rel = ev.target.getAttribute ? ev.target.getAttribute('rel') : null;"
    "if (rel === null) return;"
    "var col = +rel;"
    "if (col == sc) so = -so;"
    "sc = col; srt(tb, sc, so); ev.preventDefault(); };"
    "srt(tb, sc, so, true); };</script>";

void listdir(cx_connection *c, cx_http_message *hm, const cx_http_serve_opts *opts,
             const char *dir) {
  char title[4096];
  int tlen = cx_url_decode(hm->uri.ptr, hm->uri.len, title, sizeof(title), 0);
  cx_str t = tlen > 0 ? cx_str_n(title, (size_t) tlen) : hm->uri;
  cx_http_sendf(c,
                "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                "%sContent-Length:         \r\n\r\n",
                extra_of(opts));
  size_t off = c->send.len;
  cx_http_sendf(c, "<!DOCTYPE html><html><head><title>Index of ");
  send_html(c, t.ptr, t.len);
  cx_http_sendf(c, "</title>%s<style>th,td {text-align: left; padding-right: 1em; "
                   "font-family: monospace; }</style></head><body><h1>Index of ",
                kSortScript);
  send_html(c, t.ptr, t.len);
  cx_http_sendf(c,
                "</h1><table cellpadding=\"0\"><thead><tr>"
                "<th><a href=\"#\" rel=\"0\">Name</a></th>"
                "<th><a href=\"#\" rel=\"1\">Modified</a></th>"
                "<th><a href=\"#\" rel=\"2\">Size</a></th></tr>"
                "<tr><td colspan=\"3\"><hr></td></tr></thead><tbody id=\"tb\">\n"
                "  <tr><td><a href=\"..\">..</a></td><td name=-1></td>"
                "<td name=-1>[DIR]</td></tr>\n");
  listing d = {c, fs_of(opts), dir};
  d.fs->ls(dir, printdirentry, &d);
  cx_http_sendf(c,
                "</tbody><tfoot><tr><td colspan=\"3\"><hr></td></tr></tfoot></table>"
                "<address>Corvex v.%s</address></body></html>\n",
                kVersion);
  // The length goes over the placeholder, one space after the colon.
  char num[10];
  size_t k = cx_snprintf(num, sizeof(num), "%lu", (unsigned long) (c->send.len - off));
  if (k <= 8 && off >= 12 && c->send.len >= off) {
    memcpy(c->send.buf + off - 12, num, k);
  } else {
    c->is_draining = 1;  // no length in the head: the close ends the body
  }
  drop_body_for_head(c, hm, off);
}

}  // namespace

extern "C" char *cx_http_etag(char *buf, size_t len, size_t size, time_t mtime) {
  cx_snprintf(buf, len, "\"%lld.%lld\"", (long long) mtime, (long long) size);
  return buf;
}

extern "C" void cx_http_serve_ssi(cx_connection *c, const char *, const char *) {
  cx_http_reply(c, 501, nullptr, "SSI not enabled");
}

namespace {

// What a reply says about its file, and where the body comes from: the
// open file, or its bytes read already.
struct file_reply {
  cx_str mime;
  const char *gzip;
  size_t size;
  time_t mtime;
  cx_fd *fd;          // taken over by reply_file; null with bytes
  const char *bytes;  // the whole file, or null
};

// The head, then the body (or the range asked for): 304 for a matching
// entity tag, 416 for a range no byte of the file is in, no body for HEAD.
void reply_file(cx_connection *c, cx_http_message *hm, const cx_http_serve_opts *opts,
                const file_reply &f) {
  char etag[64], range[100] = "";
  cx_http_etag(etag, sizeof(etag), f.size, f.mtime);
  cx_str *inm = cx_http_get_header(hm, "If-None-Match");
  if (inm != nullptr && cx_vcasecmp(inm, etag) == 0) {
    cx_fs_close(f.fd);
    cx_http_sendf(c, "HTTP/1.1 304 Not Modified\r\n%sContent-Length: 0\r\n\r\n", extra_of(opts));
    return;
  }

  int status = 200;
  size_t cl = f.size, from = 0;
  cx_str *rh = cx_http_get_header(hm, "Range");
  int64_t r1 = 0, r2 = 0;
  int n = rh != nullptr ? getrange(rh, &r1, &r2) : 0;
  if (n != 0) {
    // An end past the file is cut to the file; a start past it, or after
    // the end, cannot be served.
    if (n == 1 || r2 >= (int64_t) f.size) r2 = (int64_t) f.size - 1;
    if (n < 0 || r1 >= (int64_t) f.size || r1 > r2) {
      status = 416;
      cl = 0;
      cx_snprintf(range, sizeof(range), "Content-Range: bytes */%lld\r\n", (long long) f.size);
    } else {
      status = 206;
      cl = (size_t) (r2 - r1 + 1);
      from = (size_t) r1;
      cx_snprintf(range, sizeof(range), "Content-Range: bytes %lld-%lld/%lld\r\n",
                  (long long) r1, (long long) r2, (long long) f.size);
      if (f.fd != nullptr) f.fd->fs->sk(f.fd->fd, from);
    }
  }
  cx_http_sendf(c,
                "HTTP/1.1 %d %s\r\nContent-Type: %.*s\r\nEtag: %s\r\nContent-Length: %llu\r\n"
                "%s%s%s\r\n",
                status, cx_http_status_code_str(status), (int) f.mime.len, f.mime.ptr, etag,
                (unsigned long long) cl, f.gzip, range, extra_of(opts));
  if (is_head(hm)) {
    c->is_draining = 1;
    cx_fs_close(f.fd);
  } else if (f.fd == nullptr) {
    if (cl > 0) cx_send(c, f.bytes + from, cl);
  } else {
    c->pfn = static_cb;
    c->pfn_data = f.fd;
    set_left_to_send(c, cl);
    c->label[kCorkedByte] = 0;
    choose_kernel(c, f.fd, cl);
    if (cl >= kCorkFrom) set_cork(c, true);
    // Sent at the end of this turn: the first piece goes with the head.
    if (c->mgr->send_in_turn && !c->label[kKernelByte] && cl > 0) pull_body(c, f.fd);
  }
}

// ------------------------------------------------------- shared file reads
// Under cx_mgr.share_file_reads, the files cx_http_serve_dir read in this
// cycle, by URI: a crowd asking for one page costs one set of file-system
// calls per cycle instead of one per request.
constexpr size_t kShared = 4, kSharedUri = 256;

struct shared_file {
  uint64_t cycle;  // cx_core::cycle_id() of the read; 0: empty
  uint64_t gen;    // the file system's write generation before the checks
  const cx_http_serve_opts *opts;
  const char *mime_types;  // opts->mime_types, which mime may point into
  size_t uri_len;
  char uri[kSharedUri];
  cx_str mime;
  size_t size;
  time_t mtime;
  char *body;
  size_t cap;
};

struct shared_reads {
  cx_core::mgr_part part;  // first: cx_mgr.priv points here
  shared_file files[kShared];
  size_t next;  // the slot the next read takes
};

void release_shared(cx_mgr *mgr) {
  shared_reads *sr = static_cast<shared_reads *>(mgr->priv);
  for (shared_file &f : sr->files) free(f.body);
  free(sr);
}

// A request that may share: what it needs to look up or fill a slot.
struct share {
  shared_reads *sr;
  uint64_t cycle, gen;
};

bool may_share(cx_connection *c, const cx_http_message *hm, const cx_http_serve_opts *opts,
               share *sh) {
  cx_mgr *mgr = c->mgr;
  if (!mgr->share_file_reads || hm->uri.len >= kSharedUri) return false;
  if (cx_vcasecmp(&hm->method, "GET") != 0 && !is_head(hm)) return false;
  if ((sh->cycle = cx_core::cycle_id()) == 0 || !fs_write_generation(fs_of(opts), &sh->gen)) {
    return false;
  }
  if (mgr->priv == nullptr) {
    shared_reads *sr = static_cast<shared_reads *>(calloc(1, sizeof(shared_reads)));
    if (sr == nullptr) return false;
    sr->part.release = release_shared;
    mgr->priv = sr;
  }
  sh->sr = static_cast<shared_reads *>(mgr->priv);
  return true;
}

const shared_file *find_shared(const share &sh, const cx_http_message *hm,
                               const cx_http_serve_opts *opts) {
  for (const shared_file &f : sh.sr->files) {
    if (f.cycle == sh.cycle && f.gen == sh.gen && f.opts == opts &&
        f.mime_types == opts->mime_types && f.uri_len == hm->uri.len &&
        memcmp(f.uri, hm->uri.ptr, hm->uri.len) == 0) {
      return &f;
    }
  }
  return nullptr;
}

// The whole file at fd into the next slot; null when it does not fit or
// the read came up short (the file changed meanwhile), fd then back at 0.
const shared_file *fill_shared(const share &sh, const cx_http_message *hm,
                               const cx_http_serve_opts *opts, cx_str mime, cx_fd *fd,
                               size_t size, time_t mtime) {
  shared_file &f = sh.sr->files[sh.sr->next];
  if (f.cap < size || f.body == nullptr) {
    char *body = static_cast<char *>(realloc(f.body, size > 0 ? size : 1));
    if (body == nullptr) return nullptr;
    f.body = body;
    f.cap = size > 0 ? size : 1;
  }
  f.cycle = 0;
  size_t got = 0;
  while (got < size) {
    size_t n = fd->fs->rd(fd->fd, f.body + got, size - got);
    if (n == 0) break;
    got += n;
  }
  if (got != size) {
    fd->fs->sk(fd->fd, 0);
    return nullptr;
  }
  f.cycle = sh.cycle;
  f.gen = sh.gen;
  f.opts = opts;
  f.mime_types = opts->mime_types;
  f.uri_len = hm->uri.len;
  memcpy(f.uri, hm->uri.ptr, hm->uri.len);
  f.mime = mime;
  f.size = size;
  f.mtime = mtime;
  sh.sr->next = (sh.sr->next + 1) % kShared;
  return &f;
}

void reply_shared(cx_connection *c, cx_http_message *hm, const cx_http_serve_opts *opts,
                  const shared_file &f) {
  reply_file(c, hm, opts, {f.mime, "", f.size, f.mtime, nullptr, f.body});
}

// cx_http_serve_file; with sh, a file served straight from path and small
// enough is kept for the rest of the cycle.
void serve_file(cx_connection *c, cx_http_message *hm, const char *path,
                const cx_http_serve_opts *opts, const share *sh) {
  char gzpath[4096];
  const cx_fs *fs = fs_of(opts);
  cx_str mime = guess_content_type(cx_str_s(path), opts->mime_types);
  const char *gzip = "";
  cx_fd *fd = path == nullptr ? nullptr : cx_fs_open(fs, path, CX_FS_READ);
  bool direct = fd != nullptr;
  if (fd == nullptr && path != nullptr) {
    CX_DEBUG(("NULL [%M]", cx_print_visible, (int) strlen(path), path));
    if (cx_snprintf(gzpath, sizeof(gzpath), "%s.gz", path) < sizeof(gzpath) &&
        (fd = cx_fs_open(fs, gzpath, CX_FS_READ)) != nullptr) {
      gzip = "Content-Encoding: gzip\r\n";
      path = gzpath;
    } else if (opts->page404 != nullptr &&
               (fd = cx_fs_open(fs, opts->page404, CX_FS_READ)) != nullptr) {
      mime = guess_content_type(cx_str_s(opts->page404), opts->mime_types);
      path = opts->page404;
    }
  }
  size_t size = 0;
  time_t mtime = 0;
  // The size and time are those of the file actually sent; a directory
  // opens on some systems but has no bytes to send.
  int flags = fd == nullptr ? 0 : fs->st(path, &size, &mtime);
  if (flags == 0 || (flags & CX_FS_DIR)) {
    reply_not_found(c, hm, opts);
    cx_fs_close(fd);
    return;
  }
  if (sh != nullptr && direct && size <= c->mgr->file_step) {
    if (const shared_file *f = fill_shared(*sh, hm, opts, mime, fd, size, mtime)) {
      cx_fs_close(fd);
      reply_shared(c, hm, opts, *f);
      return;
    }
  }
  reply_file(c, hm, opts, {mime, gzip, size, mtime, fd, nullptr});
}

}  // namespace

extern "C" void cx_http_serve_file(cx_connection *c, cx_http_message *hm, const char *path,
                                   const cx_http_serve_opts *opts) {
  serve_file(c, hm, path, opts, nullptr);
}

extern "C" void cx_http_serve_dir(cx_connection *c, cx_http_message *hm,
                                  const cx_http_serve_opts *opts) {
  share sh;
  bool sharing = may_share(c, hm, opts, &sh);
  if (sharing) {
    if (const shared_file *f = find_shared(sh, hm, opts)) {
      reply_shared(c, hm, opts, *f);
      return;
    }
  }
  char path[4096];
  fs_memo(true);
  int flags = uri_to_path(c, hm, opts, path, sizeof(path));
  if (flags < 0) {
    fs_memo(false);
    return;
  }
  if (flags & CX_FS_DIR) {
    listdir(c, hm, opts, path);
  } else if (flags != 0 && opts->ssi_pattern != nullptr &&
             cx_globmatch(opts->ssi_pattern, strlen(opts->ssi_pattern), path, strlen(path))) {
    cx_http_serve_ssi(c, opts->root_dir, path);
  } else {
    serve_file(c, hm, path, opts, sharing ? &sh : nullptr);
  }
  fs_memo(false);
}
