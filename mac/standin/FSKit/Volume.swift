// The volume base class, its nested types and the handler protocols a volume adopts. Members the
// platform declares optional are requirements with defaults here.
import Foundation

open class FSVolume: NSObject {
  public class Identifier: FSEntityIdentifier {}

  public let volumeID: Identifier
  public var name: FSFileName

  public init(volumeID: Identifier, volumeName: FSFileName) {
    self.volumeID = volumeID
    name = volumeName
  }

  public enum CaseFormat: Int, Sendable { case sensitive, insensitive, insensitiveCasePreserving }
  public struct OpenModes: OptionSet, Sendable {
    public let rawValue: Int
    public init(rawValue: Int) { self.rawValue = rawValue }
    public static let read = OpenModes(rawValue: 1)
    public static let write = OpenModes(rawValue: 2)
  }
  public enum SetXattrPolicy: UInt, Sendable { case alwaysSet, mustCreate, mustReplace, delete }
  public enum DataCacheMode: Int, Sendable { case none, readWithCache, readWriteWithCache }
  public enum KernelCacheCoherencyType: Int, Sendable { case noCache, readCache, writeBack, writeThrough }
  public enum KernelCacheCoherencyAction: Int, Sendable { case push, pushInvalidate, invalidate, update, revoke }

  public class SupportedCapabilities: NSObject {
    public override init() {}
    public var supportsPersistentObjectIDs = false
    public var supportsSymbolicLinks = false
    public var supportsHardLinks = false
    public var supportsJournal = false
    public var supportsActiveJournal = false
    public var doesNotSupportRootTimes = false
    public var supportsSparseFiles = false
    public var supportsZeroRuns = false
    public var supportsFastStatFS = false
    public var supports2TBFiles = false
    public var supportsOpenDenyModes = false
    public var supportsHiddenFiles = false
    public var doesNotSupportVolumeSizes = false
    public var supports64BitObjectIDs = false
    public var supportsDocumentID = false
    public var doesNotSupportImmutableFiles = false
    public var doesNotSupportSettingFilePermissions = false
    public var supportsSharedSpace = false
    public var supportsVolumeGroups = false
    public var caseFormat: CaseFormat = .sensitive
  }

  // Tells the kernel that an item's cached state changes; synchronous on the platform. The
  // harness records each call and chooses its answer.
  public func setCacheState(
    for item: FSItem, cacheMode: DataCacheMode, coherencyType: KernelCacheCoherencyType,
    action: KernelCacheCoherencyAction
  ) -> (any Error)? {
    cacheStateObserver?(CacheStateCall(item: item, cacheMode: cacheMode, coherencyType: coherencyType, action: action))
  }

  @_spi(Harness) public var cacheStateObserver: ((CacheStateCall) -> (any Error)?)?
}

@_spi(Harness) public struct CacheStateCall {
  public let item: FSItem
  public let cacheMode: FSVolume.DataCacheMode
  public let coherencyType: FSVolume.KernelCacheCoherencyType
  public let action: FSVolume.KernelCacheCoherencyAction
}

public class FSStatFSResult: NSObject {
  public let fileSystemTypeName: String
  public init(fileSystemTypeName: String) { self.fileSystemTypeName = fileSystemTypeName }
  public var blockSize = 0
  public var ioSize = 0
  public var totalBlocks: UInt64 = 0
  public var availableBlocks: UInt64 = 0
  public var freeBlocks: UInt64 = 0
  public var usedBlocks: UInt64 = 0
  public var totalBytes: UInt64 = 0
  public var availableBytes: UInt64 = 0
  public var freeBytes: UInt64 = 0
  public var usedBytes: UInt64 = 0
  public var totalFiles: UInt64 = 0
  public var freeFiles: UInt64 = 0
  public var fileSystemSubType = 0
}

extension FSVolume {
  public protocol CommonOperations: AnyObject {
    var supportedVolumeCapabilities: FSVolume.SupportedCapabilities { get }
    var volumeStatistics: FSStatFSResult { get }
    func mount(options: FSTaskOptions, replyHandler: @escaping @Sendable ((any Error)?) -> Void)
    func unmount(replyHandler: @escaping @Sendable () -> Void)
    func synchronize(flags: FSSyncFlags, replyHandler: @escaping @Sendable ((any Error)?) -> Void)
    func reclaimItem(_ item: FSItem, replyHandler: @escaping @Sendable ((any Error)?) -> Void)
    var enableOpenUnlinkEmulation: Bool { get }
  }

  public protocol PathConfOperations: AnyObject {
    var maximumLinkCount: Int { get }
    var maximumNameLength: Int { get }
    var restrictsOwnershipChanges: Bool { get }
    var truncatesLongNames: Bool { get }
    var maximumXattrSize: Int { get }
    var maximumFileSize: UInt64 { get }
  }

