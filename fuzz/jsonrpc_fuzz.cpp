// The JSON-RPC dispatcher over arbitrary frames: the input is one frame.
// Every reply must be one line of valid JSON carrying the request's id,
// and a response frame must get no reply at all.
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "tarn.h"

namespace {

int append(const char *buf, int len, void *ud) {
  static_cast<std::string *>(ud)->append(buf, (size_t) len);
  return len;
}

int count_response(const char *, int, void *ud) {
  ++*static_cast<int *>(ud);
  return 0;
}

// The request the last handler was given.
jsonrpc_request g_seen;
bool g_called;

void note(jsonrpc_request *r) {
  g_seen = *r;
  g_called = true;
}

void list(jsonrpc_request *r) {
  note(r);
  jsonrpc_list(r);
}

void echo(jsonrpc_request *r) {
  note(r);
  if (r->params_len == 0) {
    jsonrpc_return_success(r, nullptr);
  } else {
    jsonrpc_return_success(r, "%.*s", (int) r->params_len, r->params);
  }
}

void fail(jsonrpc_request *r) {
  note(r);
  jsonrpc_return_error(r, 400, "bad request", "{%Q:%.*Q}", "method", (int) r->method_len, r->method);
}

// Reads a parameter the way the agent's methods do.
void get_string(jsonrpc_request *r) {
  note(r);
  char buf[32];
  if (tarn_get_string(r->params, (int) r->params_len, "$.s", buf, sizeof(buf)) < 0) {
    jsonrpc_return_error(r, -32602, nullptr, nullptr);
  } else {
    jsonrpc_return_success(r, "%Q", buf);
  }
}

jsonrpc_ctx *context() {
  static jsonrpc_ctx ctx;
  static jsonrpc_method methods[] = {
      {"RPC.List", 8, list, nullptr},
      {"Echo", 4, echo, nullptr},
      {"Fail.*", 6, fail, nullptr},
      {"Get#", 4, get_string, nullptr},
  };
  static bool ready = false;
  if (!ready) {
    jsonrpc_ctx_init(&ctx, count_response, nullptr);
    for (auto &m : methods) jsonrpc_ctx_register(&ctx, &m);
    ready = true;
  }
  return &ctx;
}

// Where the value at path lies in s[0..n): its offset, or -1 with length 0.
struct Place {
  long off;
  int len;
  bool operator==(const Place &) const = default;
};

Place place(const char *s, int n, const char *path) {
  const char *p = nullptr;
  int len = 0;
  if (tarn_find(s, n, path, &p, &len) == TARN_TOKEN_NONE) return {-1, 0};
  return {p - s, len};
}

Place place_of(const char *s, const char *p, int32_t len) { return p == nullptr || len == 0 ? Place{-1, 0} : Place{p - s, len}; }

std::string raw(const char *s, int n, const char *path) {
  const char *p = nullptr;
  int len = 0;
  if (tarn_find(s, n, path, &p, &len) == TARN_TOKEN_NONE) return std::string();
  return std::string(p, (size_t) len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> frame(data, data + size);  // exact size, not terminated
  const char *s = frame.data();
  int n = (int) frame.size();
  jsonrpc_ctx *ctx = context();
  int responses = 0;
  ctx->response_cb_data = &responses;
  std::string out;
  g_called = false;
  jsonrpc_ctx_process(ctx, s, n, append, &out, nullptr);

  // A handler gets the members a lookup of each by path finds.
  if (g_called) {
    VF_CHECK(place_of(s, g_seen.id, g_seen.id_len) == place(s, n, "$.id"));
    VF_CHECK(place_of(s, g_seen.method, g_seen.method_len) == place(s, n, "$.method"));
    VF_CHECK(place_of(s, g_seen.params, g_seen.params_len) == place(s, n, "$.params"));
  }

  bool is_response = !raw(s, n, "$.result").empty() || !raw(s, n, "$.error").empty();
  VF_CHECK(responses == (is_response ? 1 : 0));
  if (is_response) VF_CHECK(out.empty());
  if (out.empty()) return 0;

  // One reply, one line; valid JSON unless the frame it echoes held a NUL.
  VF_CHECK(out.back() == '\n');
  if (std::string_view(s, frame.size()).find('\0') != std::string_view::npos) return 0;
  int used = tarn(out.data(), (int) out.size(), nullptr, nullptr);
  VF_CHECK(used > 0 && (size_t) used + 1 == out.size());
  std::string id = raw(s, n, "$.id");
  bool parse_error = tarn_find(out.data(), used, "$.error.code", nullptr, nullptr) == TARN_TOKEN_NUMBER &&
                     raw(out.data(), used, "$.error.code") == "-32700";
  if (!parse_error) VF_CHECK(!id.empty() && raw(out.data(), used, "$.id") == id);
  return 0;
}
