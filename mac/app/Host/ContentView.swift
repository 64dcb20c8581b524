// The window's content. The texts are localizable keys of the app's default string table.
import SwiftUI

struct ContentView: View {
  var body: some View {
    VStack(alignment: .leading, spacing: 12) {
      Text("Corvane Drive")
        .font(.title2)
      Text(
        "Switch the file system on once: System Settings > General > Login Items & Extensions > File System Extensions > Corvane Drive."
      )
      Text("Then mount a drive from Terminal: corvane drive mount ~/Drive")
      Text("This window can be closed.")
        .foregroundStyle(.secondary)
    }
    .padding(24)
    .frame(width: 560)
  }
}
