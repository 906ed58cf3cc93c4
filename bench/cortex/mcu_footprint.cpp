// The figures of the microcontroller size table that only a run can give,
// measured on QEMU's mps2-an386 (Cortex-M4F): the stack depth of the main
// entry points, found by painting the stack below the caller and looking
// how far the call wrote, and the heap peak of parsing and printing a
// 10 KB document and of one JSON-RPC round, counted by wrapping malloc.
// jsmn, built with the same flags, parses the same document. Each figure
// is one line "library|figure|value|unit" on semihosting's stdout; the
// benchmark command (bench_run's mcu group) turns them into the table.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cx.h"
#include "jsmn.h"
#include "tarn.h"

// --- Heap: every block carries its size in front ------------------------------

extern "C" {
void *__real_malloc(size_t n);
void *__real_realloc(void *p, size_t n);
void __real_free(void *p);
}

namespace {

constexpr size_t kHeader = 8;  // keeps blocks 8-byte aligned
size_t g_live = 0, g_peak = 0;

void *account(void *block, size_t n) {
  if (block == nullptr) return nullptr;
  *static_cast<size_t *>(block) = n;
  g_live += n;
  if (g_live > g_peak) g_peak = g_live;
  return static_cast<char *>(block) + kHeader;
}

size_t block_size(void *p) { return *reinterpret_cast<size_t *>(static_cast<char *>(p) - kHeader); }

}  // namespace

extern "C" {
void *__wrap_malloc(size_t n) { return account(__real_malloc(n + kHeader), n); }
void __wrap_free(void *p) {
  if (p == nullptr) return;
  g_live -= block_size(p);
  __real_free(static_cast<char *>(p) - kHeader);
}
void *__wrap_calloc(size_t count, size_t size) {
  void *p = __wrap_malloc(count * size);
  if (p != nullptr) memset(p, 0, count * size);
  return p;
}
// The JSON printer's growing buffer asks for the room of its block.
size_t __wrap_malloc_usable_size(void *p) { return p == nullptr ? 0 : block_size(p); }
void *__wrap_realloc(void *p, size_t n) {
  if (p == nullptr) return __wrap_malloc(n);
  const size_t old = block_size(p);
  void *block = __real_realloc(static_cast<char *>(p) - kHeader, n + kHeader);
  if (block == nullptr) return nullptr;
  g_live -= old;
  return account(block, n);
}
}

namespace {

// --- Stack: painted below the caller, looked at after the call ------------------

constexpr size_t kPainted = 16 * 1024;
constexpr uint32_t kPaint = 0xa5a5a5a5u;

// Bytes of stack fn used below the stack pointer of this function.
template <typename Fn>
__attribute__((noinline)) size_t stack_depth(Fn fn) {
  volatile uint32_t *top;
  __asm volatile("mov %0, sp" : "=r"(top));
  volatile uint32_t *bottom = top - kPainted / 4;
  // volatile: a call to memset here would paint over its own frame
  for (volatile uint32_t *p = bottom; p < top; p++) *p = kPaint;
  fn();
  volatile uint32_t *p = bottom;
  while (p < top && *p == kPaint) p++;
  return static_cast<size_t>(top - p) * 4;
}

struct Measured {
  size_t stack, heap;
};

template <typename Fn>
Measured measure(Fn fn) {
  const size_t live = g_live;
  g_peak = live;
  Measured m;
  m.stack = stack_depth(fn);
  m.heap = g_peak - live;
  return m;
}

void row(const char *library, const char *figure, size_t value, const char *unit) {
  printf("%s|%s|%u|%s\n", library, figure, (unsigned) value, unit);
}

// --- The document ---------------------------------------------------------------

constexpr int kItems = 140;

int print_items(tarn_print_fn_t out, void *data, va_list *) {
  int n = 0;
  for (int i = 0; i < kItems; i++) {
    n += tarn_printf(out, data, "%s{%Q:%d,%Q:%Q,%Q:%g,%Q:%B,%Q:[%d,%d]}", i == 0 ? "" : ",", "id", i, "name",
                     "sensor-board", "temp", 20.5 + i / 8.0, "on", i % 2, "range", -40, 125);
  }
  return n;
}

char *g_doc = nullptr;
int g_doc_len = 0;

int count_token(int, const char *, int, int, void *ud) {
  ++*static_cast<int *>(ud);
  return 0;
}

// --- One JSON-RPC round -----------------------------------------------------------

void echo(jsonrpc_request *r) { jsonrpc_return_success(r, "{%Q:%.*s}", "params", r->params_len, r->params); }

char g_reply[256];

}  // namespace

