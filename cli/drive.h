// `corvane drive ...`: mounting a drive on Linux and looking at a mounted one.
//
//   mount MOUNTPOINT ...       mounts a drive (fuse/options.h describes the flags); without
//                              --foreground the mount runs on in the background once mounted
//   unmount MOUNTPOINT         unmounts once every change has been accepted by the service
//   status [--json] [--watch] MOUNTPOINT
//   conflicts MOUNTPOINT       the end of the mount's conflict log
//
// Reads the mount's state through the control attributes of its root; writes to standard
// output and standard error; returns the exit status. Called once, from the main thread.
#pragma once

#include <string>
#include <vector>

namespace cli {

int Drive(const std::vector<std::string>& args);

}  // namespace cli
