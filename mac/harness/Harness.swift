// Plays FSKit against a module: calls the file system and its volume as the system would and
// enforces what the system enforces: exactly one reply per call and never an empty one; one item
// object per file id until it is reclaimed, and only held items passed in; complete attributes;
// the enumeration protocol. Every breach is recorded in `violations`, which tests check.
//
// Calls are synchronous for the caller: each waits for its reply, at most 60 s.
@_spi(Harness) import FSKit
import Foundation

public typealias FullVolume = FSVolume & FSVolume.Handler & FSVolume.ReadWriteHandler & FSVolume.DataCacheHandler
  & FSVolume.XattrHandler

public func posixCode(_ e: any Error) -> Int32? {
  let n = e as NSError
  return n.domain == NSPOSIXErrorDomain ? Int32(n.code) : nil
}

public final class Harness: @unchecked Sendable {
  public let fileSystem: FSUnaryFileSystem & FSUnaryFileSystemOperations
  public let context = FSContext(uid: Int(getuid()), gid: Int(getgid()))
  let lock = NSLock()
  // Guarded by lock:
  var violationList: [String] = []
  var live: [UInt64: FSItem] = [:]  // file id → the item object the system holds
  var reclaimed: [ObjectIdentifier: FSItem] = [:]  // kept alive so that identifiers stay unique
  var handoutsInFlight = 0
  var pendingReclaims: Set<ObjectIdentifier> = []
  var handedAgain: Set<ObjectIdentifier> = []
  var refusedReclaims: Set<ObjectIdentifier> = []
  var foreign: [FSItem] = []
  var cacheCalls: [CacheStateCall] = []
  public var cacheStateAnswer: (any Error)?
  public var root: FSItem?
  // Runs in the reply of every call that may hand out an item, before the system records it:
  // lets a test hold such a reply at the point where it races other calls.
  public var replyGate: (@Sendable (String) -> Void)?
  public var volume: (any FullVolume)?

  public init(_ fs: FSUnaryFileSystem & FSUnaryFileSystemOperations) {
    fileSystem = fs
    Harness.install()
    // The service's start points the user's caches folder at the tests' own folder.
    _ = Service.shared
  }

  public var violations: [String] { locked { violationList } }
  @_spi(Harness) public var cacheStateCalls: [CacheStateCall] { locked { cacheCalls } }

  func locked<T>(_ body: () -> T) -> T {
    lock.lock()
    defer { lock.unlock() }
    return body()
  }

  func violation(_ text: String) { locked { violationList.append(text) } }

  // An item the module never made, for the cases that pass one on purpose.
  public func foreignItem() -> FSItem {
    let it = FSItem()
    locked { foreign.append(it) }
    return it
  }

  // MARK: replies

  final class Reply<R>: @unchecked Sendable {
    let done = DispatchSemaphore(value: 0)
    let lock = NSLock()
    var count = 0
    var value: R?
    var error: (any Error)?
    func put(_ v: R?, _ e: (any Error)?) -> Int {
      lock.lock()
      defer { lock.unlock() }
      count += 1
      if count == 1 {
        value = v
        error = e
      }
      return count
    }
  }

  // Runs one call and waits for its one reply. `onReply` runs inside the reply, before the caller
  // is woken.
  public func call<R>(
    _ what: String, onReply: (@Sendable (R?) -> Void)? = nil,
    _ start: (@escaping @Sendable (R?, (any Error)?) -> Void) -> Void
  ) throws -> R {
    let r = Reply<R>()
    start { [self] v, e in
      if r.put(v, e) > 1 { return violation("a second reply to \(what)") }
      onReply?(v)
      r.done.signal()
    }
    guard r.done.wait(timeout: .now() + 60) == .success else {
      violation("no reply to \(what) within 60 s")
      throw HarnessError("no reply to \(what)")
    }
    if let e = r.error {
      if r.value != nil { violation("\(what) replied with both a result and an error") }
      throw e
    }
    guard let v = r.value else {
      violation("\(what) replied with neither a result nor an error")
      throw HarnessError("empty reply to \(what)")
    }
    return v
  }

  func callVoid(_ what: String, _ start: (@escaping @Sendable ((any Error)?) -> Void) -> Void) throws {
    let _: Bool = try call(what) { reply in start { e in reply(e == nil ? true : nil, e) } }
  }

  // MARK: item model

  func checkAttributes(_ a: FSItem.Attributes, _ what: String) {
    if !a.isValid(completeAttributes) { violation("\(what): incomplete attributes") }
  }

  // Records an item handed to the system by a reply.
  func handedOut(_ item: FSItem, _ a: FSItem.Attributes, _ what: String) {
    checkAttributes(a, what)
    let fid = a.fileID.rawValue
    locked {
      let id = ObjectIdentifier(item)
      if reclaimed[id] != nil { violationList.append("\(what): a reclaimed item was handed out again") }
      if let held = live[fid], held !== item { violationList.append("\(what): a second object for file id \(fid)") }
      live[fid] = item
      if pendingReclaims.contains(id) { handedAgain.insert(id) }
    }
  }

  func checkHeld(_ items: [FSItem?], _ what: String) {
    locked {
      for case let it? in items where it !== root && !foreign.contains(where: { $0 === it }) {
        if !live.values.contains(where: { $0 === it }) {
          violationList.append("\(what): an item the system does not hold was passed in")
        }
      }
    }
  }

  public func held(fileID: UInt64) -> FSItem? { locked { live[fileID] } }

  // FSItem.tryReclaim as the system decides it: refused while a reply that may hand the item out
  // again is on its way, or once it was handed out again since the reclaim began.
  static let installed: Void = {
    FSItem.reclaimArbiter = { item, block in
      guard let h = Harness.owner(of: item) else {
        block()
        return true
      }
      return h.arbitrate(item, block)
    }
  }()
  static func install() { _ = installed }
  nonisolated(unsafe) static var owners: [ObjectIdentifier: Weak] = [:]  // guarded by ownersLock
  static let ownersLock = NSLock()
  final class Weak {
    weak var h: Harness?
    init(_ h: Harness) { self.h = h }
  }
  static func owner(of item: FSItem) -> Harness? {
    ownersLock.lock()
    defer { ownersLock.unlock() }
    return owners[ObjectIdentifier(item)]?.h
  }
  func own(_ item: FSItem) {
    Harness.ownersLock.lock()
    Harness.owners[ObjectIdentifier(item)] = Weak(self)
    Harness.ownersLock.unlock()
  }

  func arbitrate(_ item: FSItem, _ block: () -> Void) -> Bool {
    locked {
      let id = ObjectIdentifier(item)
      if handoutsInFlight > 0 || handedAgain.contains(id) {
        refusedReclaims.insert(id)
        return false
      }
      block()
      // The system's table lets the item go at once, before the reclaim's reply.
      if let fid = live.first(where: { $0.value === item })?.key { live[fid] = nil }
      reclaimed[id] = item
      return true
    }
  }

  // A call whose reply may hand out an item: counted as in flight until its reply is recorded.
  func handout<R>(
    _ what: String, item: @escaping @Sendable (R) -> (FSItem, FSItem.Attributes),
    _ start: (@escaping @Sendable (R?, (any Error)?) -> Void) -> Void
  ) throws -> R {
    locked { handoutsInFlight += 1 }
    return try call(
      what,
      onReply: { [self] r in
        locked { replyGate }?(what)
        if let r {
          let (it, a) = item(r)
          own(it)
          handedOut(it, a, what)
        }
        locked { handoutsInFlight -= 1 }
      }, start)
  }
}
