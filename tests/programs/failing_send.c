/* failing_send: a library for LD_PRELOAD whose pvm_send of a message with
 * the tag FAILING_SEND_TAG fails with PvmSysErr, as when the local daemon
 * can take no more (the tests of a message that a master cannot send). Every
 * other message goes through libpvm3's own pvm_send. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pvm3.h>
#include <stdlib.h>
#include <string.h>

int pvm_send(int tid, int msgtag) {
  void* symbol = dlsym(RTLD_NEXT, "pvm_send");
  int (*real)(int, int) = NULL;
  memcpy(&real, &symbol, sizeof real); /* dlsym's way to a function */
  const char* tag = getenv("FAILING_SEND_TAG");
  if (real == NULL || (tag != NULL && atoi(tag) == msgtag)) return PvmSysErr;
  return real(tid, msgtag);
}
