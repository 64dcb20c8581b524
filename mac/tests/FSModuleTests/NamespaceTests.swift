// Items and namespace operations under the synthetic root, enumeration and extended attributes.
import CDriveCore
@_spi(Harness) import FSKit
@_spi(Harness) import FSKitHarness
import Foundation
import Testing

@testable import CorvaneDriveFS

@Suite struct Namespace {
  @Test func theSyntheticRoot() throws {
    let m = try Mounted("root")
    let plain = try m.h.list(m.root)
    #expect(plain.map { $0.name.string } == [".", "..", "drive"])
    #expect(plain.map { $0.itemID.rawValue } == [2, 1, 101])
    #expect(try m.h.list(m.root, wanted: true).map { $0.name.string } == ["drive"])
    let d = try m.h.lookup("drive", in: m.root)
    #expect(d.itemAttributes.fileID.rawValue == 101 && d.itemAttributes.parentID.rawValue == 2)
    for name in ["Drive", ".", ".."] { #expect(status { _ = try m.h.lookup(name, in: m.root) } == ENOENT) }
    let a = try m.h.getattr(m.root)
    #expect(a.mode == 0o555 && a.linkCount == 3 && a.fileID.rawValue == 2 && a.parentID.rawValue == 1)
    // Nothing can be made in, removed from or moved into the root.
    #expect(status { _ = try m.h.create("x", .file, in: m.root) } == 30)
    #expect(status { _ = try m.h.remove(m.drive, "drive", from: m.root) } == 30)
    #expect(status { _ = try m.h.rename(m.folder, from: m.drive, m.id, to: m.root, "x") } == 30)
    try m.finish()
  }

  @Test func namesAndForeignItems() throws {
    let m = try Mounted("names")
    let long = String(repeating: "n", count: 255)
    _ = try m.file(long)
    #expect(try m.h.lookup(long, in: m.folder).itemAttributes.type == .file)
    #expect(status { _ = try m.h.lookup(long + "n", in: m.folder) } == ENAMETOOLONG)
    #expect(status { _ = try m.h.create(long + "n", .file, in: m.folder) } == ENAMETOOLONG)
    // The core knows no "." or ".." entries; a folder's item keeps its parent.
    for name in [".", ".."] { #expect(status { _ = try m.h.lookup(name, in: m.folder) } == ENOENT) }
    #expect(try m.h.getattr(m.folder).parentID.rawValue == 101)
    let foreign = m.h.foreignItem()
    #expect(status { _ = try m.h.lookup("x", in: foreign) } == EINVAL)
    #expect(status { _ = try m.h.getattr(foreign) } == EINVAL)
    #expect(status { _ = try m.h.lookup(FSFileName(data: Data([0xff, 0xfe])), in: m.folder) } == EINVAL)
    try m.finish()
  }

  @Test(
    arguments: [
      (FSItem.ItemType.file, UInt32?.none, Int32?.none, UInt32(0o644)),
      (.directory, nil, nil, 0o755),
      (.file, 0o600, nil, 0o600),
      (.directory, 0o4750, nil, 0o4750 & 0o7777),
      (.fifo, nil, 45, 0),
      (.symlink, nil, 45, 0),
    ] as [(FSItem.ItemType, UInt32?, Int32?, UInt32)])
  func create(type: FSItem.ItemType, mode: UInt32?, fails: Int32?, want: UInt32) throws {
    let m = try Mounted("create")
    let req = FSItem.SetAttributesRequest()
    if let mode { req.mode = mode }
    var made: FSCreateItemResult?
    #expect(status { made = try m.h.create("x", type, in: m.folder, request: req) } == fails)
    if let made {
      #expect(made.newItemAttributes.mode == want)
      #expect(made.newItemAttributes.type == type)
      #expect(req.wasAttributeConsumed([.mode, .uid, .gid]))
    }
    try m.finish()
  }

  @Test func symbolicLinks() throws {
    let m = try Mounted("links")
    let l = try m.h.symlink("l", in: m.folder, target: FSFileName(string: "../some/where"))
    #expect(l.newItemAttributes.type == .symlink)
    #expect(try m.h.readlink(l.newItem).contents.string == "../some/where")
    #expect(status { _ = try m.h.readlink(m.root) } == EINVAL)
    try m.finish()
  }

  @Test func removeAndRenameOver() throws {
    let m = try Mounted("remove")
    let a = try m.file("a", [1, 2, 3])
    let b = try m.file("b", [4])
    let r = try m.h.rename(a, from: m.folder, "a", to: m.folder, "b", over: b)
    #expect(r.overItemAttributes?.linkCount == 0)
    #expect(r.renamedItemAttributes.size == 3)
    #expect(try m.h.lookup("b", in: m.folder).foundItem === a)
    let gone = try m.h.remove(a, "b", from: m.folder)
    #expect(gone.itemAttributes.linkCount == 0)
    #expect(status { _ = try m.h.lookup("b", in: m.folder) } == ENOENT)
    // A folder is removed as a folder; one with names in it is not.
    let d = try m.h.create("d", .directory, in: m.folder).newItem
    _ = try m.h.create("inner", .file, in: d)
    #expect(status { _ = try m.h.remove(d, "d", from: m.folder) } == ENOTEMPTY)
    try m.finish()
  }

  @Test func setAttributes() throws {
    let m = try Mounted("setattr")
    let f = try m.file("f", [UInt8](repeating: 7, count: 10))
    let before = try m.h.getattr(f)
    // Only a change time: nothing reaches the core and nothing is consumed.
    let ct = FSItem.SetAttributesRequest()
    ct.changeTime = timespec(tv_sec: 5, tv_nsec: 0)
    let same = try m.h.setattr(f, ct)
    #expect(ct.consumedAttributes == [])
    #expect(same.changeTime.tv_sec == before.changeTime.tv_sec)
    let req = FSItem.SetAttributesRequest()
    req.mode = 0o100600
    req.size = 4
    req.modifyTime = timespec(tv_sec: 1_000_000, tv_nsec: 5)
    req.flags = 1
    let after = try m.h.setattr(f, req)
    #expect(req.consumedAttributes == [.mode, .size, .modifyTime])
    #expect(
      after.mode == 0o600 && after.size == 4 && after.modifyTime.tv_sec == 1_000_000 && after.modifyTime.tv_nsec == 5)
    let far = FSItem.SetAttributesRequest()
    far.accessTime = timespec(tv_sec: Int.max / 2, tv_nsec: 0)
    #expect(status { _ = try m.h.setattr(f, far) } == EINVAL)
    // The root is never changed.
    let r = FSItem.SetAttributesRequest()
    r.mode = 0o777
    #expect(try m.h.setattr(m.root, r).mode == 0o555)
    try m.finish()
  }

  @Test(arguments: [
    (UInt64(0), UInt64(0)), (1, 4096), (4096, 4096), (4097, 8192),
  ])
  func allocatedSize(size: UInt64, want: UInt64) {
    var a = dc_attr()
    a.size = size
    #expect(attributes(a, parent: 1).allocSize == want)
  }

  @Test(
    arguments: [
      (Int64(5_000_000_001), Int64(7_000_000_000), 5, 1),
      (9_000_000_000, 7_000_000_002, 7, 2),
    ] as [(Int64, Int64, Int, Int)])
  func birthTimeIsTheEarlier(mtime: Int64, ctime: Int64, sec: Int, nsec: Int) {
    var a = dc_attr()
    a.mtime = mtime
    a.ctime = ctime
    let t = attributes(a, parent: 0).birthTime
    #expect(t.tv_sec == sec && t.tv_nsec == nsec)
  }
}

@Suite struct Enumeration {
  @Test func resumedFromEveryCookie() throws {
    let m = try Mounted("enum")
    let names = ["a", "b", "c", "d", "e"]
    for n in names { _ = try m.file(n) }
    for wanted in [false, true] {
      let all = try m.h.list(m.folder, wanted: wanted)
      let want = (wanted ? [] : [".", ".."]) + names
      #expect(all.map { $0.name.string } == want)
      for capacity in [1, 2, 3, 7] {
        #expect(try m.h.list(m.folder, wanted: wanted, capacity: capacity).map { $0.name.string } == want)
      }
      // Every cookie resumes at its row, from the listing held since the first call.
      let (first, verifier) = try m.h.enumerate(m.folder, cookie: 0, verifier: 0, wanted: wanted, capacity: 1)
      #expect(first.count == 1)
      for c in 1..<want.count {
        let (got, _) = try m.h.enumerate(m.folder, cookie: UInt64(c), verifier: verifier, wanted: wanted, capacity: 2)
        #expect(got.map { $0.name.string } == Array(want[c..<min(c + 2, want.count)]))
      }
    }
    try m.finish()
  }

