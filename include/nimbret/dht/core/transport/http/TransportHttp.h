// The node's HTTP face: runs the embedded server on the node's port with the
// save directory as document root, binds the peer and diagnostic endpoints,
// and posts the overlay's requests to other peers.
//
// After construction its only changing state is the kept connections to
// peers, which lock themselves; sendRequest and exchange are called from the
// console, the maintenance thread and the server's workers at once.
#ifndef NIMBRET_DHT_CORE_TRANSPORT_HTTP_TRANSPORTHTTP_H
#define NIMBRET_DHT_CORE_TRANSPORT_HTTP_TRANSPORTHTTP_H

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "nimbret/dht/core/transport/ITransport.h"
#include "nimbret/dht/core/transport/RingSecret.h"
#include "nimbret/dht/core/transport/http/HttpOperations.h"
#include "nimbret/dht/utils/mongoose_http_server/mongoose.h"

namespace NIMBRET {
namespace DHT {
namespace CORE {
namespace TRANSPORT {
namespace HTTP {

class TransportHttp : public ITransport {
 public:
  // Starts serving on `port` of the addresses `listenAddress` names (an
  // IPv4 address, "0.0.0.0" for every interface, or a host name, which
  // resolves to its IPv4 addresses; empty: every interface); ends the
  // process with status 255 when the port cannot be opened there.
  //
  // With a ring `secret`, every request sent carries its proof, and every
  // request received must carry one, except for the views (/stats,
  // /metrics, /ring) unless `closedViews`. A request without a good proof
  // gets its endpoint's refusal (or 401) and goes no further.
  //
  // Each view is served at most `viewsPerSecond` times a second (0: no
  // limit); the requests beyond wait their turn.
  TransportHttp(int port, const std::string& root, const std::string& listenAddress = std::string(),
                std::shared_ptr<RingSecret> secret = nullptr, bool closedViews = false, int viewsPerSecond = 0);

  // The "ports" entries of the server for `port` on `listenAddress`, or
  // nothing when the name does not resolve (`problem` says why).
  static std::optional<std::string> listenEntries(const std::string& listenAddress, int port, std::string* problem);
  // Stops the server and waits for its threads.
  ~TransportHttp() override;

  TransportHttp(const TransportHttp&) = delete;
  TransportHttp& operator=(const TransportHttp&) = delete;

  std::optional<std::string> sendRequest(const UTILS::REQUEST::Request& request,
                                         const NODE::Node& destination) override;
  // post_before to the peer, over a kept connection when the peer is one of ours.
  PostResult exchange(const UTILS::REQUEST::Request& request, const NODE::Node& destination,
                      std::chrono::steady_clock::time_point deadline, int stopFd) override;
  // Reads tracker_addr, tracker_port and tracker_path from settings.conf and
  // fetches that page; the arguments are not used.
  std::string connectToTracker(const std::string& addr, int port, const NODE::Node* node) override;
  // The server stops accepting and closes its idle kept connections.
  void refuseNew() override;
  std::string sendTrackerRequest(const std::string& host, int port, const std::string& path);

  void addCallback(const char* uri, mg_callback_t handler);
  std::string getRoot() const { return root; }
  std::string doStuff(const std::string& /*code*/) { return std::string(); }
  void test() {}

 private:
  void startHTTP();
  void stopHTTP();
  void initCallbacks();
  // The server's check of each request (`self` is the transport).
  static int checkRequest(mg_connection* conn, const mg_request_info* info, void* self);
  // The request target `target` as it is sent: with its proof when there is a secret.
  std::string signedTarget(const std::string& target, const std::string& body) const;

  std::shared_ptr<RingSecret> secret;
  bool closedViews;
  int viewsPerSecond;
  KeptConnections kept;
  mg_context* ctx = nullptr;
  int myPort;
  std::string root;
  std::string listenAddress;
};

}  // namespace HTTP
}  // namespace TRANSPORT
}  // namespace CORE
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_CORE_TRANSPORT_HTTP_TRANSPORTHTTP_H
