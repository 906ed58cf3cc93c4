// Event handler registry: a list of registrations, newest first, never
// shortened.
#include <stdlib.h>

#include "agent_internal.h"

extern "C" void VelvoRegisterEventHandler(int event, evh_t fn, void *userdata) {
  velvo::AgentLock lock;
  velvo::event_handler *h =
      static_cast<velvo::event_handler *>(calloc(1, sizeof(velvo::event_handler)));
  if (h == nullptr) {
    CX_ERROR(("OOM"));
    return;
  }
  h->event = event;
  h->callback = fn;
  h->userdata = userdata;
  h->next = velvo::s_agent.handlers;
  velvo::s_agent.handlers = h;
}

extern "C" int VelvoTriggerEvent(int event, void *ev_data) {
  velvo::AgentLock lock;
  int count = 0;
  // A registration made by a callback goes to the head, behind this walk.
  for (velvo::event_handler *h = velvo::s_agent.handlers; h != nullptr; h = h->next) {
    if (h->event != event) continue;
    if (h->callback != nullptr) h->callback(ev_data, h->userdata);
    count++;
  }
  CX_DEBUG(("event %d, triggered %d handlers", event, count));
  return count;
}
