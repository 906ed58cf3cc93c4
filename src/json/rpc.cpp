// JSON-RPC dispatcher: tells requests from responses, finds the method by
// glob pattern and lets its handler print the reply.
#include <cstring>

#include "tarn.h"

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

// Raw text of the top-level value at path; false if there is none.
bool member(const jsonrpc_request &r, const char *path, const char **p, int32_t *len,
            int *tok = nullptr) {
  int n = 0;
  int t = tarn_find(r.frame, r.frame_len, path, p, &n);
  if (tok != nullptr) *tok = t;
  // On failure *len keeps its old value, which lets callers preset 0 to mean absent.
  if (t == TARN_TOKEN_NONE || n <= 0) return false;
  *len = n;
  return true;
}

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
  // The request's id, method and params will point into buf rather than at copies, so a handler
  // can use them only as long as buf lives.
  jsonrpc_request r{ctx, buf, len, nullptr, 0, nullptr, 0, nullptr, 0, fn, fndata, ud};
  const char *p = nullptr;
  int32_t n = 0;

  // A response: hand the whole frame over, never reply to it.
  if (member(r, "$.result", &p, &n) || member(r, "$.error", &p, &n)) {
    // Without a callback the response is dropped, and still nothing is printed.
    if (ctx->response_cb != nullptr) ctx->response_cb(buf, len, ctx->response_cb_data);
    return;
  }

  int tok = TARN_TOKEN_NONE;
  // The type check matters: a numeric method also has raw text, but the matching below relies on a
  // quote at each end.
  if (!member(r, "$.method", &r.method, &r.method_len, &tok) || tok != TARN_TOKEN_STRING) {
    // Goes out even without an id, since the id has not been read yet. The whole frame becomes the
    // message, escaped by %.*Q.
    tarn_printf(fn, fndata, "{\"error\":{\"code\":-32700,\"message\":%.*Q}}\n", len, buf);
    return;
  }
  // Both are optional, so the results are ignored; an absent id leaves id_len at 0, which marks a
  // notification.
  member(r, "$.id", &r.id, &r.id_len);
  member(r, "$.params", &r.params, &r.params_len);

  for (jsonrpc_method *m = ctx->methods; m != nullptr; m = m->next) {
    // Strips the quotes: "Sum" has method_len 5, so 3 bytes from the second one on are matched.
    // The first matching pattern in list order wins, so a broad pattern hides those after it.
    if (tarn_globmatch(m->method, m->method_sz, r.method + 1, r.method_len - 2) > 0) {
      // Handlers get an empty text with params_len 0 instead of a null pointer.
      if (r.params == nullptr) r.params = "";
      m->cb(&r);
      return;
    }
  }
  // Prints nothing for a notification, as the id check in jsonrpc_return_errorv applies here too.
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