  @Test func aStaleVerifierIsRefused() throws {
    let m = try Mounted("stale")
    for n in ["a", "b", "c"] { _ = try m.file(n) }
    let (_, verifier) = try m.h.enumerate(m.folder, cookie: 0, verifier: 0, wanted: false, capacity: 3)
    usleep(2_000)
    _ = try m.file("d")
    #expect(throws: FSError(.invalidDirectoryCookie)) {
      _ = try m.h.enumerate(m.folder, cookie: 3, verifier: verifier, wanted: false, capacity: 3)
    }
    #expect(try m.h.list(m.folder, capacity: 2).map { $0.name.string } == [".", "..", "a", "b", "c", "d"])
    let f = try m.h.lookup("a", in: m.folder).foundItem
    #expect(status { _ = try m.h.enumerate(f, cookie: 0, verifier: 0, wanted: false, capacity: 3) } == ENOTDIR)
    try m.finish()
  }
}

@Suite struct ExtendedAttributes {
  @Test func controlAttributesOnTheRootOnly() throws {
    let m = try Mounted("control")
    let json = try m.h.getxattr("sh.corvane.drive.status", of: m.root)
    #expect((try? JSONSerialization.jsonObject(with: json)) is [String: Any])
    #expect(try m.h.getxattr("sh.corvane.drive.conflicts", of: m.root).isEmpty)
    #expect(try m.h.listxattrs(m.root) == [])
    for item in [m.drive, m.folder] {
      #expect(status { _ = try m.h.getxattr("sh.corvane.drive.status", of: item) } == 93)
    }
    // Set on the root, a reserved name is listed, yet reading it still gives the live status.
    try m.h.setxattr("sh.corvane.drive.status", Data("x".utf8), on: m.root, policy: .alwaysSet)
    #expect(try m.h.listxattrs(m.root) == ["sh.corvane.drive.status"])
    #expect(try m.h.getxattr("sh.corvane.drive.status", of: m.root) != Data("x".utf8))
    try m.finish()
  }

  @Test func policySteps() throws {
    let m = try Mounted("policy")
    let f = try m.file("f")
    let steps: [(String, Data?, FSVolume.SetXattrPolicy, Int32?)] = [
      ("a", Data("1".utf8), .mustCreate, nil), ("a", Data("2".utf8), .mustCreate, EEXIST),
      ("a", Data("3".utf8), .mustReplace, nil), ("z", Data("3".utf8), .mustReplace, 93),
      ("b", nil, .alwaysSet, nil), ("C", Data("c".utf8), .alwaysSet, nil),
      ("z", nil, .delete, 93),
    ]
    for (name, value, policy, want) in steps {
      #expect(status { try m.h.setxattr(name, value, on: f, policy: policy) } == want, "\(name) \(policy)")
    }
    #expect(try m.h.getxattr("a", of: f) == Data("3".utf8))
    #expect(try m.h.getxattr("b", of: f).isEmpty)
    #expect(try m.h.listxattrs(f) == ["C", "a", "b"])
    try m.h.setxattr("a", nil, on: f, policy: .delete)
    #expect(status { try m.h.setxattr("a", nil, on: f, policy: .delete) } == 93)
    #expect(status { _ = try m.h.getxattr("a", of: f) } == 93)
    try m.finish()
  }
}
