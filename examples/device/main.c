/*
 * A device program on the Velvo agent: it links to the cloud, answers the
 * cloud's calls and stores a reading every five seconds, which the cloud
 * sees announced as "DB.NewData".
 *
 *   DEVICE_PASSWORD=... ./device [CLOUD_URL]
 *
 * The simulator settings come from the environment (VELVO_DATA_DIR,
 * VELVO_CA_FILE, VELVO_SNTP_URL; see the README).
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <velvo.h>

static void on_online(void *ev_data, void *userdata) {
  (void) ev_data;
  printf("%s: online\n", (const char *) userdata);
  fflush(stdout);
}

int main(int argc, char **argv) {
  const char *password = getenv("DEVICE_PASSWORD"); /* not on the command line: ps shows it */
  if (password == NULL || argc > 2) {
    fprintf(stderr, "usage: DEVICE_PASSWORD=... %s [CLOUD_URL]\n", argv[0]);
    return 2;
  }
  if (argc == 2) VelvoSetURL(argv[1]);
  VelvoRegisterEventHandler(VELVO_EVENT_CLOUD_CONNECTED, on_online, argv[0]);
  VelvoInit(NULL, password, "my-device", __DATE__ "-" __TIME__, "example");
  for (int n = 1;; n++) {
    sleep(5);
    VelvoStore("counter", "{%Q:%d}", "n", n);
  }
}
