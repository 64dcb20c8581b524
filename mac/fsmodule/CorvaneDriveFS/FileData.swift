// File data through the read/write handler, opening and closing with the data-cache handshake,
// synchronising the volume, its statistics, capabilities and limits.
import CDriveCore
import FSKit
import Foundation

// The coherency granted for a data-cache mode: the kernel may cache reads whenever the opener
// asks for any caching, and nothing otherwise.
func granted(_ mode: FSVolume.DataCacheMode) -> FSVolume.KernelCacheCoherencyType {
  mode == .none ? .noCache : .readCache
}

extension DriveVolume: FSVolume.DataCacheHandler {
  public func open(
    _ item: FSItem, modes: FSVolume.OpenModes, cacheMode: FSVolume.DataCacheMode, context: FSContext,
    replyHandler reply: @escaping @Sendable (FSOpenItemResult?, (any Error)?) -> Void
  ) {
    guard let it = own(item) else { return reply(nil, posix(EINVAL_)) }
    work.async { [self] in
      // The core is opened once per item, however many openers FSKit has.
      let openCore = locked {
        if it.opened || it === root || it.isDir { return false }
        it.opened = true
        return true
      }
      if openCore {
        let st = dc_open(mountHandle, it.ino)
        if st != 0 {
          locked { it.opened = false }
          return reply(nil, posix(st))
        }
      }
      let g = granted(cacheMode)
      locked {
        it.cacheMode = cacheMode
        it.coherency = g
      }
      reply(FSOpenItemResult(grantedCoherency: g), nil)
    }
  }

  public func close(_ item: FSItem, context: FSContext, replyHandler reply: @escaping @Sendable () -> Void) {
    guard let it = own(item) else { return reply() }
    work.async { [self] in
      let wasOpen = locked {
        let o = it.opened
        it.opened = false
        it.cacheMode = .none
        it.coherency = .noCache
        return o
      }
      let h = mountHandle
      if wasOpen && h != 0 { _ = dc_close(h, it.ino) }
      reply()
    }
  }

  public func upgrade(
    _ item: FSItem, cacheMode: FSVolume.DataCacheMode, context: FSContext,
    replyHandler reply: @escaping @Sendable (FSUpgradeItemResult?, (any Error)?) -> Void
  ) {
    guard let it = own(item) else { return reply(nil, posix(EINVAL_)) }
    let g = granted(cacheMode)
    locked {
      it.cacheMode = cacheMode
      it.coherency = g
    }
    reply(FSUpgradeItemResult(grantedCoherency: g), nil)
  }
}

extension DriveVolume: FSVolume.ReadWriteHandler {
  public func read(
    from item: FSItem, at offset: off_t, length: Int, into buffer: FSMutableFileDataBuffer,
    replyHandler reply: @escaping @Sendable (FSReadFileResult?, (any Error)?) -> Void
  ) {
    guard let it = own(item), it !== root, offset >= 0, length >= 0 else { return reply(nil, posix(EINVAL_)) }
    let buffer = Handed(buffer)
    work.async { [self] in
      var n = 0
      let st = buffer.value.withUnsafeMutableBytes { p in
        dc_read(mountHandle, it.ino, UInt64(offset), p.baseAddress, min(length, p.count), &n)
      }
      if st != 0 { return reply(nil, posix(st)) }
      guard let attrs = fetch(it).1 else { return reply(nil, posix(EIO_)) }
      answer(FSReadFileResult(bytesRead: n, itemAttributes: attrs), reply)
    }
  }

  public func write(
    contents: Data, to item: FSItem, at offset: off_t,
    replyHandler reply: @escaping @Sendable (FSWriteFileResult?, (any Error)?) -> Void
  ) {
    guard let it = own(item), it !== root, offset >= 0 else { return reply(nil, posix(EINVAL_)) }
    work.async { [self] in
      let st = contents.withUnsafeBytes { p in
        dc_write(mountHandle, it.ino, UInt64(offset), p.baseAddress, p.count)
      }
      if st != 0 { return reply(nil, posix(st)) }
      guard let attrs = fetch(it).1 else { return reply(nil, posix(EIO_)) }
      answer(FSWriteFileResult(bytesWritten: contents.count, itemAttributes: attrs, freeSpace: nil), reply)
    }
  }
}

extension DriveVolume {
  public func synchronize(flags: FSSyncFlags, replyHandler reply: @escaping @Sendable ((any Error)?) -> Void) {
    work.async { [self] in
      let h = mountHandle
      let st = h == 0 ? 0 : dc_fsync(h, 0)
      reply(st == 0 ? nil : posix(st))
    }
  }

  public var volumeStatistics: FSStatFSResult {
    let r = FSStatFSResult(fileSystemTypeName: "corvanedrive")
    var bsize: UInt64 = 4096
    var blocks: UInt64 = 0
    var bfree: UInt64 = 0
    var files: UInt64 = 0
    var ffree: UInt64 = 0
    let h = mountHandle
    if h != 0 { _ = dc_statfs(h, &bsize, &blocks, &bfree, &files, &ffree) }
    r.blockSize = Int(bsize)
    r.ioSize = 1_048_576
    r.totalBlocks = blocks
    r.freeBlocks = bfree
    r.availableBlocks = bfree
    r.usedBlocks = blocks - min(bfree, blocks)
    r.totalFiles = files
    r.freeFiles = ffree
    return r
  }

  public var supportedVolumeCapabilities: FSVolume.SupportedCapabilities {
    let c = FSVolume.SupportedCapabilities()
    c.supportsPersistentObjectIDs = true
    c.supportsSymbolicLinks = true
    c.supports64BitObjectIDs = true
    c.supports2TBFiles = true
    c.supportsFastStatFS = true
    c.caseFormat = .sensitive
    return c
  }

  public var maximumLinkCount: Int { 1 }
  public var maximumNameLength: Int { 255 }
  public var restrictsOwnershipChanges: Bool { false }
  public var truncatesLongNames: Bool { false }
  // What the block map addresses: 2^32 blocks of 16 MiB. FSKit is reported to need a declared
  // maximum at run time.
  public var maximumFileSize: UInt64 { 1 << 56 }
}
