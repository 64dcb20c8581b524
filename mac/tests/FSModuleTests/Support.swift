// What the tests share: mounting through the harness against the shared service, and waiting on
// a condition with a deadline.
import CDriveCore
@_spi(Harness) import FSKit
@_spi(Harness) import FSKitHarness
import Foundation
import Testing
@_spi(Harness) import os

@testable import CorvaneDriveFS

func resource(_ url: String = "corvanedrive://drive") -> FSGenericURLResource {
  FSGenericURLResource(url: URL(string: url)!)
}

func uniqueID(_ what: String) -> String { "\(what)-\(UUID().uuidString.prefix(8))" }

// A mounted volume and a folder of the drive of its own for the test.
// Shared by the tasks of a concurrent run: the harness is safe to call from any thread, and the
// items are only passed back to it.
struct Mounted: @unchecked Sendable {
  let h: Harness
  let root: FSItem
  let drive: FSItem
  let folder: FSItem
  let id: String

  init(_ what: String, extra: String = "") throws {
    let s = try Service.get()
    id = uniqueID(what)
    h = Harness(DriveFileSystem())
    _ = try h.load(resource())
    root = try h.activate(["-o", "server=\(s.url),token=\(s.token),id=\(id)\(extra)"])
    drive = try h.lookup("drive", in: root).foundItem
    folder = try h.create(id, .directory, in: drive).newItem
  }

  var volume: DriveVolume { h.volume as! DriveVolume }

  func file(_ name: String, _ bytes: [UInt8] = []) throws -> FSItem {
    let f = try h.create(name, .file, in: folder).newItem
    if !bytes.isEmpty { _ = try h.write(f, at: 0, bytes) }
    return f
  }

  // Ends the mount as the system would and checks that nothing the system enforces was broken.
  func finish() throws {
    try h.reclaimAll()
    try h.deactivate()
    try h.unload(resource())
    #expect(h.violations == [])
  }
}

// The POSIX error a call failed with, or nil when it succeeded.
func status(_ body: () throws -> Void) -> Int32? {
  do {
    try body()
    return nil
  } catch {
    return posixCode(error) ?? -1
  }
}

func logged(_ text: String) -> Bool {
  LogSink.shared.all.contains { $0.subsystem == "sh.corvane.drive" && $0.category == "fs" && $0.text == text }
}

func logLines(level: OSLogType) -> [String] {
  LogSink.shared.all.filter { $0.subsystem == "sh.corvane.drive" && $0.level == level }.map(\.text)
}

func eventually(_ seconds: Double = 20, _ cond: () -> Bool) -> Bool {
  let deadline = Date().addingTimeInterval(seconds)
  while Date() < deadline {
    if cond() { return true }
    usleep(20_000)
  }
  return cond()
}

// A second mount of the same drive through the entry points, as another machine would have.
final class SecondMount: Sendable {
  let handle: UInt64
  init() throws {
    let s = try Service.get()
    let dir = s.folder + "/second-" + UUID().uuidString
    var err: UnsafeMutablePointer<CChar>?
    handle = dc_mount(s.url, s.token, "second", dir, 64, getuid(), getgid(), { _, _, _ in }, &err)
    free(err)
    if handle == 0 { throw HarnessError("the second mount failed") }
  }
  deinit { dc_unmount(handle) }

  func lookup(_ path: [String]) -> dc_attr? {
    var a = dc_attr()
    a.ino = 1
    for n in path {
      var next = dc_attr()
      if dc_lookup(handle, a.ino, n, &next) != 0 { return nil }
      a = next
    }
    return a
  }

  func names(_ ino: UInt64) -> [String] {
    var buf: UnsafeMutableRawPointer?
    var len = 0
    guard dc_readdir(handle, ino, &buf, &len) == 0, let buf else { return [] }
    defer { free(buf) }
    var out: [String] = []
    var off = 0
    while len - off >= 58 {
      let n = Int(buf.loadUnaligned(fromByteOffset: off + 56, as: UInt16.self))
      out.append(String(decoding: UnsafeRawBufferPointer(start: buf + off + 58, count: n), as: UTF8.self))
      off += (n + 65) & ~7
    }
    return out
  }
}
