/* A C program that includes all the public headers and calls into the
 * library: the headers are valid C and the C ABI links. */
#include <stdio.h>
#include <string.h>

#include "cx.h"
#include "tarn.h"
#include "velvo.h"
#include "velvo_port.h"

static int failures;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    failures++;
  }
}

int main(void) {
  char buf[64];
  cx_mgr mgr;
  cx_str host = cx_url_host("http://10.1.2.3:8080/x");

  check(cx_snprintf(buf, sizeof(buf), "%d-%Q", 42, "a") == 6, "cx_snprintf length");
  check(strcmp(buf, "42-\"a\"") == 0, "cx_snprintf text");
  check(cx_url_port("mqtts://10.0.0.1") == 8883, "cx_url_port");
  check(host.len == 8 && memcmp(host.ptr, "10.1.2.3", 8) == 0, "cx_url_host");

  cx_mgr_init(&mgr);
  check(mgr.dnstimeout == 3000, "cx_mgr_init");
  cx_mgr_free(&mgr);

  if (failures == 0) printf("c_api: ok\n");
  return failures == 0 ? 0 : 1;
}
