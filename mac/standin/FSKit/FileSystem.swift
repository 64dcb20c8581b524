// The unary file system, its probe results and container status, and the extension entry that
// the system loads.
import ExtensionFoundation
import Foundation

public enum FSContainerState: Int, Sendable { case notReady, blocked, ready, active }

public class FSContainerStatus: NSObject {
  public let state: FSContainerState
  public let status: (any Error)?
  init(_ state: FSContainerState, _ status: (any Error)?) {
    self.state = state
    self.status = status
  }
  public class var ready: FSContainerStatus { FSContainerStatus(.ready, nil) }
  public class var active: FSContainerStatus { FSContainerStatus(.active, nil) }
  public class func ready(status: any Error) -> FSContainerStatus { FSContainerStatus(.ready, status) }
  public class func notReady(status: any Error) -> FSContainerStatus { FSContainerStatus(.notReady, status) }
  public class func blocked(status: any Error) -> FSContainerStatus { FSContainerStatus(.blocked, status) }
  public class func active(status: any Error) -> FSContainerStatus { FSContainerStatus(.active, status) }
}

public protocol FSFileSystemBase: AnyObject {
  var containerStatus: FSContainerStatus { get set }
}

open class FSUnaryFileSystem: NSObject, FSFileSystemBase {
  public var containerStatus = FSContainerStatus(.notReady, nil)
  public override init() {}
}

public enum FSMatchResult: Int, Sendable { case notRecognized, recognized, usableButLimited, usable }

public class FSProbeResult: NSObject {
  public let result: FSMatchResult
  public let name: String?
  public let containerID: FSContainerIdentifier?
  init(_ result: FSMatchResult, _ name: String?, _ containerID: FSContainerIdentifier?) {
    self.result = result
    self.name = name
    self.containerID = containerID
  }
  public class var notRecognized: FSProbeResult { FSProbeResult(.notRecognized, nil, nil) }
  public class var usableButLimited: FSProbeResult { FSProbeResult(.usableButLimited, nil, nil) }
  public class func recognized(name: String, containerID: FSContainerIdentifier) -> FSProbeResult {
    FSProbeResult(.recognized, name, containerID)
  }
  public class func usableButLimited(name: String, containerID: FSContainerIdentifier) -> FSProbeResult {
    FSProbeResult(.usableButLimited, name, containerID)
  }
  public class func usable(name: String, containerID: FSContainerIdentifier) -> FSProbeResult {
    FSProbeResult(.usable, name, containerID)
  }
}

public protocol FSUnaryFileSystemOperations: AnyObject {
  func probeResource(
    resource: FSResource, replyHandler: @escaping @Sendable (FSProbeResult?, (any Error)?) -> Void)
  func loadResource(
    resource: FSResource, options: FSTaskOptions,
    replyHandler: @escaping @Sendable (FSVolume?, (any Error)?) -> Void)
  func unloadResource(
    resource: FSResource, options: FSTaskOptions, replyHandler: @escaping @Sendable ((any Error)?) -> Void)
  func didFinishLoading()
}

extension FSUnaryFileSystemOperations {
  public func didFinishLoading() {}
}

public protocol UnaryFileSystemExtension: AppExtension {
  associatedtype FileSystem: FSUnaryFileSystem, FSUnaryFileSystemOperations
  var fileSystem: FileSystem { get }
}

public struct UnaryFileSystemExtensionConfiguration<E: UnaryFileSystemExtension>: AppExtensionConfiguration {
  public init() {}
}

extension UnaryFileSystemExtension {
  @MainActor public var configuration: UnaryFileSystemExtensionConfiguration<Self> { .init() }
}
