// The JSON-RPC dispatcher: requests, notifications, responses, errors and
// method matching.
#include "cases.h"

#include <string>
#include <vector>

#include "../../json/json_test_util.h"

namespace {

// What the handlers saw; reached through the request's userdata.
struct Seen {
  std::vector<std::string> calls;  // "handler:params|id|method"
  bool params_was_null = false;
};

std::string view(const char *p, int32_t n) { return p != nullptr ? std::string(p, static_cast<size_t>(n)) : "(null)"; }

void record(const char *name, jsonrpc_request *r) {
  Seen *seen = static_cast<Seen *>(r->userdata);
  if (r->params == nullptr) seen->params_was_null = true;
  seen->calls.push_back(std::string(name) + ":" + view(r->params, r->params_len) + "|" + view(r->id, r->id_len) + "|" +
                        view(r->method, r->method_len));
}

void echo(jsonrpc_request *r) {
  record("echo", r);
  jsonrpc_return_success(r, "{%Q:%.*s}", "params", r->params_len, r->params);
}
void first(jsonrpc_request *r) {
  record("first", r);
  jsonrpc_return_success(r, nullptr);
}
void second(jsonrpc_request *r) {
  record("second", r);
  jsonrpc_return_success(r, "%d", 2);
}
void fail(jsonrpc_request *r) {
  record("fail", r);
  jsonrpc_return_error(r, 400, nullptr, nullptr);
}
void fail_data(jsonrpc_request *r) {
  record("fail_data", r);
  jsonrpc_return_error(r, -32602, "bad \"x\"", "{%Q:%B}", "missing", 1);
}

// A context of its own for each case, with the cases as members.
struct Rpc {
  Rpc() { jsonrpc_ctx_init(&ctx_, on_response, &responses_); }
  void RequestsAndReplies();
  void Errors();
  void ResponsesGoToResponseCallback();
  void GlobNamesAndLatestRegistrationWins();

  static int on_response(const char *buf, int len, void *ud) {
    static_cast<std::vector<std::string> *>(ud)->push_back(std::string(buf, static_cast<size_t>(len)));
    return len;
  }

  void add(jsonrpc_method *m) { jsonrpc_ctx_register(&ctx_, m); }

  // Processes a frame held in a buffer of exactly its length (no NUL).
  std::string process(const std::string &frame) {
    std::vector<char> buf(frame.begin(), frame.end());
    std::string out;
    jsonrpc_ctx_process(&ctx_, buf.data(), static_cast<int32_t>(buf.size()), jt::string_sink, &out, &seen_);
    return out;
  }

