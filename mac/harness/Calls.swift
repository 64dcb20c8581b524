// The calls of the system, one function each, with the checks the system makes on them.
@_spi(Harness) import FSKit
import Foundation

extension Harness {
  public func probe(_ r: FSResource) throws -> FSProbeResult {
    try call("probe") { fileSystem.probeResource(resource: r, replyHandler: $0) }
  }

  // Loads the resource; a loaded file system must be ready.
  public func load(_ r: FSResource) throws -> any FullVolume {
    let v: FSVolume = try call("load") {
      fileSystem.loadResource(resource: r, options: FSTaskOptions(taskOptions: []), replyHandler: $0)
    }
    guard let full = v as? any FullVolume else { throw HarnessError("the volume lacks a handler protocol") }
    if fileSystem.containerStatus.state != .ready { violation("load: the container is not ready") }
    full.cacheStateObserver = { [weak self] c in
      guard let self else { return nil }
      return locked {
        cacheCalls.append(c)
        return cacheStateAnswer
      }
    }
    volume = full
    return full
  }

  public func unload(_ r: FSResource) throws {
    try callVoid("unload") {
      fileSystem.unloadResource(resource: r, options: FSTaskOptions(taskOptions: []), replyHandler: $0)
    }
  }

  var v: any FullVolume {
    get throws {
      guard let volume else { throw HarnessError("nothing loaded") }
      return volume
    }
  }

  public func activate(_ options: [String]) throws -> FSItem {
    let r: FSActivateResult = try call("activate") {
      try! v.activateVolume(options: FSTaskOptions(taskOptions: options), replyHandler: $0)
    }
    locked { root = r.rootItem }
    return r.rootItem
  }

  public func deactivate() throws {
    try callVoid("deactivate") { try! v.deactivateVolume(options: [], replyHandler: $0) }
  }

  public func lookup(_ name: String, in dir: FSItem) throws -> FSLookupItemResult {
    try lookup(FSFileName(string: name), in: dir)
  }

  public func lookup(_ name: FSFileName, in dir: FSItem) throws -> FSLookupItemResult {
    checkHeld([dir], "lookup")
    let r: FSLookupItemResult = try handout("lookup", item: { ($0.foundItem, $0.itemAttributes) }) {
      try! v.lookupItem(named: name, in: dir, context: context, replyHandler: $0)
    }
    if r.itemName.data != name.data { violation("lookup: the reply names another name") }
    return r
  }

  public func create(
    _ name: String, _ type: FSItem.ItemType, in dir: FSItem, request: FSItem.SetAttributesRequest = .init()
  ) throws -> FSCreateItemResult {
    checkHeld([dir], "create")
    let r: FSCreateItemResult = try handout("create", item: { ($0.newItem, $0.newItemAttributes) }) {
      try! v.createItem(
        named: FSFileName(string: name), type: type, in: dir, attributes: request, context: context, replyHandler: $0)
    }
    checkAttributes(r.directoryAttributes, "create")
    return r
  }

  public func symlink(_ name: String, in dir: FSItem, target: FSFileName) throws -> FSCreateSymlinkResult {
    checkHeld([dir], "symlink")
    let r: FSCreateSymlinkResult = try handout("symlink", item: { ($0.newItem, $0.newItemAttributes) }) {
      try! v.createSymbolicLink(
        named: FSFileName(string: name), in: dir, attributes: .init(), linkContents: target, context: context,
        replyHandler: $0)
    }
    return r
  }

  public func remove(_ item: FSItem, _ name: String, from dir: FSItem) throws -> FSRemoveItemResult {
    checkHeld([item, dir], "remove")
    return try call("remove") {
      try! v.removeItem(item, named: FSFileName(string: name), from: dir, context: context, replyHandler: $0)
    }
  }

