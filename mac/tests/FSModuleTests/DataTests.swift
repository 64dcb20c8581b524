// File data, volume operations, notifications and a run of many tasks at once.
import CDriveCore
@_spi(Harness) import FSKit
@_spi(Harness) import FSKitHarness
import Foundation
import Synchronization
import Testing
@_spi(Harness) import os

@testable import CorvaneDriveFS

func pattern(_ n: Int, seed: Int) -> [UInt8] { (0..<n).map { UInt8(truncatingIfNeeded: ($0 &* 31) ^ seed) } }

@Suite struct FileData {
  @Test func writesAcrossBlockBoundaries() throws {
    let m = try Mounted("blocks")
    let f = try m.file("big")
    let block: Int64 = 16 << 20
    // Each write crosses the boundary of two 16 MiB blocks, the last one ends a block exactly.
    let writes: [(Int64, Int)] = [(block - 4096, 8192), (2 * block - 1, 2), (3 * block - 100, 100)]
    for (i, (off, n)) in writes.enumerated() {
      #expect(try m.h.write(f, at: off, pattern(n, seed: i)) == n)
    }
    for (i, (off, n)) in writes.enumerated() {
      #expect(try m.h.read(f, at: off, length: n) == pattern(n, seed: i))
    }
    #expect(try m.h.getattr(f).size == UInt64(3 * block))
    #expect(try m.h.read(f, at: 3 * block, length: 10).isEmpty)
    // What the volume wrote reaches another mount of the drive once it is synchronised.
    try m.h.synchronize()
    let other = try SecondMount()
    let a = try #require(other.lookup([m.id, "big"]))
    for (i, (off, n)) in writes.enumerated() {
      var buf = [UInt8](repeating: 0, count: n)
      var got = 0
      #expect(dc_read(other.handle, a.ino, UInt64(off), &buf, n, &got) == 0)
      #expect(got == n && buf == pattern(n, seed: i))
    }
    try m.finish()
  }

  @Test func readsAskForNoMoreThanTheBuffer() throws {
    let m = try Mounted("buffer")
    let f = try m.file("f", pattern(20, seed: 3))
    #expect(try m.h.read(f, at: 0, length: 10, capacity: 4) == Array(pattern(20, seed: 3)[0..<4]))
    #expect(try m.h.write(f, at: 20, [1, 2, 3, 4, 5]) == 5)
    #expect(status { _ = try m.h.read(f, at: -1, length: 1) } == EINVAL)
    #expect(status { _ = try m.h.write(f, at: -1, [1]) } == EINVAL)
    #expect(status { _ = try m.h.read(m.root, at: 0, length: 1) } == EINVAL)
    try m.finish()
  }

  @Test(arguments: [FSVolume.DataCacheMode.none, .readWithCache, .readWriteWithCache])
  func openTwiceCloseOnce(mode: FSVolume.DataCacheMode) throws {
    let m = try Mounted("open")
    let f = try m.file("f", [1])
    let it = f as! Item
    let want: FSVolume.KernelCacheCoherencyType = mode == .none ? .noCache : .readCache
    #expect(try m.h.open(f, cacheMode: mode) == want)
    #expect(try m.h.open(f, cacheMode: mode) == want)
    #expect(m.volume.locked { it.opened && it.cacheMode == mode })
    #expect(try m.h.upgrade(f, cacheMode: .readWriteWithCache) == .readCache)
    try m.h.close(f)
    #expect(m.volume.locked { !it.opened && it.cacheMode == .none && it.coherency == .noCache })
    // Folders and the root are never opened in the core.
    #expect(try m.h.open(m.folder, cacheMode: mode) == want)
    #expect(m.volume.locked { !(m.folder as! Item).opened })
    try m.finish()
  }

