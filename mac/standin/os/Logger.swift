// The unified-logging surface the module writes through: `Logger` with interpolated messages and
// privacy marks. On Linux every line goes to a process-wide sink that tests read; a value not
// marked public shows as "<private>", as it would in the system log.
import Foundation

public enum OSLogType: Sendable, Equatable {
  case debug, info, `default`, error, fault
}

public struct OSLogPrivacy: Sendable, Equatable {
  enum Kind { case `public`, `private`, auto }
  let kind: Kind
  public static let `public` = OSLogPrivacy(kind: .public)
  public static let `private` = OSLogPrivacy(kind: .private)
  public static let auto = OSLogPrivacy(kind: .auto)
}

public struct OSLogInterpolation: StringInterpolationProtocol, Sendable {
  var text = ""
  public init(literalCapacity: Int, interpolationCount: Int) {}
  public mutating func appendLiteral(_ literal: String) { text += literal }
  // Dynamic text is private unless marked otherwise; numbers are public, as on the platform.
  public mutating func appendInterpolation(
    _ value: @autoclosure @escaping () -> String, privacy: OSLogPrivacy = .auto
  ) {
    text += privacy == .public ? value() : "<private>"
  }
  public mutating func appendInterpolation<T: BinaryInteger>(
    _ value: @autoclosure @escaping () -> T, privacy: OSLogPrivacy = .auto
  ) {
    text += privacy == .private ? "<private>" : String(value())
  }
}

public struct OSLogMessage: ExpressibleByStringInterpolation, ExpressibleByStringLiteral, Sendable {
  let text: String
  public init(stringInterpolation: OSLogInterpolation) { text = stringInterpolation.text }
  public init(stringLiteral value: String) { text = value }
}

public struct Logger: Sendable {
  let subsystem: String
  let category: String
  public init(subsystem: String, category: String) {
    self.subsystem = subsystem
    self.category = category
  }
  public func log(level: OSLogType, _ message: OSLogMessage) {
    LogSink.shared.add(LogRecord(subsystem: subsystem, category: category, level: level, text: message.text))
  }
  public func debug(_ message: OSLogMessage) { log(level: .debug, message) }
  public func info(_ message: OSLogMessage) { log(level: .info, message) }
  public func notice(_ message: OSLogMessage) { log(level: .default, message) }
  public func error(_ message: OSLogMessage) { log(level: .error, message) }
  public func fault(_ message: OSLogMessage) { log(level: .fault, message) }
}

@_spi(Harness) public struct LogRecord: Sendable, Equatable {
  public let subsystem: String
  public let category: String
  public let level: OSLogType
  public let text: String
}

// Every line logged in the process, in order.
@_spi(Harness) public final class LogSink: @unchecked Sendable {
  public static let shared = LogSink()
  private let lock = NSLock()
  private var records: [LogRecord] = []  // guarded by lock
  func add(_ r: LogRecord) {
    lock.lock()
    records.append(r)
    lock.unlock()
  }
  public var all: [LogRecord] {
    lock.lock()
    defer { lock.unlock() }
    return records
  }
}
