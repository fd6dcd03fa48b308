// GET /ring: walks the ring and answers its page (see RingPage.h).
#include <chrono>
#include <string>

#include "nimbret/dht/core/protocols/ProtocolSingleton.h"
#include "nimbret/dht/core/protocols/chord/ChordNode.h"
#include "nimbret/dht/core/protocols/chord/RingPage.h"
#include "nimbret/dht/utils/mongoose_http_server/callbacks/Callbacks.h"
#include "nimbret/dht/utils/mongoose_http_server/callbacks/ChordCallbacks.h"

namespace {

using NIMBRET::DHT::CORE::PROTOCOLS::ProtocolSingleton;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::ChordNode;
using NIMBRET::DHT::CORE::PROTOCOLS::CHORD::RingPage;

// The page loads nothing from anywhere: inline style and script only.
constexpr char kPolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; base-uri 'none'; "
    "form-action 'none'";

}  // namespace

void call_ring_page(mg_connection* conn, const mg_request_info* info, void*) {
  const std::string method = info != nullptr && info->request_method != nullptr ? info->request_method : "";
  const bool head = method == "HEAD";
  if (method != "GET" && !head) {
    write_response(conn, "405 Method Not Allowed", "text/plain; charset=utf-8", "GET or HEAD only\n", false,
            "Allow: GET, HEAD\r\n");
    return;
  }
  // A node still being built is waited for, as the peer endpoints do.
  constexpr std::chrono::seconds kStartupWait{2};
  ChordNode* node = ProtocolSingleton::getInstance()->waitForChordNode(kStartupWait);
  if (node == nullptr) {
    write_response(conn, "503 Service Unavailable", "text/plain; charset=utf-8", "the node is not running\n", head,
            "Retry-After: 5\r\n");
    return;
  }
  // The node stays alive while a handler runs: its destructor stops the
  // server, which waits for running handlers, before anything else goes.
  const std::string page = RingPage::render(RingPage(*node).walk());
  write_response(conn, "200 OK", "text/html; charset=utf-8", page, head,
          "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: " + std::string(kPolicy) + "\r\n");
}
