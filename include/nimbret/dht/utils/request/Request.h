// One peer request: a request code, ordered named arguments and the overlay
// it belongs to. serialize() renders the request target that is posted to
// the peer: "/path?key=value&...&checksum=0", keys and values
// percent-encoded, arguments in byte-wise key order.
#ifndef NIMBRET_DHT_UTILS_REQUEST_REQUEST_H
#define NIMBRET_DHT_UTILS_REQUEST_REQUEST_H

#include <map>
#include <optional>
#include <string>

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace REQUEST {

typedef std::map<std::string, std::string> argMap;

class Request {
 public:
  Request(std::string overlayID, int code);

  int getCode() const { return code; }
  void setCode(int inCode) { code = inCode; }
  std::string getOverlayID() const { return overlayID; }
  void setOverlayID(const std::string& id) { overlayID = id; }

  // Keeps the first value when the key is already present.
  void addArg(const std::string& key, const std::string& value);
  // Sets the value, replacing one already present.
  void setArg(const std::string& key, const std::string& value) { arguments[key] = value; }
  // The empty string when the key is absent.
  std::string getArg(const std::string& key) const;
  // Nothing when the key is absent.
  std::optional<std::string> findArg(const std::string& key) const;

  // The wire text. A code without a path is a programming error and stops
  // the process.
  std::string serialize() const;
  // Checksum of a rendered text; always 0, which peers expect.
  unsigned int getCheckSum(const std::string& text) const;

 private:
  std::string overlayID;  // not part of the wire form
  int code;
  argMap arguments;
};

}  // namespace REQUEST
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_UTILS_REQUEST_REQUEST_H
