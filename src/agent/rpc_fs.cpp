// File methods. Registered from the start so that "RPC.List" is complete;
// until the file methods are built each one answers with an error.
#include "agent_internal.h"

namespace velvo {
void fslist(jsonrpc_request *r) { rpc_not_available(r); }
void fsremove(jsonrpc_request *r) { rpc_not_available(r); }
void fsrename(jsonrpc_request *r) { rpc_not_available(r); }
void fsget(jsonrpc_request *r) { rpc_not_available(r); }
void fsput(jsonrpc_request *r) { rpc_not_available(r); }
void fsmount(jsonrpc_request *r) { rpc_not_available(r); }
void fsformat(jsonrpc_request *r) { rpc_not_available(r); }

}  // namespace velvo
