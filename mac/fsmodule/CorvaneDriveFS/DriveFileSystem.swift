// The unary file system FSKit loads: it recognises the resources of this file system and makes
// one volume per loaded resource.
import FSKit
import Foundation

public final class DriveFileSystem: FSUnaryFileSystem, FSUnaryFileSystemOperations, @unchecked Sendable {
  // The one file system of the process. FSKit is reported to read the extension's file system
  // more than once; with a new object each time, an unload would not find the loaded volume.
  public static let shared = DriveFileSystem()

  private let lock = NSLock()
  private var volume: DriveVolume?  // guarded by lock

  public override init() {}

  // The resource's URL when the resource is ours: a URL resource whose scheme, in any case, is
  // "corvanedrive".
  func ours(_ resource: FSResource) -> URL? {
    guard let r = resource as? FSGenericURLResource, let scheme = r.url.scheme,
      scheme.lowercased() == "corvanedrive"
    else { return nil }
    return r.url
  }

  public func probeResource(
    resource: FSResource, replyHandler reply: @escaping @Sendable (FSProbeResult?, (any Error)?) -> Void
  ) {
    guard let url = ours(resource) else { return reply(.notRecognized, nil) }
    // The same resource is the same container each time: a fresh identifier per probe is
    // reported to make FSKit see two containers for one resource.
    let id = FSContainerIdentifier(uuid: stableUUID(url.absoluteString))
    reply(.usable(name: "Corvane Drive", containerID: id), nil)
  }

  public func loadResource(
    resource: FSResource, options: FSTaskOptions,
    replyHandler reply: @escaping @Sendable (FSVolume?, (any Error)?) -> Void
  ) {
    guard let url = ours(resource) else { return reply(nil, posix(EINVAL_)) }
    log.info("load \(url.absoluteString, privacy: .public)")
    let v = DriveVolume()
    lock.lock()
    volume = v  // an earlier volume is replaced, not ended
    lock.unlock()
    containerStatus = .ready
    reply(v, nil)
  }

  public func unloadResource(
    resource: FSResource, options: FSTaskOptions, replyHandler reply: @escaping @Sendable ((any Error)?) -> Void
  ) {
    log.info("unload")
    lock.lock()
    let v = volume
    volume = nil
    lock.unlock()
    v?.end()
    reply(nil)
  }

  var loadedVolume: DriveVolume? {
    lock.lock()
    defer { lock.unlock() }
    return volume
  }
}

// A name-based identifier: two 64-bit FNV-1a hashes of the text (with different offsets) as the
// 16 bytes, marked as a version 8 (custom) UUID.
func stableUUID(_ text: String) -> UUID {
  func fnv(_ seed: UInt64) -> UInt64 {
    var h = seed
    for b in text.utf8 { h = (h ^ UInt64(b)) &* 0x100_0000_01b3 }
    return h
  }
  var b = [UInt8](repeating: 0, count: 16)
  for (i, h) in [fnv(0xcbf2_9ce4_8422_2325), fnv(0x6c62_272e_07bb_0142)].enumerated() {
    for j in 0..<8 { b[i * 8 + j] = UInt8(truncatingIfNeeded: h >> (8 * j)) }
  }
  b[6] = b[6] & 0x0f | 0x80
  b[8] = b[8] & 0x3f | 0x80
  return UUID(
    uuid: (b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]))
}
