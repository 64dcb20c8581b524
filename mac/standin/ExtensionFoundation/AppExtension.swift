// The app-extension entry point, as the system's extension host sees it. On Linux nothing loads
// an extension, so `main` only makes the extension and reads its configuration: enough for the
// entry type to be built and run the way the real host would start it.

public protocol AppExtensionConfiguration {}

public protocol AppExtension {
  associatedtype Configuration: AppExtensionConfiguration
  @MainActor var configuration: Configuration { get }
  @MainActor init()
}

extension AppExtension {
  @MainActor public static func main() throws {
    let ext = Self()
    _ = ext.configuration
  }
}