  jsonrpc_ctx ctx_{};
  std::vector<std::string> responses_;
  Seen seen_;
};

void Rpc::RequestsAndReplies() {
  jsonrpc_method m_echo{"Echo", 4, echo, nullptr}, m_fail{"Fail", 4, fail, nullptr},
      m_data{"FailData", 8, fail_data, nullptr}, m_first{"First", 5, first, nullptr};
  add(&m_echo);
  add(&m_fail);
  add(&m_data);
  add(&m_first);
  struct Case {
    std::string frame, reply, call;
  } cases[] = {
      {"{\"id\":7,\"method\":\"Echo\",\"params\":{\"a\":[1, 2]}}",
       "{\"id\":7,\"result\":{\"params\":{\"a\":[1, 2]}}}\n", "echo:{\"a\":[1, 2]}|7|\"Echo\""},
      {"{\"params\":\"s\",\"method\":\"Echo\",\"id\":\"x\"}", "{\"id\":\"x\",\"result\":{\"params\":\"s\"}}\n",
       "echo:\"s\"|\"x\"|\"Echo\""},
      {" {\"id\":3,\"method\":\"First\"} ", "{\"id\":3,\"result\":null}\n", "first:|3|\"First\""},
      {"{\"id\":4,\"method\":\"Fail\"}", "{\"id\":4,\"error\":{\"code\":400,\"message\":\"\"}}\n", "fail:|4|\"Fail\""},
      {"{\"id\":5,\"method\":\"FailData\"}",
       "{\"id\":5,\"error\":{\"code\":-32602,\"message\":\"bad \\\"x\\\"\",\"data\":{\"missing\":true}}}\n",
       "fail_data:|5|\"FailData\""},
      // A "result" below the top level does not make the frame a response.
      {"{\"id\":6,\"method\":\"Echo\",\"params\":{\"result\":1}}",
       "{\"id\":6,\"result\":{\"params\":{\"result\":1}}}\n", "echo:{\"result\":1}|6|\"Echo\""},
      // Notifications: the handler runs, nothing is written.
      {"{\"method\":\"Echo\",\"params\":[1]}", "", "echo:[1]|(null)|\"Echo\""},
      {"{\"method\":\"Fail\"}", "", "fail:|(null)|\"Fail\""},
  };
  for (const Case &c : cases) {
    seen_.calls.clear();
    CASE_EQ(process(c.frame), c.reply, vc::show(c.frame));
    if (!CASE_EQ(seen_.calls.size(), 1u, vc::show(c.frame))) return;
    CASE_EQ(seen_.calls[0], c.call, vc::show(c.frame));
  }
  CASE_TRUE(!(seen_.params_was_null));
  CASE_TRUE(responses_.empty());
}

void Rpc::Errors() {
  jsonrpc_method m_echo{"Echo", 4, echo, nullptr};
  add(&m_echo);
  struct Case {
    std::string frame, reply;
  } cases[] = {
      {"{\"id\":\"x1\",\"method\":\"Nope\"}",
       "{\"id\":\"x1\",\"error\":{\"code\":-32601,\"message\":\"method not found\"}}\n"},
      {"{\"id\":12,\"method\":\"Nope\"}", "{\"id\":12,\"error\":{\"code\":-32601,\"message\":\"method not found\"}}\n"},
      {"{\"method\":\"Nope\"}", ""},
      {"{\"id\":1,\"method\":\"Ech\"}", "{\"id\":1,\"error\":{\"code\":-32601,\"message\":\"method not found\"}}\n"},
      {"hello", "{\"error\":{\"code\":-32700,\"message\":\"hello\"}}\n"},
      {"{\"id\":1,\"method\":42}", "{\"error\":{\"code\":-32700,\"message\":\"{\\\"id\\\":1,\\\"method\\\":42}\"}}\n"},
      {"{\"id\":1}", "{\"error\":{\"code\":-32700,\"message\":\"{\\\"id\\\":1}\"}}\n"},
      {"", "{\"error\":{\"code\":-32700,\"message\":\"\"}}\n"},
      // Malformed before the method: no method is found.
      {"{\"id\":1,,\"method\":\"Echo\"}\n",
       "{\"error\":{\"code\":-32700,\"message\":\"{\\\"id\\\":1,,\\\"method\\\":\\\"Echo\\\"}\\n\"}}\n"},
  };
  for (const Case &c : cases) CASE_EQ(process(c.frame), c.reply, vc::show(c.frame));
  CASE_TRUE(seen_.calls.empty());
}

void Rpc::ResponsesGoToResponseCallback() {
  jsonrpc_method m_echo{"Echo", 4, echo, nullptr};
  add(&m_echo);
  const std::string frames[] = {"{\"id\":5,\"result\":true}", "{\"id\":5,\"error\":{}}",
                                "{\"id\":5,\"method\":\"Echo\",\"result\":null}"};
  for (const std::string &f : frames) CASE_EQ(process(f), "", vc::show(f));
  CASE_EQ(responses_, std::vector<std::string>(std::begin(frames), std::end(frames)));
  CASE_TRUE(seen_.calls.empty());

  jsonrpc_ctx_init(&ctx_, nullptr, nullptr);  // dropped silently without a callback
  add(&m_echo);
  CASE_EQ(process(frames[0]), "");
  CASE_EQ(responses_.size(), 3u);
}

void Rpc::GlobNamesAndLatestRegistrationWins() {
  jsonrpc_method m_any{"Sys.*", 5, first, nullptr}, m_info{"Sys.GetInfo", 11, second, nullptr},
      m_fs{"F?.#", 4, fail, nullptr};
  add(&m_any);
  add(&m_info);  // ahead of Sys.*
  add(&m_fs);
  struct Case {
    std::string frame, reply, handler;
  } cases[] = {
      {"{\"id\":1,\"method\":\"Sys.GetInfo\"}", "{\"id\":1,\"result\":2}\n", "second"},
      {"{\"id\":2,\"method\":\"Sys.Reboot\"}", "{\"id\":2,\"result\":null}\n", "first"},
      {"{\"id\":3,\"method\":\"FS.a/b\"}", "{\"id\":3,\"error\":{\"code\":400,\"message\":\"\"}}\n", "fail"},
      {"{\"id\":4,\"method\":\"Sys.a/b\"}", "{\"id\":4,\"error\":{\"code\":-32601,\"message\":\"method not found\"}}\n",
       ""},
  };
  for (const Case &c : cases) {
    seen_.calls.clear();
    CASE_EQ(process(c.frame), c.reply, vc::show(c.frame));
    std::string handler = seen_.calls.empty() ? "" : seen_.calls[0].substr(0, seen_.calls[0].find(':'));
    CASE_EQ(handler, c.handler, vc::show(c.frame));
  }

  // A later, overlapping registration takes over the names it matches.
  jsonrpc_method m_all{"#", 1, fail, nullptr};
  add(&m_all);
  CASE_EQ(process("{\"id\":1,\"method\":\"Sys.GetInfo\"}"), "{\"id\":1,\"error\":{\"code\":400,\"message\":\"\"}}\n");
}

void RpcDefault_ListsMethodsMostRecentFirst() {
  jsonrpc_init(nullptr, nullptr);
  std::string out;
  const char list[] = "{\"id\":1,\"method\":\"RPC.List\"}";
  jsonrpc_ctx_process(&jsonrpc_default_context, list, sizeof(list) - 1, jt::string_sink, &out, nullptr);
  CASE_EQ(out, "{\"id\":1,\"result\":[\"RPC.List\"]}\n");

  static jsonrpc_method a{"A.One", 5, first, nullptr}, b{"B.T\"wo", 6, first, nullptr};
  jsonrpc_register(&a);
  jsonrpc_register(&b);
  out.clear();
  jsonrpc_ctx_process(&jsonrpc_default_context, list, sizeof(list) - 1, jt::string_sink, &out, nullptr);
  CASE_EQ(out, "{\"id\":1,\"result\":[\"B.T\\\"wo\",\"A.One\",\"RPC.List\"]}\n");

  // Initialising again starts from the built-in method alone.
  jsonrpc_init(nullptr, nullptr);
  out.clear();
  jsonrpc_ctx_process(&jsonrpc_default_context, list, sizeof(list) - 1, jt::string_sink, &out, nullptr);
  CASE_EQ(out, "{\"id\":1,\"result\":[\"RPC.List\"]}\n");
}

void Rpc_RequestsAndReplies() { Rpc().RequestsAndReplies(); }
void Rpc_Errors() { Rpc().Errors(); }
void Rpc_ResponsesGoToResponseCallback() { Rpc().ResponsesGoToResponseCallback(); }
void Rpc_GlobNamesAndLatestRegistrationWins() { Rpc().GlobNamesAndLatestRegistrationWins(); }

}  // namespace

VC_GROUP(rpc_cases,
         {"Rpc", "RequestsAndReplies", Rpc_RequestsAndReplies},
         {"Rpc", "Errors", Rpc_Errors},
         {"Rpc", "ResponsesGoToResponseCallback", Rpc_ResponsesGoToResponseCallback},
         {"Rpc", "GlobNamesAndLatestRegistrationWins", Rpc_GlobNamesAndLatestRegistrationWins},
         {"RpcDefault", "ListsMethodsMostRecentFirst", RpcDefault_ListsMethodsMostRecentFirst});
