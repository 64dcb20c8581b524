// FSKit's small value types: errors, entity identifiers, resources, task options and file names.
// Written from the framework's public documentation for building the module on Linux; the classes
// are not Sendable, as on the platform, so the compiler refuses here what it refuses there.
import Foundation

public func fs_errorForPOSIXError(_ errorCode: Int32) -> any Error {
  NSError(domain: NSPOSIXErrorDomain, code: Int(errorCode))
}

public struct FSError: Error, Sendable, Equatable {
  public enum Code: Int, Sendable {
    case moduleLoadFailed = 4500
    case resourceUnrecognized, resourceDamaged, resourceUnusable,
      statusOperationInProgress, statusOperationPaused, invalidDirectoryCookie
  }
  public let code: Code
  public init(_ code: Code) { self.code = code }
}

open class FSEntityIdentifier: NSObject {
  public let uuid: UUID
  public let qualifier: Data?
  public override init() {
    uuid = UUID()
    qualifier = nil
  }
  public init(uuid: UUID) {
    self.uuid = uuid
    qualifier = nil
  }
  public init(uuid: UUID, data: Data) {
    self.uuid = uuid
    qualifier = data
  }
}

public class FSContainerIdentifier: FSEntityIdentifier {}

open class FSResource: NSObject {
  public private(set) var isRevoked = false
  public func revoke() { isRevoked = true }
}

public final class FSGenericURLResource: FSResource {
  public let url: URL
  public init(url: URL) { self.url = url }
}

public final class FSPathURLResource: FSResource {
  public let url: URL
  public let isWritable: Bool
  public init(url: URL, writable: Bool) {
    self.url = url
    isWritable = writable
  }
}

// Only the system makes one; the harness stands in for it.
public final class FSBlockDeviceResource: FSResource {
  @_spi(Harness) public override init() {}
}

public class FSTaskOptions: NSObject {
  public let taskOptions: [String]
  @_spi(Harness) public init(taskOptions: [String]) { self.taskOptions = taskOptions }
  public func url(forOption option: String) -> URL? { nil }
}

public struct FSDeactivateOptions: OptionSet, Sendable {
  public let rawValue: Int
  public init(rawValue: Int) { self.rawValue = rawValue }
  public static let force = FSDeactivateOptions(rawValue: 1)
}

public enum FSSyncFlags: Int, Sendable {
  case wait = 1
  case noWait = 2
  case dWait = 4
}

public class FSFileName: NSObject {
  public let data: Data
  public init(data: Data) { self.data = data }
  public convenience init(string: String) { self.init(data: Data(string.utf8)) }
  // The name's text, or nil when its bytes are not valid UTF-8.
  public var string: String? { String(validating: data, as: UTF8.self) }
}

public struct FSDirectoryCookie: RawRepresentable, Hashable, Sendable {
  public let rawValue: UInt64
  public init(rawValue: UInt64) { self.rawValue = rawValue }
  public init(_ rawValue: UInt64) { self.rawValue = rawValue }
  public static let initial = FSDirectoryCookie(0)
}

public struct FSDirectoryVerifier: RawRepresentable, Hashable, Sendable {
  public let rawValue: UInt64
  public init(rawValue: UInt64) { self.rawValue = rawValue }
  public init(_ rawValue: UInt64) { self.rawValue = rawValue }
  public static let initial = FSDirectoryVerifier(0)
}

public class FSContext: NSObject {
  public let realUserID: Int
  public let effectiveUserID: Int
  public let realGroupID: Int
  public let effectiveGroupID: Int
  @_spi(Harness) public init(uid: Int, gid: Int) {
    realUserID = uid
    effectiveUserID = uid
    realGroupID = gid
    effectiveGroupID = gid
  }
}

// The ObjC names are not the Swift ones; using one fails here as it does on the platform.
@available(*, unavailable, renamed: "FSItem.Attributes")
public typealias FSItemAttributes = FSItem.Attributes
@available(*, unavailable, renamed: "FSVolume.SupportedCapabilities")
public typealias FSVolumeSupportedCapabilities = FSVolume.SupportedCapabilities
@available(*, unavailable, renamed: "FSVolume.Handler")
public typealias FSVolumeHandler = FSVolume.Handler