  public func rename(
    _ item: FSItem, from src: FSItem, _ name: String, to dst: FSItem, _ newName: String, over: FSItem? = nil
  ) throws -> FSRenameItemResult {
    checkHeld([item, src, dst, over], "rename")
    return try call("rename") {
      try! v.renameItem(
        item, inDirectory: src, named: FSFileName(string: name), to: FSFileName(string: newName), inDirectory: dst,
        overItem: over, context: context, replyHandler: $0)
    }
  }

  public func getattr(_ item: FSItem) throws -> FSItem.Attributes {
    checkHeld([item], "getattr")
    let r: FSGetAttributesResult = try call("getattr") {
      try! v.getAttributes(.init(wanted: completeAttributes), of: item, context: context, replyHandler: $0)
    }
    checkAttributes(r.attributes, "getattr")
    return r.attributes
  }

  public func setattr(_ item: FSItem, _ request: FSItem.SetAttributesRequest) throws -> FSItem.Attributes {
    checkHeld([item], "setattr")
    let r: FSSetAttributesResult = try call("setattr") {
      try! v.setAttributes(request, on: item, context: context, replyHandler: $0)
    }
    checkAttributes(r.attributes, "setattr")
    return r.attributes
  }

  public func readlink(_ item: FSItem) throws -> FSReadSymlinkResult {
    checkHeld([item], "readlink")
    return try call("readlink") { try! v.readSymbolicLink(item, context: context, replyHandler: $0) }
  }

  // One enumeration call: the entries packed (at most `capacity`) and the reply's verifier.
  @_spi(Harness) public func enumerate(
    _ dir: FSItem, cookie: UInt64, verifier: UInt64, wanted: Bool, capacity: Int
  ) throws -> ([PackedEntry], UInt64) {
    checkHeld([dir], "enumerate")
    let packer = Handed(FSDirectoryEntryPacker(capacity: capacity))
    let r: FSEnumerateDirectoryResult = try call("enumerate") {
      try! v.enumerateDirectory(
        dir, startingAt: FSDirectoryCookie(cookie), verifier: FSDirectoryVerifier(verifier),
        attributes: wanted ? .init(wanted: completeAttributes) : nil, packer: packer.value, context: context,
        replyHandler: $0)
    }
    var last = cookie
    for e in packer.value.packed {
      if e.nextCookie.rawValue <= last { violation("enumerate: cookies do not increase") }
      last = e.nextCookie.rawValue
      if (e.attributes != nil) != wanted { violation("enumerate: attributes given when not wanted, or missing") }
      if let a = e.attributes {
        checkAttributes(a, "enumerate")
        if a.fileID != e.itemID { violation("enumerate: the file id differs from the entry's") }
        if a.type != e.itemType { violation("enumerate: the type differs from the entry's") }
      }
    }
    return (packer.value.packed, r.verifier)
  }

  // A whole listing as the system reads it: from the initial cookie, continuing from the last
  // entry's cookie with the verifier of the reply until a call packs nothing; a refused cookie
  // starts again (a few times at most).
  @_spi(Harness) public func list(_ dir: FSItem, wanted: Bool = false, capacity: Int = 64) throws -> [PackedEntry] {
    for _ in 0..<20 {
      var all: [PackedEntry] = []
      var cookie: UInt64 = 0
      var verifier: UInt64 = 0
      do {
        while true {
          let (got, ver) = try enumerate(dir, cookie: cookie, verifier: verifier, wanted: wanted, capacity: capacity)
          if got.isEmpty { break }
          all += got
          cookie = got.last!.nextCookie.rawValue
          verifier = ver
        }
      } catch let e as FSError where e.code == .invalidDirectoryCookie {
        continue
      }
      let names = all.map { $0.name.data }
      if Set(names).count != names.count { violation("enumerate: a name was listed twice") }
      return all
    }
    throw HarnessError("the listing changed at every attempt")
  }