int main() {
  jsmntok_t *tokens = nullptr;
  int ntokens = 0;
  Measured m;

  // JSON library.
  m = measure([] { g_doc = tarn_aprintf("{%Q:[%M]}", "items", print_items); });
  g_doc_len = g_doc != nullptr ? static_cast<int>(strlen(g_doc)) : 0;
  if (g_doc_len < 10 * 1024) {
    printf("document of %d bytes is too short\n", g_doc_len);
    return 1;
  }
  row("json", "doc_bytes", static_cast<size_t>(g_doc_len), "B");
  row("json", "print_stack", m.stack, "B");
  row("json", "print_heap", m.heap, "B");

  int count = 0;
  m = measure([&count] { tarn(g_doc, g_doc_len, count_token, &count); });
  row("json", "parse_stack", m.stack, "B");
  row("json", "parse_heap", m.heap, "B");
  row("json", "parse_tokens", static_cast<size_t>(count), "");

  double temp = 0;
  m = measure([&temp] { tarn_get_number(g_doc, g_doc_len, "$.items[100].temp", &temp); });
  row("json", "get_stack", m.stack, "B");
  row("json", "get_heap", m.heap, "B");

  static jsonrpc_ctx ctx;
  static jsonrpc_method method = {"Sys.Echo", 8, echo, nullptr};
  jsonrpc_ctx_init(&ctx, nullptr, nullptr);
  jsonrpc_ctx_register(&ctx, &method);
  static const char kFrame[] = "{\"id\":7,\"method\":\"Sys.Echo\",\"params\":{\"x\":[1,2,3],\"s\":\"abc\"}}";
  m = measure([] {
    tarn_fixedbuf buf = {g_reply, sizeof(g_reply), 0};
    jsonrpc_ctx_process(&ctx, kFrame, sizeof(kFrame) - 1, tarn_print_fixed_buf, &buf, nullptr);
  });
  row("json", "rpc_stack", m.stack, "B");
  row("json", "rpc_heap", m.heap, "B");

  // jsmn over the same document, tokens in an array sized by a first pass.
  jsmn_parser parser;
  jsmn_init(&parser);
  ntokens = jsmn_parse(&parser, g_doc, static_cast<size_t>(g_doc_len), nullptr, 0);
  if (ntokens <= 0) {
    printf("jsmn: %d\n", ntokens);
    return 1;
  }
  tokens = static_cast<jsmntok_t *>(malloc(sizeof(jsmntok_t) * static_cast<size_t>(ntokens)));
  m = measure([&] {
    jsmn_init(&parser);
    jsmn_parse(&parser, g_doc, static_cast<size_t>(g_doc_len), tokens, static_cast<unsigned>(ntokens));
  });
  row("jsmn", "parse_stack", m.stack, "B");
  row("jsmn", "parse_heap", m.heap, "B");
  row("jsmn", "token_array", sizeof(jsmntok_t) * static_cast<size_t>(ntokens), "B");
  free(tokens);
  free(g_doc);

  // Networking library, portable parts.
  static const char kRequest[] =
      "POST /api/v2/rpc?x=1 HTTP/1.1\r\nHost: cloud.example\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{}";
  m = measure([] {
    cx_http_message hm;
    cx_http_parse(kRequest, sizeof(kRequest) - 1, &hm);
  });
  row("net", "http_parse_stack", m.stack, "B");
  static const uint8_t kPublish[] = {0x32, 0x09, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x07, 'h', 'i'};
  m = measure([] {
    cx_mqtt_message mm;
    cx_mqtt_parse(kPublish, sizeof(kPublish), 4, &mm);
  });
  row("net", "mqtt_parse_stack", m.stack, "B");
  static const uint8_t kDns[] = {0x1a, 0x2b, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 3, 'w', 'w', 'w', 7, 'e', 'x',
                                 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1, 0xc0, 12,
                                 0, 1, 0, 1, 0, 0, 1, 0x2c, 0, 4, 127, 0, 0, 1};
  m = measure([] {
    cx_dns_message dm;
    cx_dns_parse(kDns, sizeof(kDns), &dm);
  });
  row("net", "dns_parse_stack", m.stack, "B");
  static unsigned char sntp[48] = {0x24, 1};
  m = measure([] { cx_sntp_parse(sntp, sizeof(sntp)); });
  row("net", "sntp_parse_stack", m.stack, "B");
  m = measure([] {
    char out[96];
    cx_snprintf(out, sizeof(out), "%s %d %lld %g %Q %H", "ab", -5, (long long) 1 << 40, 3.25, "q\n", 2, "xy");
  });
  row("net", "snprintf_stack", m.stack, "B");
  row("net", "snprintf_heap", m.heap, "B");
  m = measure([] {
    static unsigned char data[1024];
    unsigned char digest[20];
    cx_sha1_ctx c;
    cx_sha1_init(&c);
    cx_sha1_update(&c, data, sizeof(data));
    cx_sha1_final(digest, &c);
  });
  row("net", "sha1_stack", m.stack, "B");
  return 0;
}
