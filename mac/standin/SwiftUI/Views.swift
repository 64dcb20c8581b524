// The part of the declarative UI framework that the host app's window uses, with the same
// signatures: views, the view builder, texts with localizable keys, a vertical stack, fonts,
// styles, padding and frames, scenes and the app. On Linux an app's main lays its scene out and
// writes the result (see Layout.swift).
import Foundation

public typealias CGFloat = Foundation.CGFloat

@MainActor @preconcurrency public protocol View {
  associatedtype Body: View
  @ViewBuilder var body: Body { get }
}

extension Never: View {
  public var body: Never { fatalError("a primitive view has no body") }
}

// Views the layout understands directly; every other view is laid out through its body.
@MainActor protocol PrimitiveView {
  func node(_ env: Environment) -> Node
}

@resultBuilder public enum ViewBuilder {
  public static func buildExpression<C: View>(_ c: C) -> C { c }
  public static func buildBlock<C: View>(_ c: C) -> C { c }
  public static func buildBlock<each C: View>(_ c: repeat each C) -> TupleView<(repeat each C)> {
    var views: [any View] = []
    for v in repeat each c { views.append(v) }
    return TupleView(views: views)
  }
}

public struct TupleView<T>: View, PrimitiveView {
  nonisolated(unsafe) let views: [any View]
  nonisolated init(views: [any View]) { self.views = views }
  public var body: Never { fatalError("a primitive view has no body") }
  func node(_ env: Environment) -> Node { .group(views.map { makeNode($0, env) }) }
}

public struct LocalizedStringKey: ExpressibleByStringLiteral, ExpressibleByStringInterpolation, Hashable, Sendable {
  let key: String
  public init(_ value: String) { key = value }
  public init(stringLiteral value: String) { key = value }
}

public struct Font: Hashable, Sendable {
  public let name: String
  public let size: CGFloat
  // The sizes of the platform's text styles.
  public static let largeTitle = Font(name: "largeTitle", size: 26)
  public static let title = Font(name: "title", size: 22)
  public static let title2 = Font(name: "title2", size: 17)
  public static let title3 = Font(name: "title3", size: 15)
  public static let headline = Font(name: "headline", size: 13)
  public static let body = Font(name: "body", size: 13)
  public static let callout = Font(name: "callout", size: 12)
  public static let subheadline = Font(name: "subheadline", size: 11)
  public static let footnote = Font(name: "footnote", size: 10)
  public static let caption = Font(name: "caption", size: 10)
  public static let caption2 = Font(name: "caption2", size: 10)
}

public protocol ShapeStyle: Sendable {}

public struct HierarchicalShapeStyle: ShapeStyle, Hashable {
  let level: Int
  public static let primary = HierarchicalShapeStyle(level: 0)
  public static let secondary = HierarchicalShapeStyle(level: 1)
  public static let tertiary = HierarchicalShapeStyle(level: 2)
  public static let quaternary = HierarchicalShapeStyle(level: 3)
}

extension ShapeStyle where Self == HierarchicalShapeStyle {
  public static var primary: HierarchicalShapeStyle { HierarchicalShapeStyle.primary }
  public static var secondary: HierarchicalShapeStyle { HierarchicalShapeStyle.secondary }
}

public struct HorizontalAlignment: Hashable, Sendable {
  let value: Int
  public static let leading = HorizontalAlignment(value: 0)
  public static let center = HorizontalAlignment(value: 1)
  public static let trailing = HorizontalAlignment(value: 2)
}

public struct Alignment: Hashable, Sendable {
  public let horizontal: HorizontalAlignment
  public static let center = Alignment(horizontal: .center)
  public static let leading = Alignment(horizontal: .leading)
  public static let trailing = Alignment(horizontal: .trailing)
}

public struct Text: View, PrimitiveView {
  let key: String
  let verbatim: Bool
  var font: Font?
  public init(_ key: LocalizedStringKey, tableName: String? = nil, bundle: Bundle? = nil, comment: StaticString? = nil)
  {
    self.key = key.key
    verbatim = false
  }
  public init(verbatim content: String) {
    key = content
    verbatim = true
  }
  public init<S: StringProtocol>(_ content: S) {
    key = String(content)
    verbatim = true
  }
  public func font(_ font: Font?) -> Text {
    var t = self
    t.font = font
    return t
  }
  public var body: Never { fatalError("a primitive view has no body") }

  // The text shown: the key's translation in the app's default table, or the key itself.
  var shown: String { verbatim ? key : Bundle.main.localizedString(forKey: key, value: nil, table: nil) }

  func node(_ env: Environment) -> Node {
    .text(TextNode(key: key, text: shown, font: font ?? env.font, style: env.style))
  }
}

