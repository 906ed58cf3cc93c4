// File methods: the cloud lists, reads in chunks, writes, appends, renames
// and removes the files of the data directory.
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_internal.h"
#include "fs/fs_internal.h"

namespace velvo {
namespace {

constexpr int kNameSize = 50;  // names of 1 to 49 bytes
constexpr double kDefaultChunk = 512;

// A file of the data directory, closed on every path.
class File {
 public:
  File(const std::string &path, int flags)
      : fs_(velvo_port_fs()), fd_(fs_->op(path.c_str(), flags)) {}
  ~File() {
    if (fd_ != nullptr) fs_->cl(fd_);
  }
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  const cx_fs *fs() const { return fs_; }
  void *get() const { return fd_; }

 private:
  const cx_fs *fs_;
  void *fd_;
};

struct Free {
  void operator()(void *p) const { free(p); }
};

// The string at path as a bare name in the data directory: 1 to 49 bytes,
// no NUL, no "." or "..", no '/' or '\\', so that it never leaves the
// directory.
bool file_name(const jsonrpc_request *r, const char *path, char *name) {
  int n = tarn_get_string(r->params, r->params_len, path, name, kNameSize);
  if (n <= 0 || strlen(name) != (size_t) n) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strpbrk(name, "/\\") == nullptr;
}

// A file as the device names it: under "/spiffs", wherever the simulator
// keeps its files on the host.
std::string device_path(const char *name) { return std::string("/spiffs/") + name; }

// 500 "fail" with the file and the error number.
void reply_fail(jsonrpc_request *r, const char *name, int err) {
  jsonrpc_return_error(r, 500, "fail", "{%Q:%Q,%Q:%d}", "file", device_path(name).c_str(),
                       "errno", err);
}

// 500 with an empty message and a string of details. Quoted as a whole,
// so that a quote in a name cannot break the reply.
void reply_failed(jsonrpc_request *r, const char *fmt, ...) {
  char text[3 * PATH_MAX];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  jsonrpc_return_error(r, 500, "", "%Q", text);
}

// Standard Base64 with its padding and nothing else: other text would be
// decoded into bytes the cloud never sent.
bool is_base64(const char *s, int n) {
  if (n % 4 != 0) return false;
  for (int i = 0; i < n; i++) {
    char c = s[i];
    bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    bool pad = c == '=' && (i == n - 1 || (i == n - 2 && s[n - 1] == '='));
    if (!digit && !pad) return false;
  }
  return true;
}

void add_name(const char *name, void *names) {
  static_cast<std::vector<std::string> *>(names)->push_back(name);
}

// %M printer: the names of a directory, as strings.
int print_entries(tarn_print_fn_t fn, void *fndata, va_list *ap) {
  const auto *names = va_arg(*ap, const std::vector<std::string> *);
  int n = 0;
  for (const std::string &name : *names) {
    if (&name != &names->front()) n += tarn_print_buf(fn, fndata, ",", 1);
    n += tarn_print_str(fn, fndata, name.c_str(), (int) name.size());
  }
  return n;
}

}  // namespace

void fslist(jsonrpc_request *r) {
  const cx_fs *fs = velvo_port_fs();
  std::string dir = data_dir();
  if ((fs->st(dir.c_str(), nullptr, nullptr) & CX_FS_DIR) == 0) {
    jsonrpc_return_error(r, 400, "cannot open dir", nullptr);
    return;
  }
  std::vector<std::string> names;
  fs->ls(dir.c_str(), add_name, &names);
  jsonrpc_return_success(r, "[%M]", print_entries, &names);
}

void fsremove(jsonrpc_request *r) {
  char name[kNameSize];
  if (!file_name(r, "$.filename", name)) {
    jsonrpc_return_error(r, -32602, "filename required", nullptr);
    return;
  }
  std::string path = data_path(name);
  if (!velvo_port_fs()->rm(path.c_str())) {
    int err = errno;
    reply_failed(r, "remove(%s) failed: %d", device_path(name).c_str(), err);
    return;
  }
  jsonrpc_return_success(r, "true");
}

void fsrename(jsonrpc_request *r) {
  char src[kNameSize], dst[kNameSize];
  if (!file_name(r, "$.src", src) || !file_name(r, "$.dst", dst)) {
    jsonrpc_return_error(r, -32602, "src and dst missing", nullptr);
    return;
  }
  std::string from = data_path(src), to = data_path(dst);
  // rename replaces an existing destination in one step: on failure both
  // files stay as they were.
  if (!velvo_port_fs()->mv(from.c_str(), to.c_str())) {
    int err = errno;
    reply_failed(r, "rename(%s, %s) failed: %d", device_path(src).c_str(), device_path(dst).c_str(),
                 err);
    return;
  }
  jsonrpc_return_success(r, "true");
}

void fsget(jsonrpc_request *r) {
  double offset = 0, len = kDefaultChunk;
  tarn_get_number(r->params, r->params_len, "$.offset", &offset);
  tarn_get_number(r->params, r->params_len, "$.len", &len);
  char name[kNameSize];
  if (!file_name(r, "$.filename", name)) {
    jsonrpc_return_error(r, -32602, "filename required", nullptr);
    return;
  }
  // A length no buffer can have (negative, or past what a reply can
  // count) fails as an allocation would.
  bool fits = len >= 0 && len <= INT_MAX;
  size_t size = fits ? (size_t) len : 0;
  std::unique_ptr<char, Free> buf(fits ? (char *) malloc(size + 1) : nullptr);
  if (buf == nullptr) {
    jsonrpc_return_error(r, 500, "OOM", nullptr);
    return;
  }
  std::string path = data_path(name);
  File f(path, CX_FS_READ);
  if (f.get() == nullptr) {
    int err = errno;
    reply_fail(r, name, err);
    return;
  }
  // A seek that fails would read from the start and report other bytes.
  if (!(offset >= 0 && offset <= INT_MAX)) {
    reply_fail(r, name, EINVAL);
    return;
  }
  long off = (long) offset;
  if (f.fs()->sk(f.get(), (size_t) off) != (size_t) off) {
    int err = errno;
    reply_fail(r, name, err);
    return;
  }
  size_t got = f.fs()->rd(f.get(), buf.get(), size);
  size_t total_size = 0;
  f.fs()->st(path.c_str(), &total_size, nullptr);
  long total = (long) total_size;
  // Nothing is left past the end, however far past it the offset lies.
  long left = total - (off + (long) got);
  jsonrpc_return_success(r, "{%Q:%Q,%Q:%d,%Q:%d,%Q:%V}", "filename", name, "offset", (int) off,
                         "left", (int) (left > 0 ? left : 0), "data", (int) got, buf.get());
}

void fsput(jsonrpc_request *r) {
  int append = 0;
  tarn_get_bool(r->params, r->params_len, "$.append", &append);
  const char *data = nullptr;
  int data_len = 0;
  char name[kNameSize];
  if (tarn_find(r->params, r->params_len, "$.data", &data, &data_len) != TARN_TOKEN_STRING ||
      !file_name(r, "$.filename", name)) {
    jsonrpc_return_error(r, -32602, "data and filename required", nullptr);
    return;
  }
  if (!is_base64(data + 1, data_len - 2)) {
    jsonrpc_return_error(r, -32602, "data is not Base64", nullptr);
    return;
  }
  std::string path = data_path(name);
  // Decoded in place over the string's own bytes (the frame lies in the
  // link's receive buffer): the bytes never outgrow the text, so nothing
  // past the string is touched and no buffer is needed.
  char *bytes = const_cast<char *>(data);
  int n = tarn_base64_dec(data + 1, data_len - 2, bytes, data_len);
  if (!append) {
    // A replacement goes to a temporary file renamed over the old one, so a
    // failed write (a full disk) leaves the old content, velvo.cfg included.
    if (!cx_file_write(velvo_port_fs(), path.c_str(), bytes, (size_t) n)) {
      int err = errno;
    reply_fail(r, name, err);
      return;
    }
  } else {
    File f(path, CX_FS_WRITE);  // appends
    // The data counts as written only once it left the stream's buffer.
    if (f.get() == nullptr || f.fs()->wr(f.get(), bytes, (size_t) n) != (size_t) n ||
        !fs_flush(f.fs(), f.get())) {
      int err = errno;
    reply_fail(r, name, err);
      return;
    }
  }
  jsonrpc_return_success(r, "{%Q:%Q,%Q:%d}", "filename", name, "written", n);
}

// Nothing to mount or format on the simulator's directory.
void fsmount(jsonrpc_request *r) { jsonrpc_return_success(r, "true"); }
void fsformat(jsonrpc_request *r) { jsonrpc_return_success(r, "true"); }

}  // namespace velvo
