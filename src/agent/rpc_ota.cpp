// Firmware update methods and their state, which every method receives as
// the request's user data. Until the update is built each method answers
// with an error.
#include "agent_internal.h"

namespace velvo {

ota_state s_ota = {0, 0};

void otabegin(jsonrpc_request *r) { rpc_not_available(r); }
void otawrite(jsonrpc_request *r) { rpc_not_available(r); }
void otaend(jsonrpc_request *r) { rpc_not_available(r); }

}  // namespace velvo
