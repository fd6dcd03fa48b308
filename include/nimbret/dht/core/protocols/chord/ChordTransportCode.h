// Request codes of the ring protocol, shared by the overlay, the transport
// and the endpoint handlers.
#ifndef NIMBRET_DHT_CORE_PROTOCOLS_CHORD_CHORDTRANSPORTCODE_H
#define NIMBRET_DHT_CORE_PROTOCOLS_CHORD_CHORDTRANSPORTCODE_H

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace PROTOCOLS {
namespace CHORD {

enum TransportCode {
  GETPRED = 0,
  FINDSUCC = 1,
  NOTIF = 2,
  JOIN = 3,
  PUT = 4,
  GET = 5,
  REMOVEKEY = 6,
  SETSUCC = 7,
  SETPRED = 8,
  CHECKPRED = 9,  // has no path: never sent
  // Additions, spoken between nodes of this implementation. Nodes that do
  // not know them answer their paths as unknown files (a status line), and
  // the sender then falls back to the codes above. Replies are framed, so a
  // value, an absent key, a failure and a peer that died mid-answer (no
  // reply at all) cannot be taken for one another:
  //   "=VALUE" found, "-" absent, "+" done, "!PROBLEM" not done.
  GETLOCAL = 10,  // "/getlocal?key=K": the asked node's own copy, never forwarded: "=VALUE" or "-"
  FETCH = 11,     // "/fetch": GET, framed: "=VALUE", "-" or "!PROBLEM"
  STORE = 12,     // "/store": PUT, framed: "+" or "!PROBLEM"
  ERASE = 13,     // "/erase": REMOVEKEY, framed: "+" or "!PROBLEM"
  GETSUCCLIST = 14,  // "/getsucclist": the asked node's successor list, one node text per line
  REPLICA = 15,      // "/replica?key=K&value=V&version=N": keep a copy of a pair: "+" or "!PROBLEM"
  UNREPLICA = 16,    // "/unreplica?key=K": drop the copy of a removed pair: "+" or "!PROBLEM"
  // "/stabilize?node=T": /getpred and /notif in one request: answered with
  // the asked node's predecessor before the notification, then its
  // successor list, one node text a line.
  STABILIZE = 17,
  PEERS = 18,  // "/peers": the asked node's table of known peers, one node text a line (a joining node's start)
  // The comparison of copies (asked of a holder by the node responsible):
  DIGEST = 19,   // "/digest?from=A&to=B": its copies of (A, B] summed up in 16 slices, "COUNT HASH" a line
  COPIES = 20,   // "/copies?from=A&to=B": its copies of (A, B], "VERSION K|R URL-ENCODED-KEY" a line
  GETCOPY = 21,  // "/getcopy?key=K": "=VERSION\nVALUE", "-VERSION" (a tombstone) or "-" (none)
};

}  // namespace CHORD
}  // namespace PROTOCOLS
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_PROTOCOLS_CHORD_CHORDTRANSPORTCODE_H