  @Test func statisticsAndCapabilities() throws {
    let m = try Mounted("statfs")
    let s = m.volume.volumeStatistics
    var bsize: UInt64 = 0
    var blocks: UInt64 = 0
    var bfree: UInt64 = 0
    var files: UInt64 = 0
    var ffree: UInt64 = 0
    #expect(dc_statfs(m.volume.mountHandle, &bsize, &blocks, &bfree, &files, &ffree) == 0)
    #expect(s.fileSystemTypeName == "corvanedrive" && s.blockSize == 4096 && s.ioSize == 1 << 20)
    #expect(s.totalBlocks == blocks && s.usedBlocks == blocks - s.freeBlocks && s.availableBlocks == s.freeBlocks)
    #expect(s.totalFiles == files)
    let c = m.volume.supportedVolumeCapabilities
    #expect(c.supportsPersistentObjectIDs && c.supportsSymbolicLinks && c.supports64BitObjectIDs)
    #expect(c.supports2TBFiles && c.supportsFastStatFS && !c.supportsHardLinks && c.caseFormat == .sensitive)
    #expect(m.volume.maximumLinkCount == 1 && m.volume.maximumNameLength == 255)
    #expect(!m.volume.restrictsOwnershipChanges && !m.volume.truncatesLongNames)
    #expect(m.volume.maximumFileSize == 1 << 56 && m.volume.maximumFileSize != defaultMaximumFileSize)
    #expect(status { _ = try m.h.createLinkTo(m.folder, in: m.drive) } == 45)
    try m.finish()
    // Without a drive: the fixed figures and nothing counted.
    let idle = DriveVolume().volumeStatistics
    #expect(idle.blockSize == 4096 && idle.ioSize == 1 << 20 && idle.totalBlocks == 0 && idle.totalFiles == 0)
  }
}

extension Harness {
  func createLinkTo(_ item: FSItem, in dir: FSItem) throws {
    let _: FSCreateLinkResult = try call("link") {
      volume!.createLink(to: item, named: FSFileName(string: "l"), in: dir, context: context, replyHandler: $0)
    }
  }
}

@Suite struct Notifications {
  @Test func aRemoteChangeInvalidatesTheFolder() throws {
    let m = try Mounted("notify")
    _ = try m.h.list(m.folder)
    try m.h.synchronize()
    let other = try SecondMount()
    let dir = try #require(other.lookup([m.id]))
    var a = dc_attr()
    #expect(dc_create(other.handle, dir.ino, "remote", 0, 0o644, "", &a) == 0)
    #expect(dc_fsync(other.handle, 0) == 0)
    #expect(eventually { m.h.cacheStateCalls.contains { $0.item === m.folder && $0.action == .invalidate } })
    #expect(eventually { (try? m.h.list(m.folder).map { $0.name.string }) == [".", "..", "remote"] })
    try m.finish()
  }

  @Test func onlyHeldItemsAndAFailedCallIsLogged() throws {
    let m = try Mounted("held")
    let f = try m.file("f") as! Item
    m.h.cacheStateAnswer = fs_errorForPOSIXError(EIO)
    m.volume.notified(parent: 0, ino: 999_999)
    m.volume.notified(parent: 0, ino: f.ino)
    #expect(eventually { m.h.cacheStateCalls.contains { $0.item === f && $0.action == .invalidate } })
    #expect(eventually { logLines(level: .debug).contains { $0.hasPrefix("invalidate \(f.ino): ") } })
    m.h.cacheStateAnswer = nil
    try m.finish()
  }
}

