// Items and namespace operations under the volume's synthetic root, a read-only directory whose
// one entry "drive" is the drive's root (inode 1 of the core). Queued operations check their
// arguments on FSKit's thread and do the rest on `work`.
import CDriveCore
import FSKit
import Foundation

extension DriveVolume {
  var rootAttributes: FSItem.Attributes {
    let r = FSItem.Attributes()
    r.type = .directory
    r.mode = 0o555
    r.uid = getuid()
    r.gid = getgid()
    r.linkCount = 3
    r.flags = 0
    r.size = 0
    r.allocSize = 0
    r.fileID = .rootDirectory
    r.parentID = .parentOfRoot
    let t = timespecOf(started)
    r.modifyTime = t
    r.changeTime = t
    r.accessTime = t
    r.birthTime = t
    return r
  }

  // dc_getattr of an item's inode, as FSKit attributes with the item's current parent.
  func fetch(_ it: Item) -> (Int32, FSItem.Attributes?) {
    if it === root { return (0, rootAttributes) }
    var a = dc_attr()
    let st = dc_getattr(mountHandle, it.ino, &a)
    return st == 0 ? (0, attributes(a, parent: locked { it.parent })) : (st, nil)
  }

  // The directory's entries, read afresh from the core.
  func readListing(_ dir: Item) -> (Int32, [(name: String, attr: dc_attr)]) {
    let h = mountHandle
    if dir === root {
      var a = dc_attr()
      let st = dc_getattr(h, 1, &a)
      return st == 0 ? (0, [("drive", a)]) : (st, [])
    }
    var buf: UnsafeMutableRawPointer?
    var len = 0
    let st = dc_readdir(h, dir.ino, &buf, &len)
    guard st == 0, let buf else { return (st, []) }
    defer { free(buf) }
    var out: [(name: String, attr: dc_attr)] = []
    var off = 0
    while len - off >= 58 {
      let a = buf.loadUnaligned(fromByteOffset: off, as: dc_attr.self)
      let n = Int(buf.loadUnaligned(fromByteOffset: off + 56, as: UInt16.self))
      guard off + 58 + n <= len else { break }
      let name = String(decoding: UnsafeRawBufferPointer(start: buf + off + 58, count: n), as: UTF8.self)
      out.append((name, a))
      off += (n + 65) & ~7
    }
    return (0, out)
  }

  func verifier(_ dir: Item) -> UInt64 {
    if dir === root { return 1 }
    var a = dc_attr()
    return dc_getattr(mountHandle, dir.ino, &a) == 0 ? UInt64(bitPattern: a.mtime) : 1
  }

  // Create, make a directory or a symbolic link (kind 0, 1, 2), once the arguments are checked.
  func make(
    _ dir: Item, _ name: String, kind: Int32, mode: UInt32, target: String,
    _ done: @escaping @Sendable (Item, FSItem.Attributes, FSItem.Attributes) -> Void,
    fail: @escaping @Sendable (Int32) -> Void
  ) {
    work.async { [self] in
      var a = dc_attr()
      let st = dc_create(mountHandle, dir.ino, name, kind, mode, target, &a)
      if st != 0 { return fail(st) }
      let it = item(a, parent: dir.ino)
      let attrs = attributes(a, parent: dir.ino)
      guard let dirAttrs = fetch(dir).1 else { return fail(EIO_) }
      done(it, attrs, dirAttrs)
    }
  }
}

extension DriveVolume {
  public func lookupItem(
    named name: FSFileName, in directory: FSItem, context: FSContext,
    replyHandler reply: @escaping @Sendable (FSLookupItemResult?, (any Error)?) -> Void
  ) {
    guard let dir = own(directory), let n = name.string else { return reply(nil, posix(EINVAL_)) }
    let passed = Handed(name)
    work.async { [self] in
      var a = dc_attr()
      let st: Int32
      if dir === root {
        st = n == "drive" ? dc_getattr(mountHandle, 1, &a) : ENOENT_
      } else {
        st = dc_lookup(mountHandle, dir.ino, n, &a)
      }
      if st != 0 { return reply(nil, posix(st)) }
      let it = item(a, parent: dir.ino)
      answer(
        FSLookupItemResult(foundItem: it, itemName: passed.value, itemAttributes: attributes(a, parent: dir.ino)),
        reply)
    }
  }