public struct VStack<Content: View>: View, PrimitiveView {
  let alignment: HorizontalAlignment
  let spacing: CGFloat?
  let content: Content
  public init(alignment: HorizontalAlignment = .center, spacing: CGFloat? = nil, @ViewBuilder content: () -> Content) {
    self.alignment = alignment
    self.spacing = spacing
    self.content = content()
  }
  public var body: Never { fatalError("a primitive view has no body") }
  func node(_ env: Environment) -> Node {
    let children: [Node]
    if case .group(let c) = makeNode(content, env) { children = c } else { children = [makeNode(content, env)] }
    // Without a stated spacing the platform picks one; 8 is its usual default between texts.
    return .vstack(alignment, spacing ?? 8, children)
  }
}

public struct ModifiedContent<Content: View, Modifier>: View, PrimitiveView {
  let content: Content
  let apply: @MainActor (Node?, Environment) -> Node
  public var body: Never { fatalError("a primitive view has no body") }
  func node(_ env: Environment) -> Node { apply(nil, env) }
}

public enum PaddingModifier {}
public enum FrameModifier {}
public enum EnvironmentModifier {}

public struct Edge {
  public struct Set: OptionSet, Sendable {
    public let rawValue: Int
    public init(rawValue: Int) { self.rawValue = rawValue }
    public static let top = Set(rawValue: 1)
    public static let leading = Set(rawValue: 2)
    public static let bottom = Set(rawValue: 4)
    public static let trailing = Set(rawValue: 8)
    public static let horizontal: Set = [.leading, .trailing]
    public static let vertical: Set = [.top, .bottom]
    public static let all: Set = [.top, .leading, .bottom, .trailing]
  }
}

extension View {
  public func padding(_ length: CGFloat) -> ModifiedContent<Self, PaddingModifier> { padding(.all, length) }
  public func padding(_ edges: Edge.Set = .all, _ length: CGFloat? = nil) -> ModifiedContent<Self, PaddingModifier> {
    let l = length ?? 16
    let insets = Insets(
      top: edges.contains(.top) ? l : 0, leading: edges.contains(.leading) ? l : 0,
      bottom: edges.contains(.bottom) ? l : 0, trailing: edges.contains(.trailing) ? l : 0)
    return ModifiedContent(content: self) { _, env in .padding(insets, makeNode(self, env)) }
  }
  public func frame(width: CGFloat? = nil, height: CGFloat? = nil, alignment: Alignment = .center)
    -> ModifiedContent<Self, FrameModifier>
  {
    ModifiedContent(content: self) { _, env in .frame(width, height, alignment.horizontal, makeNode(self, env)) }
  }
  public func font(_ font: Font?) -> ModifiedContent<Self, EnvironmentModifier> {
    ModifiedContent(content: self) { _, env in
      var e = env
      if let font { e.font = font }
      return makeNode(self, e)
    }
  }
  public func foregroundStyle<S: ShapeStyle>(_ style: S) -> ModifiedContent<Self, EnvironmentModifier> {
    ModifiedContent(content: self) { _, env in
      var e = env
      e.style = (style as? HierarchicalShapeStyle) ?? .primary
      return makeNode(self, e)
    }
  }
}

@MainActor func makeNode(_ v: any View, _ env: Environment) -> Node {
  if let p = v as? any PrimitiveView { return p.node(env) }
  return makeNode(v.body, env)
}

@MainActor @preconcurrency public protocol Scene {
  associatedtype Body: Scene
  @SceneBuilder var body: Body { get }
}

extension Never: Scene {}

@resultBuilder public enum SceneBuilder {
  public static func buildBlock<C: Scene>(_ c: C) -> C { c }
}

public struct WindowGroup<Content: View>: Scene {
  let title: String
  let content: Content
  public init(_ titleKey: LocalizedStringKey, @ViewBuilder content: () -> Content) {
    title = Bundle.main.localizedString(forKey: titleKey.key, value: nil, table: nil)
    self.content = content()
  }
  public init(_ titleKey: LocalizedStringKey, id: String, @ViewBuilder content: () -> Content) {
    self.init(titleKey, content: content)
  }
  public var body: Never { fatalError("a primitive scene has no body") }
}

@MainActor @preconcurrency public protocol App {
  associatedtype Body: Scene
  @SceneBuilder var body: Body { get }
  init()
}

extension App {
  // On Linux there is no window server: the app lays out its window and writes it, as SVG with
  // "--render FILE.svg", otherwise as JSON on the standard output.
  @MainActor public static func main() {
    let tree = layout(Self().body)
    let args = CommandLine.arguments
    if let i = args.firstIndex(of: "--render"), i + 1 < args.count {
      try? tree.svg().write(toFile: args[i + 1], atomically: true, encoding: .utf8)
    } else {
      print(tree.json())
    }
  }
}
