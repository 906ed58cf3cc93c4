/*
 * A device program written against velvo.h and velvo_port.h alone, with
 * nothing of the host system beyond the C library: it builds for the Linux
 * simulator and for a board alike.
 *
 * It starts the agent and, once a second, stores the free memory as a
 * data record and tells the cloud about it.
 *
 *   port_device [ROUNDS [PASSWORD]]   (ROUNDS: stop after so many, 0 for
 *                                      ever; without a password the device
 *                                      stays offline)
 */
#include <stdio.h>
#include <stdlib.h>

#include "velvo.h"
#include "velvo_port.h"

int main(int argc, char **argv) {
  long rounds = argc > 1 ? strtol(argv[1], NULL, 10) : 0;
  const char *pass = argc > 2 ? argv[2] : NULL;
  VelvoInit(NULL, pass, "port_device", __DATE__ "-" __TIME__, "port");
  printf("started after reset reason \"%s\"\n", velvo_port_reset_reason());
  for (long i = 0; rounds <= 0 || i < rounds; i++) {
    unsigned long ram = velvo_port_free_ram();
    if (!VelvoStore("ram", "%lu", ram)) printf("cannot store a record\n");
    VelvoNotify("State.Set", "{%Q:%lu}", "ram", ram);
    velvo_port_sleep_ms(1000);
  }
  return 0;
}