  public func createItem(
    named name: FSFileName, type: FSItem.ItemType, in directory: FSItem,
    attributes newAttributes: FSItem.SetAttributesRequest, context: FSContext,
    replyHandler reply: @escaping @Sendable (FSCreateItemResult?, (any Error)?) -> Void
  ) {
    guard type == .file || type == .directory else { return reply(nil, posix(ENOTSUP_)) }
    guard let dir = own(directory), let n = name.string else { return reply(nil, posix(EINVAL_)) }
    if dir === root { return reply(nil, posix(EROFS_)) }
    let isDir = type == .directory
    let mode = newAttributes.isValid(.mode) ? newAttributes.mode & 0o7777 : (isDir ? 0o755 : 0o644)
    newAttributes.consumedAttributes.formUnion([.mode, .uid, .gid])
    let passed = Handed(name)
    make(dir, n, kind: isDir ? 1 : 0, mode: mode, target: "") { it, attrs, dirAttrs in
      answer(
        FSCreateItemResult(
          newItem: it, newItemName: passed.value, newItemAttributes: attrs, directoryAttributes: dirAttrs,
          freeSpace: nil), reply)
    } fail: {
      reply(nil, posix($0))
    }
  }

  public func createSymbolicLink(
    named name: FSFileName, in directory: FSItem, attributes newAttributes: FSItem.SetAttributesRequest,
    linkContents contents: FSFileName, context: FSContext,
    replyHandler reply: @escaping @Sendable (FSCreateSymlinkResult?, (any Error)?) -> Void
  ) {
    guard let target = contents.string, let dir = own(directory), let n = name.string else {
      return reply(nil, posix(EINVAL_))
    }
    if dir === root { return reply(nil, posix(EROFS_)) }
    let mode = newAttributes.isValid(.mode) ? newAttributes.mode & 0o7777 : 0o644
    newAttributes.consumedAttributes.formUnion([.mode, .uid, .gid])
    let passed = Handed(name)
    make(dir, n, kind: 2, mode: mode, target: target) { it, attrs, dirAttrs in
      answer(
        FSCreateSymlinkResult(
          newItem: it, newItemName: passed.value, newItemAttributes: attrs, directoryAttributes: dirAttrs,
          freeSpace: nil), reply)
    } fail: {
      reply(nil, posix($0))
    }
  }

  public func createLink(
    to item: FSItem, named name: FSFileName, in directory: FSItem, context: FSContext,
    replyHandler reply: @escaping @Sendable (FSCreateLinkResult?, (any Error)?) -> Void
  ) {
    reply(nil, posix(ENOTSUP_))
  }

  public func removeItem(
    _ item: FSItem, named name: FSFileName, from directory: FSItem, context: FSContext,
    replyHandler reply: @escaping @Sendable (FSRemoveItemResult?, (any Error)?) -> Void
  ) {
    guard let it = own(item), let dir = own(directory), let n = name.string else {
      return reply(nil, posix(EINVAL_))
    }
    if dir === root { return reply(nil, posix(EROFS_)) }
    work.async { [self] in
      guard let attrs = fetch(it).1 else { return reply(nil, posix(ENOENT_)) }
      let st = dc_remove(mountHandle, dir.ino, n, locked { it.isDir } ? 1 : 0)
      if st != 0 { return reply(nil, posix(st)) }
      guard let dirAttrs = fetch(dir).1 else { return reply(nil, posix(EIO_)) }
      attrs.linkCount = 0
      answer(FSRemoveItemResult(itemAttributes: attrs, directoryAttributes: dirAttrs, freeSpace: nil), reply)
    }
  }