  public func getxattr(_ name: String, of item: FSItem) throws -> Data {
    let r: FSGetXattrResult = try call("getxattr") {
      try! v.getXattr(named: FSFileName(string: name), of: item, context: context, replyHandler: $0)
    }
    return r.xattrValue
  }

  public func setxattr(_ name: String, _ value: Data?, on item: FSItem, policy: FSVolume.SetXattrPolicy) throws {
    let _: FSSetXattrResult = try call("setxattr") {
      try! v.setXattr(
        named: FSFileName(string: name), to: value, on: item, policy: policy, context: context, replyHandler: $0)
    }
  }

  public func listxattrs(_ item: FSItem) throws -> [String] {
    let r: FSListXattrsResult = try call("listxattrs") {
      try! v.listXattrs(of: item, context: context, replyHandler: $0)
    }
    return r.xattrNames.map { $0.string ?? "" }
  }

  public func open(_ item: FSItem, cacheMode: FSVolume.DataCacheMode = .readWithCache) throws
    -> FSVolume.KernelCacheCoherencyType
  {
    checkHeld([item], "open")
    let r: FSOpenItemResult = try call("open") {
      try! v.open(item, modes: [.read, .write], cacheMode: cacheMode, context: context, replyHandler: $0)
    }
    return r.grantedCoherency
  }

  public func close(_ item: FSItem) throws {
    let _: Bool = try call("close") { reply in try! v.close(item, context: context) { reply(true, nil) } }
  }

  public func upgrade(_ item: FSItem, cacheMode: FSVolume.DataCacheMode) throws -> FSVolume.KernelCacheCoherencyType {
    let r: FSUpgradeItemResult = try call("upgrade") {
      try! v.upgrade(item, cacheMode: cacheMode, context: context, replyHandler: $0)
    }
    return r.grantedCoherency
  }

  // Reads into a buffer of `capacity` bytes; the bytes the reply reports.
  public func read(_ item: FSItem, at offset: Int64, length: Int, capacity: Int? = nil) throws -> [UInt8] {
    checkHeld([item], "read")
    let buf = Handed(FSMutableFileDataBuffer(capacity: capacity ?? length))
    let r: FSReadFileResult = try call("read") {
      try! v.read(from: item, at: off_t(offset), length: length, into: buf.value, replyHandler: $0)
    }
    checkAttributes(r.itemAttributes, "read")
    guard r.bytesRead <= buf.value.length else { throw HarnessError("read reported more bytes than the buffer holds") }
    return Array(buf.value.bytes[0..<r.bytesRead])
  }

  public func write(_ item: FSItem, at offset: Int64, _ bytes: [UInt8]) throws -> Int {
    checkHeld([item], "write")
    let r: FSWriteFileResult = try call("write") {
      try! v.write(contents: Data(bytes), to: item, at: off_t(offset), replyHandler: $0)
    }
    checkAttributes(r.itemAttributes, "write")
    return r.bytesWritten
  }

  public func synchronize() throws {
    try callVoid("synchronize") { try! v.synchronize(flags: .wait, replyHandler: $0) }
  }

  // The system lets an item go. It stays held when the module's tryReclaim was refused.
  public func reclaim(_ item: FSItem) throws {
    let id = ObjectIdentifier(item)
    locked { _ = pendingReclaims.insert(id) }
    defer {
      locked {
        pendingReclaims.remove(id)
        handedAgain.remove(id)
        if refusedReclaims.remove(id) == nil {
          if let fid = live.first(where: { $0.value === item })?.key { live[fid] = nil }
          reclaimed[id] = item
        }
      }
    }
    try callVoid("reclaim") { try! v.reclaimItem(item, replyHandler: $0) }
  }

  // Every held item, as the system does before it deactivates a volume.
  public func reclaimAll() throws {
    for it in locked({ Array(live.values) }) { try reclaim(it) }
  }
}

// A value handed to a call that only that call uses.
struct Handed<T>: @unchecked Sendable {
  let value: T
  init(_ value: T) { self.value = value }
}