// Many tasks change one folder through the volume while another mount changes it too, and files
// that are settled are reclaimed while a lookup of the same name races the reclaim; afterwards
// the folder reads the same through the volume and through a fresh mount.
@Suite struct ManyTasks {
  @Test func theTreeAgreesAfterwards() throws {
    let m = try Mounted("many")
    try m.h.synchronize()
    let other = try SecondMount()
    let dir = try #require(other.lookup([m.id]))
    let tasks = 12
    let survivors = Mutex<Set<String>>([])
    let settled = Mutex<[(String, Handed<FSItem>)]>([])
    let writersDone = Atomic<Int>(0)
    DispatchQueue.concurrentPerform(iterations: tasks + 2) { t in
      if t == tasks {
        // Another machine adds files of its own.
        for i in 0..<6 {
          var a = dc_attr()
          if dc_create(other.handle, dir.ino, "remote-\(i)", 0, 0o644, "", &a) == 0 {
            survivors.withLock { _ = $0.insert("remote-\(i)") }
          }
        }
        _ = dc_fsync(other.handle, 0)
        return
      }
      if t == tasks + 1 {
        // The system lets settled files go while a lookup of the same name races it, then looks
        // the name up again: one object per file id must hold throughout.
        while true {
          let next = settled.withLock { $0.isEmpty ? nil : $0.removeFirst() }
          guard let (name, item) = next else {
            if writersDone.load(ordering: .acquiring) == tasks { break }
            usleep(1000)
            continue
          }
          var held = item
          for _ in 0..<3 {
            let now = held
            DispatchQueue.concurrentPerform(iterations: 2) { k in
              if k == 0 { try? m.h.reclaim(now.value) } else { _ = try? m.h.lookup(name, in: m.folder) }
            }
            guard let again = try? m.h.lookup(name, in: m.folder).foundItem else { break }
            held = Handed(again)
          }
          _ = try? m.h.list(m.folder)
        }
        return
      }
      defer { writersDone.add(1, ordering: .releasing) }
      for i in 0..<4 {
        var name = "f-\(t)-\(i)"
        guard let f = try? m.file(name, pattern(100 + i, seed: t)) else { continue }
        _ = try? m.h.read(f, at: 0, length: 100 + i)
        if i == 1, (try? m.h.rename(f, from: m.folder, name, to: m.folder, name + "-moved")) != nil {
          name += "-moved"
        } else if i == 2, (try? m.h.remove(f, name, from: m.folder)) != nil {
          continue
        }
        survivors.withLock { _ = $0.insert(name) }
        settled.withLock { $0.append((name, Handed(f))) }
      }
    }
    try m.h.synchronize()
    let want = survivors.withLock { $0.sorted() }
    #expect(want.count == tasks * 3 + 6)
    #expect(eventually { (try? m.h.list(m.folder, wanted: true).compactMap { $0.name.string }.sorted()) == want })
    let fresh = try SecondMount()
    let freshDir = try #require(fresh.lookup([m.id]))
    #expect(eventually { fresh.names(freshDir.ino) == want })
    try m.finish()
  }
}

@Suite struct ReclaimRace {
  // A lookup that found the item is held at its reply while the system reclaims that item: the
  // module must not let it go, or the lookup hands out an item the system has dropped and the
  // next lookup makes a second object for the file.
  @Test func aReclaimDuringALookupOfTheSameName() throws {
    let m = try Mounted("race")
    let f = try m.file("f")
    let arrived = DispatchSemaphore(value: 0)
    let release = DispatchSemaphore(value: 0)
    m.h.replyGate = { what in
      if what == "lookup" {
        arrived.signal()
        release.wait()
      }
    }
    let looked = DispatchSemaphore(value: 0)
    let found = Mutex<Handed<FSItem>?>(nil)
    DispatchQueue.global().async {
      let r = try? m.h.lookup("f", in: m.folder)
      found.withLock { $0 = r.map { Handed($0.foundItem) } }
      looked.signal()
    }
    #expect(arrived.wait(timeout: .now() + 20) == .success)
    m.h.replyGate = nil
    try m.h.reclaim(f)
    release.signal()
    #expect(looked.wait(timeout: .now() + 20) == .success)
    #expect(found.withLock { $0?.value } === f)
    #expect(try m.h.lookup("f", in: m.folder).foundItem === f)
    // Once nothing hands it out, the reclaim lets it go and a lookup makes a new object.
    try m.h.reclaim(f)
    #expect(try m.h.lookup("f", in: m.folder).foundItem !== f)
    try m.finish()
  }
}

// An item handed from one task of a test to another.
struct Handed<T>: @unchecked Sendable {
  let value: T
  init(_ value: T) { self.value = value }
}
