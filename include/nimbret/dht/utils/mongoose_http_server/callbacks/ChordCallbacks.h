// Peer endpoints: each reads its arguments, calls the node of this process
// and writes the bare reply text. A request that arrives before the node is
// published, without a required argument, or with one that cannot be valid
// (an identifier outside 0 to 512, a malformed node text) gets an empty
// reply ("null" for /get) and does not touch the node. Operations that may
// be forwarded run within the budget the request carries ("ttl",
// "budget_ms"), or a fresh one.
#ifndef NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_CALLBACKS_CHORDCALLBACKS_H
#define NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_CALLBACKS_CHORDCALLBACKS_H

#include "nimbret/dht/utils/mongoose_http_server/mongoose.h"

void call_chord_getpred(mg_connection* conn, const mg_request_info* info, void* user_data);
void call_chord_findsucc(mg_connection* conn, const mg_request_info* info, void* user_data);
void call_chord_notif(mg_connection* conn, const mg_request_info* info, void* user_data);
void call_chord_join(mg_connection* conn, const mg_request_info* info, void* user_data);
void call_chord_put(mg_connection* conn, const mg_request_info* info, void* user_data);
void call_chord_get(mg_connection* conn, const mg_request_info* info, void* user_data);
void call_chord_removekey(mg_connection* conn, const mg_request_info* info, void* user_data);
void call_chord_setsucc(mg_connection* conn, const mg_request_info* info, void* user_data);
void call_chord_setpred(mg_connection* conn, const mg_request_info* info, void* user_data);
void call_chord_hash(mg_connection* conn, const mg_request_info* info, void* user_data);
void call_chord_shutdown(mg_connection* conn, const mg_request_info* info, void* user_data);
// Every other endpoint of the peer table (PeerEndpoints.h), found by the
// request's path: the framed forms used between nodes of this
// implementation ("/getlocal", "/fetch", "/store", "/erase") and any added
// since.
void call_chord_endpoint(mg_connection* conn, const mg_request_info* info, void* user_data);
// GET /stats: the node's figures as a JSON document, in a whole HTTP/1.1
// response (status line, Content-Type, Content-Length).
void call_stats(mg_connection* conn, const mg_request_info* info, void* user_data);
// GET /ring: an HTML page of the ring as this node sees it (RingPage), in a
// whole HTTP/1.1 response; HEAD gets the head alone, other methods 405, and
// 503 while no node is registered.
void call_ring_page(mg_connection* conn, const mg_request_info* info, void* user_data);
// GET /metrics: the same figures in the Prometheus text format.
void call_metrics(mg_connection* conn, const mg_request_info* info, void* user_data);
// GET /health: 200 while the process serves. GET /ready: 200 when the node
// is ready as a member of its ring, else 503 with the reason.
void call_health(mg_connection* conn, const mg_request_info* info, void* user_data);
void call_ready(mg_connection* conn, const mg_request_info* info, void* user_data);
// Counts a request for a path that is not a peer endpoint (those are counted
// where the node answers them): the server's request observer.
void observe_request(const char* path, void* user_data);

#endif  // NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_CALLBACKS_CHORDCALLBACKS_H
