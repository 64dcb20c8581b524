// The layout pass of the stand-in: the view tree becomes nodes, which are sized and placed by the
// platform's rules for this subset:
// - a text wraps greedily at word boundaries to the width proposed to it and is as wide as its
//   longest line, each line 1.2 times the font size high;
// - a vertical stack proposes its own proposal to each child, is as wide as its widest child and
//   as high as its children plus the spacing between them, and places children by its alignment;
// - padding proposes the width less its insets and adds them to the child's size;
// - a frame of fixed width proposes that width, takes it, and centres its child in it;
// - a window takes the ideal size of its content.
// Text widths come from a table of advance widths that approximates the system font, not from
// real font metrics.
import Foundation

struct Environment {
  var font = Font.body
  var style = HierarchicalShapeStyle.primary
}

struct TextNode {
  let key: String
  let text: String
  let font: Font
  let style: HierarchicalShapeStyle
}

struct Insets {
  let top, leading, bottom, trailing: CGFloat
}

indirect enum Node {
  case text(TextNode)
  case group([Node])
  case vstack(HorizontalAlignment, CGFloat, [Node])
  case padding(Insets, Node)
  case frame(CGFloat?, CGFloat?, HorizontalAlignment, Node)
}

public struct Rect: Codable, Equatable, Sendable {
  public let x, y, width, height: Double
  public var maxX: Double { x + width }
  public var maxY: Double { y + height }
}

public struct PlacedText: Codable, Equatable, Sendable {
  public let key: String
  public let text: String
  public let font: String
  public let size: Double
  public let style: String
  public let frame: Rect
  public let lines: [String]
}

public struct PlacedBox: Codable, Equatable, Sendable {
  public let kind: String  // "vstack", "padding" or "frame"
  public let frame: Rect
}

public struct LayoutTree: Codable, Equatable, Sendable {
  public let title: String
  public let width: Double
  public let height: Double
  public let texts: [PlacedText]
  public let boxes: [PlacedBox]
}

// Advance widths in ems, by character class.
func advance(_ c: Character) -> CGFloat {
  switch c {
  case " ": 0.26
  case "i", "l", "j", "t", "f", "r", ".", ",", ":", ";", "!", "|", "'", "I": 0.3
  case "m", "w", "M", "W": 0.85
  case "~", ">", "<", "&": 0.6
  case _ where c.isUppercase: 0.66
  case _ where c.isNumber: 0.58
  default: 0.53
  }
}

func width(_ s: Substring, _ f: Font) -> CGFloat { s.reduce(0) { $0 + advance($1) } * f.size }

func wrap(_ t: TextNode, _ proposed: CGFloat) -> [String] {
  var lines: [String] = []
  var line = ""
  for word in t.text.split(separator: " ", omittingEmptySubsequences: false) {
    let candidate = line.isEmpty ? String(word) : line + " " + word
    if !line.isEmpty && width(Substring(candidate), t.font) > proposed {
      lines.append(line)
      line = String(word)
    } else {
      line = candidate
    }
  }
  lines.append(line)
  return lines
}

func lineHeight(_ f: Font) -> CGFloat { (f.size * 1.2).rounded() }

func size(_ n: Node, _ proposed: CGFloat) -> CGSize {
  switch n {
  case .text(let t):
    let lines = wrap(t, proposed)
    return CGSize(
      width: lines.map { width(Substring($0), t.font) }.max() ?? 0, height: CGFloat(lines.count) * lineHeight(t.font))
  case .group(let c): return size(.vstack(.center, 8, c), proposed)
  case .vstack(_, let spacing, let c):
    let sizes = c.map { size($0, proposed) }
    return CGSize(
      width: sizes.map(\.width).max() ?? 0,
      height: sizes.map(\.height).reduce(0, +) + spacing * CGFloat(max(0, c.count - 1)))
  case .padding(let i, let c):
    let s = size(c, proposed - i.leading - i.trailing)
    return CGSize(width: s.width + i.leading + i.trailing, height: s.height + i.top + i.bottom)
  case .frame(let w, let h, _, let c):
    let s = size(c, w ?? proposed)
    return CGSize(width: w ?? s.width, height: h ?? s.height)
  }
}

func place(
  _ n: Node, _ x: CGFloat, _ y: CGFloat, _ proposed: CGFloat, _ texts: inout [PlacedText], _ boxes: inout [PlacedBox]
) {
  let s = size(n, proposed)
  let frame = Rect(x: Double(x), y: Double(y), width: Double(s.width), height: Double(s.height))
  switch n {
  case .text(let t):
    let styles = ["primary", "secondary", "tertiary", "quaternary"]
    texts.append(
      PlacedText(
        key: t.key, text: t.text, font: t.font.name, size: Double(t.font.size), style: styles[t.style.level],
        frame: frame, lines: wrap(t, proposed)))
  case .group(let c): place(.vstack(.center, 8, c), x, y, proposed, &texts, &boxes)
  case .vstack(let alignment, let spacing, let c):
    boxes.append(PlacedBox(kind: "vstack", frame: frame))
    var cy = y
    for child in c {
      let cs = size(child, proposed)
      let dx: CGFloat =
        alignment == .leading ? 0 : alignment == .trailing ? s.width - cs.width : (s.width - cs.width) / 2
      place(child, x + dx, cy, proposed, &texts, &boxes)
      cy += cs.height + spacing
    }
  case .padding(let i, let c):
    boxes.append(PlacedBox(kind: "padding", frame: frame))
    place(c, x + i.leading, y + i.top, proposed - i.leading - i.trailing, &texts, &boxes)
  case .frame(let w, _, let alignment, let c):
    boxes.append(PlacedBox(kind: "frame", frame: frame))
    let cs = size(c, w ?? proposed)
    let dx: CGFloat = alignment == .leading ? 0 : alignment == .trailing ? s.width - cs.width : (s.width - cs.width) / 2
    place(c, x + dx, y + (s.height - cs.height) / 2, w ?? proposed, &texts, &boxes)
  }
}

// Lays out the scene's window: its title, its size and where each text and box lies in it.
@MainActor public func layout<S: Scene>(_ scene: S) -> LayoutTree {
  guard let w = scene as? any WindowScene else { return layout(scene.body) }
  return w.tree()
}

@MainActor protocol WindowScene {
  func tree() -> LayoutTree
}

extension WindowGroup: WindowScene {
  func tree() -> LayoutTree {
    let root = makeNode(content, Environment())
    let ideal = CGFloat.greatestFiniteMagnitude
    let s = size(root, ideal)
    var texts: [PlacedText] = []
    var boxes: [PlacedBox] = []
    place(root, 0, 0, ideal, &texts, &boxes)
    return LayoutTree(title: title, width: Double(s.width), height: Double(s.height), texts: texts, boxes: boxes)
  }
}

extension LayoutTree {
  public func json() -> String {
    let e = JSONEncoder()
    e.outputFormatting = [.prettyPrinted, .sortedKeys]
    return String(decoding: (try? e.encode(self)) ?? Data(), as: UTF8.self)
  }

  // The window as a picture: a title bar with the window's title above the laid-out content.
  public func svg() -> String {
    let bar = 28.0
    func esc(_ s: String) -> String {
      s.replacingOccurrences(of: "&", with: "&amp;").replacingOccurrences(of: "<", with: "&lt;")
        .replacingOccurrences(of: ">", with: "&gt;")
    }
    var out = """
      <svg xmlns="http://www.w3.org/2000/svg" width="\(Int(width))" height="\(Int(height + bar))">
      <rect width="\(Int(width))" height="\(Int(height + bar))" fill="#ececec"/>
      <rect width="\(Int(width))" height="\(Int(bar))" fill="#e3e3e3"/>
      <circle cx="14" cy="14" r="6" fill="#ff5f57"/><circle cx="34" cy="14" r="6" fill="#febc2e"/><circle cx="54" cy="14" r="6" fill="#28c840"/>
      <text x="\(width / 2)" y="18" text-anchor="middle" font-family="DejaVu Sans" font-weight="bold" font-size="13" fill="#4d4d4d">\(esc(title))</text>

      """
    for t in texts {
      let lh = (t.size * 1.2).rounded()
      let opacity = t.style == "primary" ? 0.85 : 0.5
      for (i, line) in t.lines.enumerated() {
        let baseline = bar + t.frame.y + Double(i) * lh + lh * 0.78
        out += """
          <text x="\(t.frame.x)" y="\(baseline)" font-family="DejaVu Sans Condensed" font-size="\(t.size)" \
          fill="#000000" fill-opacity="\(opacity)">\(esc(line))</text>

          """
      }
    }
    return out + "</svg>\n"
  }
}
