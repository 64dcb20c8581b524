// Items, their identifiers and attributes, attribute requests, the directory-entry packer and
// the file data buffer.
import Foundation

open class FSItem: NSObject {
  public override init() {}

  public struct Identifier: RawRepresentable, Hashable, Sendable {
    public let rawValue: UInt64
    public init?(rawValue: UInt64) { self.rawValue = rawValue }
    public init(_ rawValue: UInt64) { self.rawValue = rawValue }
    public static let invalid = Identifier(0)
    public static let parentOfRoot = Identifier(1)
    public static let rootDirectory = Identifier(2)
  }

  public enum ItemType: Int, Sendable {
    case unknown, file, directory, symlink, fifo, charDevice, blockDevice, socket
  }

  public struct Attribute: OptionSet, Hashable, Sendable {
    public let rawValue: Int
    public init(rawValue: Int) { self.rawValue = rawValue }
    public static let type = Attribute(rawValue: 1 << 0)
    public static let mode = Attribute(rawValue: 1 << 1)
    public static let linkCount = Attribute(rawValue: 1 << 2)
    public static let uid = Attribute(rawValue: 1 << 3)
    public static let gid = Attribute(rawValue: 1 << 4)
    public static let flags = Attribute(rawValue: 1 << 5)
    public static let size = Attribute(rawValue: 1 << 6)
    public static let allocSize = Attribute(rawValue: 1 << 7)
    public static let fileID = Attribute(rawValue: 1 << 8)
    public static let parentID = Attribute(rawValue: 1 << 9)
    public static let accessTime = Attribute(rawValue: 1 << 10)
    public static let modifyTime = Attribute(rawValue: 1 << 11)
    public static let changeTime = Attribute(rawValue: 1 << 12)
    public static let birthTime = Attribute(rawValue: 1 << 13)
    public static let backupTime = Attribute(rawValue: 1 << 14)
    public static let addedTime = Attribute(rawValue: 1 << 15)
    public static let supportsLimitedXAttrs = Attribute(rawValue: 1 << 16)
    public static let inhibitKernelOffloadedIO = Attribute(rawValue: 1 << 17)
  }

  // Setting a property marks it valid; reading one that was never set gives its zero value.
  open class Attributes: NSObject {
    @_spi(Harness) public private(set) var validAttributes: Attribute = []
    public override init() {}
    private func mark(_ a: Attribute) { validAttributes.insert(a) }
    public var type: ItemType = .unknown { didSet { mark(.type) } }
    public var mode: UInt32 = 0 { didSet { mark(.mode) } }
    public var linkCount: UInt32 = 0 { didSet { mark(.linkCount) } }
    public var uid: UInt32 = 0 { didSet { mark(.uid) } }
    public var gid: UInt32 = 0 { didSet { mark(.gid) } }
    public var flags: UInt32 = 0 { didSet { mark(.flags) } }
    public var size: UInt64 = 0 { didSet { mark(.size) } }
    public var allocSize: UInt64 = 0 { didSet { mark(.allocSize) } }
    public var fileID: Identifier = .invalid { didSet { mark(.fileID) } }
    public var parentID: Identifier = .invalid { didSet { mark(.parentID) } }
    public var accessTime = timespec() { didSet { mark(.accessTime) } }
    public var modifyTime = timespec() { didSet { mark(.modifyTime) } }
    public var changeTime = timespec() { didSet { mark(.changeTime) } }
    public var birthTime = timespec() { didSet { mark(.birthTime) } }
    public func isValid(_ attribute: Attribute) -> Bool { validAttributes.isSuperset(of: attribute) }
    public func invalidateAllProperties() { validAttributes = [] }
  }

  public class SetAttributesRequest: Attributes {
    public var consumedAttributes: Attribute = []
    public func wasAttributeConsumed(_ a: Attribute) -> Bool { consumedAttributes.isSuperset(of: a) }
  }

  public class GetAttributesRequest: NSObject {
    public var wantedAttributes: Attribute
    @_spi(Harness) public init(wanted: Attribute) { wantedAttributes = wanted }
    public func isAttributeWanted(_ a: Attribute) -> Bool { wantedAttributes.isSuperset(of: a) }
  }

  // Asks the system to let the item go: the block runs, and true is answered, only when nothing
  // may still hand the item out again; otherwise the item stays in use and false is answered.
  public func tryReclaim(_ block: @escaping () -> Void) -> Bool {
    guard let arbiter = FSItem.reclaimArbiter else {
      block()
      return true
    }
    return arbiter(self, block)
  }

  // Set by the harness that plays the system, to decide races of a reclaim with lookups.
  @_spi(Harness) nonisolated(unsafe) public static var reclaimArbiter: ((FSItem, () -> Void) -> Bool)?
}

// What the system counts as complete attributes: without any of these the volume is torn down.
@_spi(Harness) public let completeAttributes: FSItem.Attribute = [
  .type, .mode, .linkCount, .uid, .gid, .flags, .size, .allocSize, .fileID, .parentID,
  .accessTime, .modifyTime, .changeTime, .birthTime,
]

@_spi(Harness) public struct PackedEntry {
  public let name: FSFileName
  public let itemType: FSItem.ItemType
  public let itemID: FSItem.Identifier
  public let nextCookie: FSDirectoryCookie
  public let attributes: FSItem.Attributes?
}

public class FSDirectoryEntryPacker: NSObject {
  private let capacity: Int
  @_spi(Harness) public private(set) var packed: [PackedEntry] = []
  @_spi(Harness) public init(capacity: Int) { self.capacity = capacity }
  // False when there is no room for the entry; it is then not packed.
  public func packEntry(
    name: FSFileName, itemType: FSItem.ItemType, itemID: FSItem.Identifier,
    nextCookie: FSDirectoryCookie, attributes: FSItem.Attributes?
  ) -> Bool {
    if packed.count >= capacity { return false }
    packed.append(
      PackedEntry(
        name: name, itemType: itemType, itemID: itemID, nextCookie: nextCookie,
        attributes: attributes))
    return true
  }
}

public class FSMutableFileDataBuffer: NSObject {
  @_spi(Harness) public private(set) var bytes: [UInt8]
  @_spi(Harness) public init(capacity: Int) { bytes = [UInt8](repeating: 0, count: capacity) }
  public var length: Int { bytes.count }
  public func withUnsafeMutableBytes<R, E: Error>(
    _ body: (UnsafeMutableRawBufferPointer) throws(E) -> R
  ) throws(E) -> R {
    var result: Result<R, E>!
    bytes.withUnsafeMutableBytes { p in
      do throws(E) { result = .success(try body(p)) } catch { result = .failure(error) }
    }
    return try result.get()
  }
}
