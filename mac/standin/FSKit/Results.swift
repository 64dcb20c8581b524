// The per-operation results of the volume handlers. An initialiser answers nil when validation
// fails; here that is when attributes lack one of the complete set the system requires.
import Foundation

open class FSVolumeHandlerResult: NSObject {
  public class var requestedAttributes: FSItem.GetAttributesRequest { .init(wanted: completeAttributes) }
}

func complete(_ attrs: FSItem.Attributes?...) -> Bool {
  attrs.allSatisfy { $0 == nil || $0!.isValid(completeAttributes) }
}

public class FSFreeSpace: NSObject {
  public private(set) var bytes: UInt64?
  public override init() {}
  public func populate(bytes: UInt64) { self.bytes = bytes }
  public class var noUpdate: FSFreeSpace { FSFreeSpace() }
}

public class FSActivateResult: FSVolumeHandlerResult {
  public let rootItem: FSItem
  public init?(rootItem: FSItem) { self.rootItem = rootItem }
}

public class FSLookupItemResult: FSVolumeHandlerResult {
  public let foundItem: FSItem
  public let itemName: FSFileName
  public let itemAttributes: FSItem.Attributes
  public init?(foundItem: FSItem, itemName: FSFileName, itemAttributes: FSItem.Attributes) {
    guard complete(itemAttributes) else { return nil }
    self.foundItem = foundItem
    self.itemName = itemName
    self.itemAttributes = itemAttributes
  }
}

public class FSCreateItemResult: FSVolumeHandlerResult {
  public let newItem: FSItem
  public let newItemName: FSFileName
  public let newItemAttributes: FSItem.Attributes
  public let directoryAttributes: FSItem.Attributes
  public let freeSpace: FSFreeSpace?
  public init?(
    newItem: FSItem, newItemName: FSFileName, newItemAttributes: FSItem.Attributes,
    directoryAttributes: FSItem.Attributes, freeSpace: FSFreeSpace?
  ) {
    guard complete(newItemAttributes, directoryAttributes) else { return nil }
    self.newItem = newItem
    self.newItemName = newItemName
    self.newItemAttributes = newItemAttributes
    self.directoryAttributes = directoryAttributes
    self.freeSpace = freeSpace
  }
}

public class FSCreateSymlinkResult: FSCreateItemResult {}

public class FSCreateLinkResult: FSVolumeHandlerResult {
  public init?(
    linkName: FSFileName, linkAttributes: FSItem.Attributes, directoryAttributes: FSItem.Attributes,
    freeSpace: FSFreeSpace?
  ) {
    guard complete(linkAttributes, directoryAttributes) else { return nil }
  }
}

public class FSRemoveItemResult: FSVolumeHandlerResult {
  public let itemAttributes: FSItem.Attributes
  public let directoryAttributes: FSItem.Attributes
  public init?(itemAttributes: FSItem.Attributes, directoryAttributes: FSItem.Attributes, freeSpace: FSFreeSpace?) {
    guard complete(itemAttributes, directoryAttributes) else { return nil }
    self.itemAttributes = itemAttributes
    self.directoryAttributes = directoryAttributes
  }
}

public class FSRenameItemResult: FSVolumeHandlerResult {
  public let newName: FSFileName
  public let renamedItemAttributes: FSItem.Attributes
  public let sourceDirectoryAttributes: FSItem.Attributes
  public let destinationDirectoryAttributes: FSItem.Attributes
  public let overItemAttributes: FSItem.Attributes?
  public init?(
    newName: FSFileName, renamedItemAttributes: FSItem.Attributes, sourceDirectoryAttributes: FSItem.Attributes,
    destinationDirectoryAttributes: FSItem.Attributes, overItemAttributes: FSItem.Attributes?,
    freeSpace: FSFreeSpace?
  ) {
    guard complete(renamedItemAttributes, sourceDirectoryAttributes, destinationDirectoryAttributes, overItemAttributes)
    else { return nil }
    self.newName = newName
    self.renamedItemAttributes = renamedItemAttributes
    self.sourceDirectoryAttributes = sourceDirectoryAttributes
    self.destinationDirectoryAttributes = destinationDirectoryAttributes
    self.overItemAttributes = overItemAttributes
  }
}

public class FSGetAttributesResult: FSVolumeHandlerResult {
  public let attributes: FSItem.Attributes
  public init?(attributes: FSItem.Attributes) {
    guard complete(attributes) else { return nil }
    self.attributes = attributes
  }
}

public class FSSetAttributesResult: FSVolumeHandlerResult {
  public let attributes: FSItem.Attributes
  public init?(attributes: FSItem.Attributes, freeSpace: FSFreeSpace?) {
    guard complete(attributes) else { return nil }
    self.attributes = attributes
  }
}

public class FSEnumerateDirectoryResult: FSVolumeHandlerResult {
  public let verifier: UInt64
  public init?(verifier currentVerifier: UInt64) { verifier = currentVerifier }
}

public class FSReadSymlinkResult: FSVolumeHandlerResult {
  public let contents: FSFileName
  public let symlinkAttributes: FSItem.Attributes
  public init?(contents: FSFileName, symlinkAttributes: FSItem.Attributes) {
    guard complete(symlinkAttributes) else { return nil }
    self.contents = contents
    self.symlinkAttributes = symlinkAttributes
  }
}

public class FSReadFileResult: FSVolumeHandlerResult {
  public let bytesRead: Int
  public let itemAttributes: FSItem.Attributes
  public init?(bytesRead: Int, itemAttributes: FSItem.Attributes) {
    guard complete(itemAttributes) else { return nil }
    self.bytesRead = bytesRead
    self.itemAttributes = itemAttributes
  }
}

public class FSWriteFileResult: FSVolumeHandlerResult {
  public let bytesWritten: Int
  public let itemAttributes: FSItem.Attributes
  public init?(bytesWritten actuallyWritten: Int, itemAttributes: FSItem.Attributes, freeSpace: FSFreeSpace?) {
    guard complete(itemAttributes) else { return nil }
    bytesWritten = actuallyWritten
    self.itemAttributes = itemAttributes
  }
}

public class FSGetXattrResult: FSVolumeHandlerResult {
  public let xattrValue: Data
  public init?(xattrValue: Data) { self.xattrValue = xattrValue }
}

public class FSSetXattrResult: FSVolumeHandlerResult {
  public init?(freeSpace: FSFreeSpace?) {}
}

public class FSListXattrsResult: FSVolumeHandlerResult {
  public let xattrNames: [FSFileName]
  public init?(xattrNames: [FSFileName]) { self.xattrNames = xattrNames }
}

public class FSOpenItemResult: FSVolumeHandlerResult {
  public let grantedCoherency: FSVolume.KernelCacheCoherencyType
  public init(grantedCoherency: FSVolume.KernelCacheCoherencyType) { self.grantedCoherency = grantedCoherency }
}

public class FSUpgradeItemResult: FSVolumeHandlerResult {
  public let grantedCoherency: FSVolume.KernelCacheCoherencyType
  public init(grantedCoherency: FSVolume.KernelCacheCoherencyType) { self.grantedCoherency = grantedCoherency }
}
