@_spi(Harness) import FSKit
@_spi(Harness) import FSKitHarness
import Foundation
import Testing
@_spi(Harness) import os

// Resources, loading and unloading, the mount options and activation.
@testable import CorvaneDriveFS
@testable import CorvaneDriveFSExtension

@Suite struct ProbeAndLoad {
  @Test(arguments: [
    ("corvanedrive://drive", true), ("CORVANEDRIVE://drive", true), ("CorvaneDrive://d/x", true),
    ("https://drive", false), ("file:///tmp/drive", false), ("corvanedrives://drive", false),
    ("drive/path", false),
  ])
  func urlResources(url: String, ours: Bool) throws {
    let h = Harness(DriveFileSystem())
    let p = try h.probe(resource(url))
    #expect(p.result == (ours ? .usable : .notRecognized))
    #expect(p.name == (ours ? "Corvane Drive" : nil))
    if ours {
      // The same resource is one container, whatever the number of probes.
      #expect(try h.probe(resource(url)).containerID?.uuid == p.containerID?.uuid)
    }
  }

  @Test func otherResourceKindsAreNotOurs() throws {
    let h = Harness(DriveFileSystem())
    let others: [FSResource] = [
      FSPathURLResource(url: URL(string: "corvanedrive://drive")!, writable: true), FSBlockDeviceResource(),
    ]
    for r in others {
      #expect(try h.probe(r).result == .notRecognized)
      #expect(status { _ = try h.load(r) } == EINVAL)
    }
  }

  @Test func aForeignLoadKeepsTheVolume() throws {
    let fs = DriveFileSystem()
    let h = Harness(fs)
    let v = try h.load(resource("corvanedrive://keep-volume"))
    #expect(logged("load corvanedrive://keep-volume"))
    #expect(status { _ = try h.load(resource("https://x")) } == EINVAL)
    #expect(fs.loadedVolume === v)
    try h.unload(resource())
    #expect(fs.loadedVolume == nil)
    // Unloading with nothing loaded answers without error.
    try h.unload(resource())
    #expect(logged("unload"))
    #expect(h.violations == [])
  }

  @Test func theExtensionServesOneFileSystem() async throws {
    let a = await MainActor.run { CorvaneDriveExtension().fileSystem }
    let b = await MainActor.run { CorvaneDriveExtension().fileSystem }
    #expect(a === b)
  }
}

// The same cases as the Linux mount host's option tests: both hosts follow one set of rules.
@Suite struct MountOptions {
  @Test(arguments: [
    (["-o", "server=s,token=t"], ["server": "s", "token": "t"]),
    (["-o", "server=s", "-o", "token=t"], ["server": "s", "token": "t"]),
    (["server=a=b"], ["server": "a=b"]),
    (["token=,server=s"], ["server": "s"]),
    (["=x"], [:]),
    (["allow_other,id=a"], ["id": "a"]),
    ([",,id=a,,"], ["id": "a"]),
    (["id=a,id=b", "-o", "id=c"], ["id": "c"]),
    (["colour=red"], ["colour": "red"]),
    (["-o"], [:]),
  ])
  func parse(strings: [String], want: [String: String]) {
    #expect(parseOptions(strings) == want)
  }

  @Test(
    arguments: [
      ("512", 512), ("+512", 512), ("-3", -3), ("0", 0), ("12x", nil), ("", nil), ("+", nil), ("-", nil),
      (" 1", nil), ("1 ", nil), ("0x10", nil), ("9223372036854775807", Int64.max),
      ("9223372036854775808", nil), ("-9223372036854775808", Int64.min), ("-9223372036854775809", nil),
      ("99999999999999999999999", nil),
    ] as [(String, Int64?)])
  func integers(text: String, want: Int64?) {
    #expect(parseInt(text) == want)
  }
}

@Suite struct Activation {
  func activate(_ options: [String]) throws -> (Harness, Int32?) {
    let h = Harness(DriveFileSystem())
    _ = try h.load(resource())
    let st = status { _ = try h.activate(options) }
    return (h, st)
  }

