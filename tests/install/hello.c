/* Built against the installed package only. */
#include <stdio.h>
#include <string.h>

#include <velvo.h>

int main(void) {
  char buf[32];
  cx_snprintf(buf, sizeof(buf), "%s:%d", "velvo", 1);
  puts(buf);
  /* The agent is C++ inside: a C program links it all the same. */
  printf("sdk %s\n", VelvoGetSdkVersion());
  return strcmp(buf, "velvo:1") == 0 ? 0 : 1;
}
