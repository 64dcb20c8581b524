// Tells the service manager (systemd, for units of Type=notify) about the process's state
// through the datagram socket named by $NOTIFY_SOCKET: "READY=1" once it serves,
// "RELOADING=1" while it reads its settings again, "STOPPING=1" as it stops. Does nothing
// when the variable is not set. Safe from any thread.
#pragma once

#include <string_view>

namespace util {

void NotifyServiceManager(std::string_view state);

}  // namespace util
