// The host app: it carries the file-system extension in its bundle and shows one window that says
// how to switch the file system on and mount a drive. It has no other behaviour.
import SwiftUI

@main
struct CorvaneDriveApp: App {
  var body: some Scene {
    WindowGroup("Corvane Drive") {
      ContentView()
    }
  }
}