  public func renameItem(
    _ item: FSItem, inDirectory sourceDirectory: FSItem, named sourceName: FSFileName,
    to destinationName: FSFileName, inDirectory destinationDirectory: FSItem, overItem: FSItem?,
    context: FSContext, replyHandler reply: @escaping @Sendable (FSRenameItemResult?, (any Error)?) -> Void
  ) {
    guard let it = own(item), let src = own(sourceDirectory), let dst = own(destinationDirectory),
      let sn = sourceName.string, let dn = destinationName.string
    else { return reply(nil, posix(EINVAL_)) }
    if src === root || dst === root { return reply(nil, posix(EROFS_)) }
    let over = overItem.flatMap(own)
    let passed = Handed(destinationName)
    work.async { [self] in
      // The replaced item's attributes are read before it disappears.
      let overAttrs = over.flatMap { fetch($0).1 }
      overAttrs?.linkCount = 0
      let st = dc_rename(mountHandle, src.ino, sn, dst.ino, dn, 0)
      if st != 0 { return reply(nil, posix(st)) }
      locked { it.parent = dst.ino }
      guard let attrs = fetch(it).1, let srcAttrs = fetch(src).1, let dstAttrs = fetch(dst).1 else {
        return reply(nil, posix(EIO_))
      }
      answer(
        FSRenameItemResult(
          newName: passed.value, renamedItemAttributes: attrs, sourceDirectoryAttributes: srcAttrs,
          destinationDirectoryAttributes: dstAttrs, overItemAttributes: overAttrs, freeSpace: nil), reply)
    }
  }

  public func getAttributes(
    _ desiredAttributes: FSItem.GetAttributesRequest, of item: FSItem, context: FSContext,
    replyHandler reply: @escaping @Sendable (FSGetAttributesResult?, (any Error)?) -> Void
  ) {
    guard let it = own(item) else { return reply(nil, posix(EINVAL_)) }
    work.async { [self] in
      let (st, attrs) = fetch(it)
      guard let attrs else { return reply(nil, posix(st)) }
      answer(FSGetAttributesResult(attributes: attrs), reply)
    }
  }

  public func setAttributes(
    _ newAttributes: FSItem.SetAttributesRequest, on item: FSItem, context: FSContext,
    replyHandler reply: @escaping @Sendable (FSSetAttributesResult?, (any Error)?) -> Void
  ) {
    guard let it = own(item) else { return reply(nil, posix(EINVAL_)) }
    if it === root { return answer(FSSetAttributesResult(attributes: rootAttributes, freeSpace: nil), reply) }
    let r = newAttributes
    var which: UInt32 = 0
    var consumed: FSItem.Attribute = []
    // Marks a valid attribute of the request as consumed and its bit as set.
    func take(_ a: FSItem.Attribute, _ bit: Int32) -> Bool {
      guard r.isValid(a) else { return false }
      which |= UInt32(bit)
      consumed.insert(a)
      return true
    }
    // A time whose nanoseconds do not fit in 64 bits has no meaning for the core.
    func nanos(_ t: timespec) -> Int64? {
      let (s, o1) = Int64(t.tv_sec).multipliedReportingOverflow(by: 1_000_000_000)
      let (n, o2) = s.addingReportingOverflow(Int64(t.tv_nsec))
      return o1 || o2 ? nil : n
    }
    let mode = take(.mode, DC_SET_MODE) ? r.mode & 0o7777 : 0
    let uid = take(.uid, DC_SET_UID) ? r.uid : 0
    let gid = take(.gid, DC_SET_GID) ? r.gid : 0
    let size = take(.size, DC_SET_SIZE) ? r.size : 0
    let atime = take(.accessTime, DC_SET_ATIME) ? nanos(r.accessTime) : 0
    let mtime = take(.modifyTime, DC_SET_MTIME) ? nanos(r.modifyTime) : 0
    guard let atime, let mtime else { return reply(nil, posix(EINVAL_)) }
    r.consumedAttributes = consumed
    let w = which
    work.async { [self] in
      var a = dc_attr()
      let h = mountHandle
      let st = w == 0 ? dc_getattr(h, it.ino, &a) : dc_setattr(h, it.ino, w, mode, uid, gid, size, atime, mtime, &a)
      if st != 0 { return reply(nil, posix(st)) }
      answer(FSSetAttributesResult(attributes: attributes(a, parent: locked { it.parent }), freeSpace: nil), reply)
    }
  }

