// The FSKit volume of one drive: construction, the mount options, activation through dc_mount,
// the end that unmounts, the registry of active volumes by mount handle and the path by which
// the core's change notifications reach FSKit.
//
// Locks: `volumesLock` guards the registry, each volume's `lock` its item table, its handle and
// the mutable fields of its items. The two are never held together, and neither across a dc_
// call or a call into FSKit.
import CDriveCore
import FSKit
import Foundation

// The active volumes by mount handle.
let volumesLock = NSLock()
nonisolated(unsafe) var volumes: [UInt64: DriveVolume] = [:]  // guarded by volumesLock

// Given to every dc_mount; runs on the core's invalidation thread, so it only finds the volume and
// queues the work.
func notifyCallback(_ handle: UInt64, _ parent: UInt64, _ ino: UInt64) {
  volumesLock.lock()
  let v = volumes[handle]
  volumesLock.unlock()
  v?.notified(parent: parent, ino: ino)
}

public final class DriveVolume: FSVolume, @unchecked Sendable {
  let lock = NSLock()
  var items: [UInt64: Item] = [:]  // guarded by lock
  let root = Item(ino: 0, parent: 0, isDir: true)
  var handle: UInt64 = 0  // guarded by lock
  let started: Int64
  let work = DispatchQueue(label: "sh.corvane.drive.work", attributes: .concurrent)
  let notices = DispatchQueue(label: "sh.corvane.drive.notices")

  init() {
    started = Int64(Date().timeIntervalSince1970 * 1_000_000_000)
    super.init(volumeID: FSVolume.Identifier(uuid: UUID()), volumeName: FSFileName(string: "Corvane Drive"))
  }

  func locked<T>(_ body: () -> T) -> T {
    lock.lock()
    defer { lock.unlock() }
    return body()
  }

  var mountHandle: UInt64 { locked { handle } }

  // The volume's own Item for an item FSKit passes, or nil for any other object.
  func own(_ item: FSItem) -> Item? {
    guard let it = item as? Item else { return nil }
    return locked { it === root || items[it.ino] === it } ? it : nil
  }

  // The one Item of an inode, made on first sight.
  func item(_ a: dc_attr, parent: UInt64) -> Item {
    locked {
      if let it = items[a.ino] {
        it.parent = parent
        it.isDir = isDirectory(a)
        return it
      }
      let it = Item(ino: a.ino, parent: parent, isDir: isDirectory(a))
      items[a.ino] = it
      return it
    }
  }

  // Unregisters the volume and unmounts its drive; a second call does nothing.
  func end() {
    let h = locked {
      let h = handle
      handle = 0
      return h
    }
    if h == 0 { return }
    volumesLock.lock()
    volumes[h] = nil
    volumesLock.unlock()
    dc_unmount(h)
  }

  func notified(parent: UInt64, ino: UInt64) {
    notices.async { [self] in
      let key = parent != 0 ? parent : ino
      guard let (it, mode, coherency) = locked({ items[key].map { ($0, $0.cacheMode, $0.coherency) } })
      else { return }
      if let e = setCacheState(for: it, cacheMode: mode, coherencyType: coherency, action: .invalidate) {
        log.debug("invalidate \(it.ino): \(e.localizedDescription, privacy: .public)")
      }
    }
  }
}

// The mount options: "-o" strings of comma-separated key=value pairs.
func parseOptions(_ strings: [String]) -> [String: String] {
  var m: [String: String] = [:]
  for s in strings where s != "-o" {
    for piece in s.split(separator: ",") {
      let kv = piece.split(separator: "=", maxSplits: 1)
      if kv.count == 2 { m[String(kv[0])] = String(kv[1]) }
    }
  }
  return m
}

// A decimal integer with an optional sign and nothing else, within 64 bits.
func parseInt(_ s: String) -> Int64? { Int64(s, radix: 10) }

// A mount id names a folder beneath the mounts folder: never absolute, never climbing out.
func checkID(_ id: String) -> String? {
  if id.hasPrefix("/") {
    return "the mount id \"\(id)\" is absolute; it must name a folder beneath the mounts folder"
  }
  if id.split(separator: "/").contains("..") {
    return "the mount id \"\(id)\" has a \"..\" element; it must stay beneath the mounts folder"
  }
  return nil
}

extension DriveVolume: FSVolume.Handler {
  public func activateVolume(
    options: FSTaskOptions, replyHandler reply: @escaping @Sendable (FSActivateResult?, (any Error)?) -> Void
  ) {
    let o = parseOptions(options.taskOptions)
    guard let server = o["server"], let token = o["token"] else {
      log.error("activate: no server or token in the mount's options")
      return reply(nil, posix(EINVAL_))
    }
    let id = o["id"] ?? "default"
    if let bad = checkID(id) {
      log.error("activate: \(bad, privacy: .public)")
      return reply(nil, posix(EINVAL_))
    }
    work.async { [self] in
      let fm = FileManager.default
      let base = fm.urls(for: .cachesDirectory, in: .userDomainMask).first ?? fm.temporaryDirectory
      let folder = base.appendingPathComponent("mounts").appendingPathComponent(id)
      try? fm.createDirectory(at: folder, withIntermediateDirectories: true)
      let label = o["label"] ?? Host.current().localizedName ?? "mac"
      let cache = o["cache"].flatMap(parseInt) ?? 2048
      var err: UnsafeMutablePointer<CChar>?
      let h = dc_mount(server, token, label, folder.path, cache, getuid(), getgid(), notifyCallback, &err)
      if h != 0 {
        locked { handle = h }
        volumesLock.lock()
        volumes[h] = self
        volumesLock.unlock()
        log.info("activate: mounted")
        return answer(FSActivateResult(rootItem: root), reply)
      }
      let text = err.map { String(cString: $0) } ?? "unknown"
      free(err)
      log.error("activate: \(text, privacy: .public)")
      try? Data(text.utf8).write(to: folder.appendingPathComponent("mount-error"), options: .atomic)
      reply(nil, posix(text.contains("401") || text.contains("403") ? EAUTH_ : EIO_))
    }
  }

  public func deactivateVolume(
    options: FSDeactivateOptions, replyHandler reply: @escaping @Sendable ((any Error)?) -> Void
  ) {
    work.async { [self] in
      log.info("deactivate")
      end()
      reply(nil)
    }
  }

  public func mount(options: FSTaskOptions, replyHandler reply: @escaping @Sendable ((any Error)?) -> Void) {
    reply(nil)
  }

  public func unmount(replyHandler reply: @escaping @Sendable () -> Void) { reply() }
}
