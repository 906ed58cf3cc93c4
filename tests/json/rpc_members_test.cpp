// The dispatcher reads a frame's members in one walk; what it makes of a
// frame must be what a lookup of each member by path gives: "result" or
// "error" makes a response, else a string "method" makes a call with the
// raw "id" and "params" (the first of duplicates, only ahead of a fault,
// never from below the top level), else the parse-error reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_test_util.h"

namespace {

// Where a member's raw text lies in the frame, "-" when absent.
std::string where(const char *frame, const char *p, int32_t n) {
  return p == nullptr ? "-" : std::to_string(p - frame) + "+" + std::to_string(n);
}

struct Run {
  const char *frame = nullptr;
  std::string call;  // "id|method|params" as the handler saw them
  int responses = 0;
};

void handler(jsonrpc_request *r) {
  Run *run = static_cast<Run *>(r->userdata);
  run->call = where(run->frame, r->id, r->id_len) + "|" + where(run->frame, r->method, r->method_len) + "|" +
              (r->params_len == 0 ? std::string("-") : where(run->frame, r->params, r->params_len));
}

int on_response(const char *, int len, void *ud) {
  static_cast<Run *>(ud)->responses++;
  return len;
}

// What the dispatcher did with a frame held in a buffer of its exact size.
std::string dispatch(const std::string &text) {
  static jsonrpc_method any{"#", 1, handler, nullptr};
  std::vector<char> buf(text.begin(), text.end());
  Run run;
  run.frame = buf.data();
  jsonrpc_ctx ctx;
  jsonrpc_ctx_init(&ctx, on_response, &run);
  jsonrpc_ctx_register(&ctx, &any);
  std::string out;
  jsonrpc_ctx_process(&ctx, buf.data(), static_cast<int32_t>(buf.size()), jt::string_sink, &out, &run);
  if (run.responses > 0) return "response " + std::to_string(run.responses) + out;
  if (!run.call.empty()) return "call " + run.call;
  return out.rfind("{\"error\":{\"code\":-32700,", 0) == 0 ? "parse error" : "other: " + out;
}

// The same decision from one path lookup per member.
std::string by_lookups(const std::string &text) {
  const char *s = text.data();
  const int n = static_cast<int>(text.size());
  auto find = [&](const char *path, int *tok = nullptr) {
    const char *p = nullptr;
    int len = 0;
    int t = tarn_find(s, n, path, &p, &len);
    if (tok != nullptr) *tok = t;
    return t == TARN_TOKEN_NONE ? std::string("-") : where(s, p, len);
  };
  if (find("$.result") != "-" || find("$.error") != "-") return "response 1";
  int tok = TARN_TOKEN_NONE;
  const std::string method = find("$.method", &tok);
  if (tok != TARN_TOKEN_STRING) return "parse error";
  return "call " + find("$.id") + "|" + method + "|" + find("$.params");
}

TEST(RpcMembers, OneWalkReadsWhatLookupsRead) {
  const std::vector<std::string> frames = {
      "{\"id\":1,\"method\":\"A\",\"params\":{\"x\":[1,{\"id\":2}]}}",
      "{\"method\":\"A\",\"method\":\"B\",\"id\":1,\"id\":\"two\"}",  // the first of duplicates
      "{\"method\":1,\"method\":\"B\"}",                              // the first is no string
      "{\"id\":[1,2],\"method\":\"A\",\"params\":[[],{}]}",
      "{\"id\":1,\"method\":\"A\",\"params\":[1,}",  // a fault inside params: no params
      "{\"id\":1,\"method\":\"A\" \"params\":2}",    // a fault after the method
      "{\"id\":1x,\"method\":\"A\"}",                // a fault right after the id
      "{\"method\":\"A\",\"params\":{\"result\":1}}",
      "{\"params\":{\"method\":\"A\"}}",
      "{\"id\":5,\"result\":null,\"method\":\"A\"}",
      "{\"method\":\"A\",\"error\":{\"code\":1}}",
      "{\"method\":\"A\",\"error\":{\"code\":}}",  // a faulty error value is none
      "{\"method\":\"A\",\"result\"",
      "[{\"method\":\"A\"}]",
      "\"method\"",
      "{\"m\\u0065thod\":\"A\"}",
      "{\"method\":\"A\",\"params\":" + std::string(19, '[') + std::string(19, ']') + "}",
      "{\"method\":\"A\",\"params\":" + std::string(20, '[') + std::string(20, ']') + "}",
      "{\"method\":\"A\"} {\"id\":1}",
      " \n{ \"id\" : 7 , \"method\" : \"A\\\"B\" , \"params\" : true } ",
  };
  for (const std::string &f : frames) EXPECT_EQ(dispatch(f), by_lookups(f)) << f;

  // Frames cut and edited at random, mostly with the bytes that matter.
  static const char kBytes[] = "\"\\{}[]:, 0123456789-trufalsn";
  jt::Rng rng{0x2545f4914f6cdd1dULL};
  for (int i = 0; i < 20000; i++) {
    std::string f = frames[rng.below(frames.size())];
    for (size_t k = 1 + rng.below(3); k > 0; k--) {
      const size_t at = rng.below(f.size() + 1);
      switch (rng.below(3)) {
        case 0:
          f.insert(at, 1, kBytes[rng.below(sizeof(kBytes) - 1)]);
          break;
        case 1:
          if (at < f.size()) f.erase(at, 1);
          break;
        default:
          f.resize(at);
          break;
      }
    }
    ASSERT_EQ(dispatch(f), by_lookups(f)) << f;
  }
}

}  // namespace