  public func enumerateDirectory(
    _ directory: FSItem, startingAt cookie: FSDirectoryCookie, verifier passedVerifier: FSDirectoryVerifier,
    attributes wanted: FSItem.GetAttributesRequest?, packer: FSDirectoryEntryPacker, context: FSContext,
    replyHandler reply: @escaping @Sendable (FSEnumerateDirectoryResult?, (any Error)?) -> Void
  ) {
    guard let dir = own(directory), locked({ dir.isDir }) else { return reply(nil, posix(ENOTDIR_)) }
    let withAttrs = wanted != nil
    let packer = Handed(packer)
    work.async { [self] in
      let start = Int(clamping: cookie.rawValue)
      // A continuation of a listing that has changed since it began would skip or repeat names.
      // The verifier is taken before the listing is read, so a change in between makes the next
      // continuation refused rather than served from a listing older than its verifier.
      let current = verifier(dir)
      if start != 0 && passedVerifier.rawValue != current {
        locked { dir.listing = [] }
        return reply(nil, FSError(.invalidDirectoryCookie))
      }
      var (listing, listed) = locked { (dir.listing, dir.listingVerifier) }
      if start == 0 || listing.isEmpty || listed != current {
        let (st, fresh) = readListing(dir)
        if st != 0 { return reply(nil, posix(st)) }
        listing = fresh
        locked {
          dir.listing = fresh
          dir.listingVerifier = current
        }
      }
      var rows: [(name: String, id: FSItem.Identifier, type: FSItem.ItemType, attrs: FSItem.Attributes?)] = []
      if !withAttrs {
        rows.append((".", itemID(dir.ino), .directory, nil))
        rows.append(("..", dir === root ? .parentOfRoot : parentID(locked { dir.parent }), .directory, nil))
      }
      for e in listing {
        let a = attributes(e.attr, parent: dir.ino)
        rows.append((e.name, a.fileID, a.type, withAttrs ? a : nil))
      }
      var reachedEnd = true
      for i in start..<max(start, rows.count) {
        let r = rows[i]
        if !packer.value.packEntry(
          name: FSFileName(string: r.name), itemType: r.type, itemID: r.id,
          nextCookie: FSDirectoryCookie(UInt64(i + 1)), attributes: r.attrs)
        {
          reachedEnd = false
          break
        }
      }
      if reachedEnd { locked { dir.listing = [] } }
      answer(FSEnumerateDirectoryResult(verifier: current), reply)
    }
  }

  public func readSymbolicLink(
    _ item: FSItem, context: FSContext,
    replyHandler reply: @escaping @Sendable (FSReadSymlinkResult?, (any Error)?) -> Void
  ) {
    guard let it = own(item), it !== root else { return reply(nil, posix(EINVAL_)) }
    work.async { [self] in
      var out: UnsafeMutablePointer<CChar>?
      let st = dc_readlink(mountHandle, it.ino, &out)
      defer { free(out) }
      if st != 0 { return reply(nil, posix(st)) }
      guard let out else { return reply(nil, posix(EIO_)) }
      guard let attrs = fetch(it).1 else { return reply(nil, posix(EIO_)) }
      let target = FSFileName(data: Data(bytes: out, count: strlen(out)))
      answer(FSReadSymlinkResult(contents: target, symlinkAttributes: attrs), reply)
    }
  }

  public func reclaimItem(_ item: FSItem, replyHandler reply: @escaping @Sendable ((any Error)?) -> Void) {
    if let it = item as? Item, it !== root {
      // Through tryReclaim, so that a lookup handing the same item out again meanwhile keeps it:
      // dropping it then would give FSKit a second object for the inode at the next lookup.
      _ = it.tryReclaim { [self] in
        let wasOpen = locked {
          if items[it.ino] === it { items[it.ino] = nil }
          let o = it.opened
          it.opened = false
          return o
        }
        let h = mountHandle
        if wasOpen && h != 0 { work.async { _ = dc_close(h, it.ino) } }
      }
    }
    reply(nil)
  }
}
