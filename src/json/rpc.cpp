// JSON-RPC dispatcher: tells requests from responses, finds the method by
// glob pattern and lets its handler print the reply.
#include <cstring>

#include "json/internal.h"

extern "C" {
struct jsonrpc_ctx jsonrpc_default_context = {nullptr, nullptr, nullptr};
}

namespace {

// %M printer: the names of the context's methods, most recent first.
int print_method_names(tarn_print_fn_t fn, void *fndata, va_list *ap) {
  // Takes its own argument from the list shared with tarn_vprintf, so the context must directly
  // follow this function in the call's arguments.
  const jsonrpc_ctx *ctx = va_arg(*ap, const jsonrpc_ctx *);
  int n = 0;
  for (const jsonrpc_method *m = ctx->methods; m != nullptr; m = m->next) {
    if (m != ctx->methods) n += tarn_print_buf(fn, fndata, ",", 1);
    n += tarn_print_str(fn, fndata, m->method, static_cast<int>(std::strlen(m->method)));
  }
  return n;
}

// The members of a frame the dispatcher reads, gathered in one walk: the
// raw text of the first "id", "method", "params", "result" and "error" of
// the top-level object, as a lookup of each by path would give it (found
// only ahead of the first fault; values inside them are not reported).
struct Members {
  enum { kId, kMethod, kParams, kResult, kError, kCount, kNone = kCount };
  struct Value {
    const char *p = nullptr;
    int32_t len = 0;
    int tok = TARN_TOKEN_NONE;
  } v[kCount];
  int depth = 0;
  int next = kNone;  // the member whose value comes next
  int open = 0;      // offset of the container value being passed over

  static int which(const char *key, int len) {
    static constexpr const char *kNames[kCount] = {"id", "method", "params", "result", "error"};
    for (int i = 0; i < kCount; i++)
      if (static_cast<int>(std::strlen(kNames[i])) == len && std::memcmp(kNames[i], key, static_cast<size_t>(len)) == 0)
        return i;
    return kNone;
  }

  bool found(int i) const { return v[i].len > 0; }

  int take(int tok, const char *s, int off, int len) {
    if (depth == 0) {
      if (tok != '{') return 1;  // only an object has members
      depth = 1;
      return 0;
    }
    if (depth == 2) {  // the closing bracket of a container member
      depth = 1;
      if (next != kNone) v[next] = {s + open, off - open + 1, tok - 2};
      next = kNone;
      return 0;
    }
    switch (tok) {
      case TARN_TOKEN_KEY:
        next = which(s + off + 1, len - 2);
        if (next != kNone && found(next)) next = kNone;  // the first one counts
        return 0;
      case ':':
      case ',':
      case '}':
        return 0;
      case '{':
      case '[':
        depth = 2;
        open = off;
        return tarn_internal::kSkip;
      default:
        if (next != kNone) v[next] = {s + off, len, tok};
        next = kNone;
        return 0;
    }
  }

  static int cb(int tok, const char *s, int off, int len, void *ud) {
    return static_cast<Members *>(ud)->take(tok, s, off, len);
  }
};

}  // namespace

extern "C" void jsonrpc_ctx_init(struct jsonrpc_ctx *ctx, tarn_print_fn_t response_cb,
                                 void *response_cb_data) {
  // Empties the method list, so this has to run before methods are registered in the context.
  ctx->methods = nullptr;
  ctx->response_cb = response_cb;
  ctx->response_cb_data = response_cb_data;
}

extern "C" void jsonrpc_init(tarn_print_fn_t response_cb, void *userdata) {
  // Static storage, because the node has to outlive this call.
  static jsonrpc_method rpc_list = {"RPC.List", 8, jsonrpc_list, nullptr};
  jsonrpc_ctx_init(&jsonrpc_default_context, response_cb, userdata);
  jsonrpc_register(&rpc_list);
}

