// Failure of the thread wrapper. Raised by pointer (`throw new Exception`);
// nothing catches it, so a raised failure ends the process.
#ifndef NIMBRET_DHT_UTILS_THREAD_EXCEPTION_H
#define NIMBRET_DHT_UTILS_THREAD_EXCEPTION_H

#include <exception>
#include <string>

namespace NIMBRET {
namespace DHT {
namespace UTILS {
namespace THREAD {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : error(std::move(message)) {}
  const std::string& toString() const { return error; }

 private:
  std::string error;
};

}  // namespace THREAD
}  // namespace UTILS
}  // namespace DHT
}  // namespace NIMBRET

#endif  // NIMBRET_DHT_UTILS_THREAD_EXCEPTION_H
