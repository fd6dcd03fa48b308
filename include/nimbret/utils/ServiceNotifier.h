// Tells the service manager (systemd, Type=notify) how the node is doing,
// through the datagram socket named by NOTIFY_SOCKET: "READY=1" once it is
// ready, "STOPPING=1" when it leaves, "STATUS=..." for `systemctl status`.
// Without NOTIFY_SOCKET nothing is sent. Safe to call from any thread.
#ifndef NIMBRET_UTILS_SERVICENOTIFIER_H
#define NIMBRET_UTILS_SERVICENOTIFIER_H

#include <string>

namespace NIMBRET {
namespace UTILS {

// Sends `state` (lines "KEY=VALUE"); false when there is no socket or the
// send failed.
bool notify_service(const std::string& state);

}  // namespace UTILS
}  // namespace NIMBRET

#endif  // NIMBRET_UTILS_SERVICENOTIFIER_H