extern "C" void jsonrpc_ctx_process(struct jsonrpc_ctx *ctx, const char *buf, int32_t len,
                                    tarn_print_fn_t fn, void *fndata, void *ud) {
  jsonrpc_request r{ctx, buf, len, nullptr, 0, nullptr, 0, nullptr, 0, fn, fndata, ud};
  Members f;
  // What the walk found before a fault counts; its result does not.
  tarn_internal::walk(buf, len, Members::cb, &f);

  // A response: hand the whole frame over, never reply to it.
  if (f.found(Members::kResult) || f.found(Members::kError)) {
    if (ctx->response_cb != nullptr) ctx->response_cb(buf, len, ctx->response_cb_data);
    return;
  }

  if (f.v[Members::kMethod].tok != TARN_TOKEN_STRING) {
    tarn_printf(fn, fndata, "{\"error\":{\"code\":-32700,\"message\":%.*Q}}\n", len, buf);
    return;
  }
  r.method = f.v[Members::kMethod].p;
  r.method_len = f.v[Members::kMethod].len;
  r.id = f.v[Members::kId].p;
  r.id_len = f.v[Members::kId].len;
  r.params = f.v[Members::kParams].p;
  r.params_len = f.v[Members::kParams].len;

  for (jsonrpc_method *m = ctx->methods; m != nullptr; m = m->next) {
    if (tarn_globmatch(m->method, m->method_sz, r.method + 1, r.method_len - 2) > 0) {
      if (r.params == nullptr) r.params = "";
      m->cb(&r);
      return;
    }
  }
  jsonrpc_return_error(&r, -32601, "method not found", nullptr);
}

extern "C" int jsonrpc_return_successv(struct jsonrpc_request *r, const char *result_fmt,
                                       va_list *ap) {
  if (r->id_len == 0) return 0;  // a notification gets no reply
  // The id is echoed as raw JSON, so a string id keeps its own quotes. With id 7, format %d and
  // value 5 the reply is {"id":7,"result":5} and a newline, 20 bytes.
  int n = tarn_printf(r->fn, r->fndata, "{\"id\":%.*s,\"result\":", r->id_len, r->id);
  n += result_fmt != nullptr ? tarn_vprintf(r->fn, r->fndata, result_fmt, ap)
                             : tarn_print_buf(r->fn, r->fndata, "null", 4);
  return n + tarn_print_buf(r->fn, r->fndata, "}\n", 2);
}

extern "C" int jsonrpc_return_success(struct jsonrpc_request *r, const char *result_fmt, ...) {
  va_list ap;
  va_start(ap, result_fmt);
  int n = jsonrpc_return_successv(r, result_fmt, &ap);
  va_end(ap);
  return n;
}

extern "C" int jsonrpc_return_errorv(struct jsonrpc_request *r, int code, const char *message,
                                     const char *data_fmt, va_list *ap) {
  if (r->id_len == 0) return 0;
  // The error object stays open here so that data can be added; the closing }} below ends both it
  // and the reply.
  int n = tarn_printf(r->fn, r->fndata, "{\"id\":%.*s,\"error\":{\"code\":%d,\"message\":%Q",
                      r->id_len, r->id, code, message != nullptr ? message : "");
  // A null data_fmt leaves the data member out altogether, whereas a null result_fmt in a success
  // reply prints null.
  if (data_fmt != nullptr) {
    n += tarn_print_buf(r->fn, r->fndata, ",\"data\":", 8);
    n += tarn_vprintf(r->fn, r->fndata, data_fmt, ap);
  }
  return n + tarn_print_buf(r->fn, r->fndata, "}}\n", 3);
}

extern "C" int jsonrpc_return_error(struct jsonrpc_request *r, int code, const char *message,
                                    const char *data_fmt, ...) {
  va_list ap;
  va_start(ap, data_fmt);
  int n = jsonrpc_return_errorv(r, code, message, data_fmt, &ap);
  va_end(ap);
  return n;
}

extern "C" void jsonrpc_list(struct jsonrpc_request *r) {
  // %M takes the printer function and the printer then takes r->ctx, so the order of these two
  // arguments is fixed. The brackets in the format turn the comma-separated names into a JSON
  // array.
  jsonrpc_return_success(r, "[%M]", print_method_names, r->ctx);
}