  public protocol Handler: CommonOperations, PathConfOperations {
    func activateVolume(
      options: FSTaskOptions, replyHandler: @escaping @Sendable (FSActivateResult?, (any Error)?) -> Void)
    func deactivateVolume(
      options: FSDeactivateOptions, replyHandler: @escaping @Sendable ((any Error)?) -> Void)
    func lookupItem(
      named name: FSFileName, in directory: FSItem, context: FSContext,
      replyHandler: @escaping @Sendable (FSLookupItemResult?, (any Error)?) -> Void)
    func createItem(
      named name: FSFileName, type: FSItem.ItemType, in directory: FSItem,
      attributes newAttributes: FSItem.SetAttributesRequest, context: FSContext,
      replyHandler: @escaping @Sendable (FSCreateItemResult?, (any Error)?) -> Void)
    func createSymbolicLink(
      named name: FSFileName, in directory: FSItem, attributes newAttributes: FSItem.SetAttributesRequest,
      linkContents contents: FSFileName, context: FSContext,
      replyHandler: @escaping @Sendable (FSCreateSymlinkResult?, (any Error)?) -> Void)
    func createLink(
      to item: FSItem, named name: FSFileName, in directory: FSItem, context: FSContext,
      replyHandler: @escaping @Sendable (FSCreateLinkResult?, (any Error)?) -> Void)
    func removeItem(
      _ item: FSItem, named name: FSFileName, from directory: FSItem, context: FSContext,
      replyHandler: @escaping @Sendable (FSRemoveItemResult?, (any Error)?) -> Void)
    func renameItem(
      _ item: FSItem, inDirectory sourceDirectory: FSItem, named sourceName: FSFileName,
      to destinationName: FSFileName, inDirectory destinationDirectory: FSItem, overItem: FSItem?,
      context: FSContext, replyHandler: @escaping @Sendable (FSRenameItemResult?, (any Error)?) -> Void)
    func getAttributes(
      _ desiredAttributes: FSItem.GetAttributesRequest, of item: FSItem, context: FSContext,
      replyHandler: @escaping @Sendable (FSGetAttributesResult?, (any Error)?) -> Void)
    func setAttributes(
      _ newAttributes: FSItem.SetAttributesRequest, on item: FSItem, context: FSContext,
      replyHandler: @escaping @Sendable (FSSetAttributesResult?, (any Error)?) -> Void)
    func enumerateDirectory(
      _ directory: FSItem, startingAt cookie: FSDirectoryCookie, verifier: FSDirectoryVerifier,
      attributes: FSItem.GetAttributesRequest?, packer: FSDirectoryEntryPacker, context: FSContext,
      replyHandler: @escaping @Sendable (FSEnumerateDirectoryResult?, (any Error)?) -> Void)
    func readSymbolicLink(
      _ item: FSItem, context: FSContext,
      replyHandler: @escaping @Sendable (FSReadSymlinkResult?, (any Error)?) -> Void)
  }

  public protocol ReadWriteHandler: AnyObject {
    func read(
      from item: FSItem, at offset: off_t, length: Int, into buffer: FSMutableFileDataBuffer,
      replyHandler: @escaping @Sendable (FSReadFileResult?, (any Error)?) -> Void)
    func write(
      contents: Data, to item: FSItem, at offset: off_t,
      replyHandler: @escaping @Sendable (FSWriteFileResult?, (any Error)?) -> Void)
  }

  public protocol DataCacheHandler: AnyObject {
    func open(
      _ item: FSItem, modes: FSVolume.OpenModes, cacheMode: FSVolume.DataCacheMode, context: FSContext,
      replyHandler: @escaping @Sendable (FSOpenItemResult?, (any Error)?) -> Void)
    func close(_ item: FSItem, context: FSContext, replyHandler: @escaping @Sendable () -> Void)
    func upgrade(
      _ item: FSItem, cacheMode: FSVolume.DataCacheMode, context: FSContext,
      replyHandler: @escaping @Sendable (FSUpgradeItemResult?, (any Error)?) -> Void)
    var isDataCacheInhibited: Bool { get }
  }

  public protocol XattrHandler: AnyObject {
    func getXattr(
      named name: FSFileName, of item: FSItem, context: FSContext,
      replyHandler: @escaping @Sendable (FSGetXattrResult?, (any Error)?) -> Void)
    func setXattr(
      named name: FSFileName, to value: Data?, on item: FSItem, policy: FSVolume.SetXattrPolicy,
      context: FSContext, replyHandler: @escaping @Sendable (FSSetXattrResult?, (any Error)?) -> Void)
    func listXattrs(
      of item: FSItem, context: FSContext,
      replyHandler: @escaping @Sendable (FSListXattrsResult?, (any Error)?) -> Void)
  }
}

// Defaults of the members the platform declares optional. The harness can tell a default from a
// value the volume declares.
@_spi(Harness) public let defaultMaximumFileSize = UInt64.max
extension FSVolume.CommonOperations {
  public var enableOpenUnlinkEmulation: Bool { false }
}
extension FSVolume.PathConfOperations {
  public var maximumXattrSize: Int { 0 }
  public var maximumFileSize: UInt64 { defaultMaximumFileSize }
}
extension FSVolume.DataCacheHandler {
  public var isDataCacheInhibited: Bool { false }
}
