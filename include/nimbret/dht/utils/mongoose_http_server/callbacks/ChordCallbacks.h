// Peer endpoints: each reads its arguments, calls the node of this process
// and writes the bare reply text. A request that arrives before the node is
// published, or without a required argument, gets an empty reply and does
// not touch the node.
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

#endif  // NIMBRET_DHT_UTILS_MONGOOSE_HTTP_SERVER_CALLBACKS_CHORDCALLBACKS_H
