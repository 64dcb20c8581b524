// The extension's entry point: ExtensionFoundation's app-extension main for this type, and
// nothing else.
import ExtensionFoundation
import FSKit

#if SWIFT_PACKAGE
  import CorvaneDriveFS
#endif

@main
struct CorvaneDriveExtension: UnaryFileSystemExtension {
  var fileSystem: DriveFileSystem { DriveFileSystem.shared }
}
