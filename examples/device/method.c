/*
 * A device program with a JSON-RPC method of its own: "Demo.Add" adds the
 * two numbers the cloud sends, beside the agent's own methods.
 *
 *   DEVICE_PASSWORD=... ./device_method [CLOUD_URL]
 *   velvo-cloud call mydev Demo.Add '{"a":2,"b":3.5}'     # {"sum": 5.5}
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <velvo.h>

static void add(struct jsonrpc_request *r) {
  double a = 0, b = 0;
  if (!tarn_get_number(r->params, r->params_len, "$.a", &a) ||
      !tarn_get_number(r->params, r->params_len, "$.b", &b)) {
    jsonrpc_return_error(r, -32602, "numbers a and b expected", NULL);
    return;
  }
  jsonrpc_return_success(r, "{%Q:%g}", "sum", a + b);
}

/* The record stays registered for the program's life. */
static struct jsonrpc_method s_add = {"Demo.Add", 8, add, NULL};

int main(int argc, char **argv) {
  const char *password = getenv("DEVICE_PASSWORD");
  if (password == NULL || argc > 2) {
    fprintf(stderr, "usage: DEVICE_PASSWORD=... %s [CLOUD_URL]\n", argv[0]);
    return 2;
  }
  if (argc == 2) VelvoSetURL(argv[1]);
  VelvoInit(NULL, password, "my-device", __DATE__ "-" __TIME__, "example");
  /* After VelvoInit, which registers the agent's methods; under the agent
   * lock, since the agent's thread reads the method list. */
  VelvoMutexLock();
  jsonrpc_register(&s_add);
  VelvoMutexUnlock();
  for (;;) sleep(60);
}
