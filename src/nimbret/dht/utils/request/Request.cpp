/*
 * Holds one request to a peer as an overlay ID, a numeric code and key/value arguments, and turns
 * it into the query line sent over the transport. The code picks the path through the chord
 * endpoint table; serialize then appends every argument URL-encoded and ends with a checksum
 * field.
 */
#include "nimbret/dht/utils/request/Request.h"

#include <cassert>
#include <iostream>

#include "nimbret/dht/core/protocols/chord/PeerEndpoints.h"
#include "nimbret/utils/utils.h"

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace REQUEST {

namespace {

using namespace NIMBRET::DHT::CORE::PROTOCOLS::CHORD;

// Null for a code the endpoint table does not know; serialize treats that as fatal.
const char* path_of(int code) {
  const PeerEndpoint* endpoint = endpoint_for_code(code);
  return endpoint == nullptr ? nullptr : endpoint->path;
}

}  // namespace

Request::Request(std::string inOverlayID, int inCode) : overlayID(std::move(inOverlayID)), code(inCode) {}

void Request::addArg(const std::string& key, const std::string& value) { arguments.emplace(key, value); }

std::string Request::getArg(const std::string& key) const {
  auto it = arguments.find(key);
  // A missing key and an empty value both give ""; findArg tells them apart.
  return it == arguments.end() ? std::string() : it->second;
}

std::optional<std::string> Request::findArg(const std::string& key) const {
  auto it = arguments.find(key);
  if (it == arguments.end()) return std::nullopt;
  return it->second;
}

std::string Request::serialize() const {
  const char* path = path_of(code);
  if (path == nullptr) {
    std::cout << " UNHANDLED CHORD TRANSPORT CODE! ... ASSERTING" << std::endl;
    assert(path != nullptr);
    std::abort();  // also when assertions are compiled out
  }
  std::string text = path;
  text += '?';
  // Arguments appear in the container's iteration order, each followed by '&', so the checksum
  // field always comes after a separator: path P with one argument k=v gives P?k=v&checksum=N.
  for (const auto& arg : arguments) {
    text += NIMBRET::UTILS::url_encode(arg.first);
    text += '=';
    text += NIMBRET::UTILS::url_encode(arg.second);
    text += '&';
  }
  text += "checksum=";
  text += std::to_string(getCheckSum(text));
  return text;
}

unsigned int Request::getCheckSum(const std::string& /*text*/) const { return 0; }

}  // namespace REQUEST
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET
