// swift-tools-version:6.0
// Builds the macOS module and host app on Linux, against stand-ins of the platform frameworks,
// and tests them against the real drive core. Xcode builds the same module and app sources on a
// Mac (see README.md); this package is never used there.
//
// CORVANE_BUILD names the CMake build folder whose static libraries hold the core (default: the
// repository's build/).
import Foundation
import PackageDescription

let root = URL(fileURLWithPath: #filePath).deletingLastPathComponent().deletingLastPathComponent().path
let build = ProcessInfo.processInfo.environment["CORVANE_BUILD"] ?? root + "/build"
let coreLibs = [
  "mac/drivecore/libdrivecore.a", "client/libclient.a", "objstore/libobjstore.a",
  "proto/libproto.a", "wire/libwire.a", "net/libnet.a", "util/libutil.a",
]
let coreLink: [LinkerSetting] = [
  // The libraries refer to each other; a group lets the linker resolve them in any order.
  .unsafeFlags(
    ["-Xlinker", "--start-group"] + coreLibs.flatMap { ["-Xlinker", "\(build)/\($0)"] }
      + ["-Xlinker", "--end-group"]),
  .linkedLibrary("curl"), .linkedLibrary("stdc++"), .linkedLibrary("pthread"),
]
let strict: [SwiftSetting] = [.swiftLanguageMode(.v6)]

let package = Package(
  name: "CorvaneDriveMac",
  targets: [
    .target(name: "ExtensionFoundation", path: "standin/ExtensionFoundation", swiftSettings: strict),
    .target(name: "os", path: "standin/os", swiftSettings: strict),
    .target(name: "FSKit", dependencies: ["ExtensionFoundation"], path: "standin/FSKit", swiftSettings: strict),
    .target(name: "SwiftUI", path: "standin/SwiftUI", swiftSettings: strict),
    .systemLibrary(name: "CDriveCore", path: "fsmodule/CDriveCore"),
    .target(
      name: "CorvaneDriveFS", dependencies: ["FSKit", "os", "CDriveCore"], path: "fsmodule/CorvaneDriveFS",
      swiftSettings: strict, linkerSettings: coreLink),
    .executableTarget(
      name: "CorvaneDriveFSExtension", dependencies: ["CorvaneDriveFS", "FSKit", "ExtensionFoundation"],
      path: "fsmodule/Extension", exclude: ["Info.plist", "CorvaneDriveFS.entitlements"],
      swiftSettings: strict),
    .target(name: "FSKitHarness", dependencies: ["FSKit", "os", "CDriveCore"], path: "harness", swiftSettings: strict),
    .executableTarget(
      name: "CorvaneDrive", dependencies: ["SwiftUI"], path: "app/Host",
      exclude: ["Info.plist", "CorvaneDrive.entitlements", "window-linux.png", "render-window.sh"],
      swiftSettings: strict),
    .testTarget(
      name: "HostAppTests", dependencies: ["CorvaneDrive", "SwiftUI"], path: "tests/HostAppTests",
      swiftSettings: strict),
    .testTarget(
      name: "FSModuleTests",
      dependencies: ["CorvaneDriveFS", "CorvaneDriveFSExtension", "FSKitHarness", "FSKit", "os", "CDriveCore"],
      path: "tests/FSModuleTests", swiftSettings: strict),
  ])
