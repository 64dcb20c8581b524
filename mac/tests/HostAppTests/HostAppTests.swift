import SwiftUI
import Testing

// The host app's window as the stand-in lays it out: its texts, their order, fonts and styles,
// and its geometry.
@testable import CorvaneDrive

@MainActor @Suite struct HostWindow {
  let tree = layout(CorvaneDriveApp().body)

  @Test func textsInOrderWithTheirFontsAndStyles() {
    // With no translation present, each key is shown as written.
    let want = [
      ("Corvane Drive", "title2", "primary"),
      (
        "Switch the file system on once: System Settings > General > Login Items & Extensions > File System Extensions > Corvane Drive.",
        "body", "primary"
      ),
      ("Then mount a drive from Terminal: corvane drive mount ~/Drive", "body", "primary"),
      ("This window can be closed.", "body", "secondary"),
    ]
    #expect(tree.texts.count == want.count)
    for (t, w) in zip(tree.texts, want) {
      #expect(t.key == w.0 && t.text == w.0)
      #expect(t.font == w.1 && t.style == w.2)
      #expect(t.lines.joined(separator: " ") == w.0)
    }
    #expect(tree.title == "Corvane Drive")
  }

  @Test func geometry() throws {
    let frame = try #require(tree.boxes.first { $0.kind == "frame" }).frame
    let padded = try #require(tree.boxes.first { $0.kind == "padding" }).frame
    let stack = try #require(tree.boxes.first { $0.kind == "vstack" }).frame
    // 560 wide, as high as the content, the padded stack centred in it.
    #expect(tree.width == 560 && frame.width == 560 && tree.height == frame.height)
    #expect(abs((padded.x - frame.x) - (frame.maxX - padded.maxX)) < 0.001)
    #expect(padded.width <= 560)
    // 24 points of padding on every edge.
    #expect(abs(stack.x - padded.x - 24) < 0.001 && abs(padded.maxX - stack.maxX - 24) < 0.001)
    #expect(stack.y - padded.y == 24 && padded.maxY - stack.maxY == 24)
    // Leading alignment and 12 points between elements; every line fits the proposed width.
    for (a, b) in zip(tree.texts, tree.texts.dropFirst()) {
      #expect(b.frame.y - a.frame.maxY == 12)
    }
    #expect(tree.texts.allSatisfy { $0.frame.x == stack.x && $0.frame.width <= 512 })
    #expect(tree.texts[1].lines.count > 1)
  }

  @Test func theSVGHoldsEveryLine() {
    let svg = tree.svg()
    for line in tree.texts.flatMap(\.lines) {
      #expect(
        svg.contains(line.replacingOccurrences(of: "&", with: "&amp;").replacingOccurrences(of: ">", with: "&gt;")))
    }
  }
}
