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

// The program run by mount(8) as mount.corvane (or mount.fuse.corvane): "SOURCE MOUNTPOINT
// [-sfnv] [-o OPTIONS]", SOURCE being the service's address. Returns once the drive is
// mounted or has failed, with the same sentences as `corvane drive mount`; -f checks the
// options and mounts nothing.
int MountHelper(const std::vector<std::string>& args);

}  // namespace cli