  @Test(arguments: [
    ["-o", "token=t"], ["-o", "server=s"], ["-o", "server=s,token="], ["-o", "server=,token=t"], [],
  ])
  func missingServerOrToken(options: [String]) throws {
    let (h, st) = try activate(options)
    #expect(st == EINVAL)
    #expect(logged("activate: no server or token in the mount's options"))
    #expect(h.violations == [])
  }

  @Test(arguments: ["/abs", "a/../../b", ".."])
  func idsOutsideTheMountsFolder(id: String) throws {
    let (_, st) = try activate(["-o", "server=http://127.0.0.1:1,token=t,id=\(id)"])
    #expect(st == EINVAL)
    #expect(logLines(level: .error).contains { $0.hasPrefix("activate: the mount id \"\(id)\"") })
  }

  func mountError(_ id: String) throws -> String {
    let s = try Service.get()
    return try String(contentsOfFile: "\(s.folder)/cache/mounts/\(id)/mount-error", encoding: .utf8)
  }

  @Test func deadServer() throws {
    let dead = Service.deadAddress()
    defer { dead.close() }
    let id = uniqueID("dead")
    let (h, st) = try activate(["-o", "server=\(dead.url),token=t,id=\(id)"])
    #expect(st == EIO)
    let text = try mountError(id)
    #expect(!text.isEmpty)
    #expect(logged("activate: \(text)"))
    #expect(h.violations == [])
  }

  @Test func refusedToken() throws {
    let s = try Service.get()
    let id = uniqueID("refused")
    let token = "refused-\(UUID().uuidString)"
    let (_, st) = try activate(["-o", "server=\(s.url),token=\(token),id=\(id)"])
    #expect(st == 80)
    let text = try mountError(id)
    #expect(text.contains("401") || text.contains("403"))
    #expect(logged("activate: \(text)"))
    #expect(!LogSink.shared.all.contains { $0.text.contains(token) })
  }

  @Test func mountedWithItsFolderAndCache() throws {
    let m = try Mounted("mounted", extra: ",cache=+512,label=L")
    #expect(logged("activate: mounted"))
    let s = try Service.get()
    #expect(FileManager.default.fileExists(atPath: "\(s.folder)/cache/mounts/\(m.id)"))
    let status = String(decoding: try m.h.getxattr("sh.corvane.drive.status", of: m.root), as: UTF8.self)
    #expect(status.hasPrefix("{"))
    try m.finish()
    #expect(logged("deactivate"))
  }

  @Test func nestedIdAndDeactivatingTwice() throws {
    let s = try Service.get()
    let id = uniqueID("nest") + "/a/b"
    let h = Harness(DriveFileSystem())
    _ = try h.load(resource())
    let root = try h.activate(["-o", "server=\(s.url)", "-o", "token=\(s.token),id=\(id)"])
    #expect(FileManager.default.fileExists(atPath: "\(s.folder)/cache/mounts/\(id)"))
    try h.deactivate()
    try h.deactivate()
    try h.unload(resource())
    // The volume has no drive any more: its status reads fail.
    #expect(status { _ = try h.getxattr("sh.corvane.drive.status", of: root) } == EIO)
    #expect(h.violations == [])
  }

  // A deactivation may run while the activation is still mounting: it then finds no drive and
  // does nothing, and the unload ends the drive that the activation mounted.
  @Test func aDeactivationRacingTheActivation() throws {
    let s = try Service.get()
    let h = Harness(DriveFileSystem())
    let v = try h.load(resource()) as! DriveVolume
    let activated = DispatchSemaphore(value: 0)
    DispatchQueue.global().async {
      _ = try? h.activate(["-o", "server=\(s.url),token=\(s.token),id=\(uniqueID("racing"))"])
      activated.signal()
    }
    try h.deactivate()
    #expect(activated.wait(timeout: .now() + 30) == .success)
    try h.unload(resource())
    #expect(v.mountHandle == 0)
    #expect(!volumesLock.withLock { volumes.values.contains { $0 === v } })
    #expect(h.violations == [])
  }
}
