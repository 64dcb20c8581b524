// The reference drive service for the tests: one `corvane serve` per test process on a loopback
// port, with its data and the mounts' cache folders in a folder of its own.
//
// The service runs under a shell that reads a pipe this process holds open and never writes:
// when this process ends, however it ends, the pipe closes and the shell stops the service and
// removes the folder.
import Foundation

public struct HarnessError: Error, CustomStringConvertible {
  public let description: String
  public init(_ d: String) { description = d }
}

public final class Service: Sendable {
  public let url: String
  public let token: String
  public let folder: String
  private let process: Process
  private let keepAlive: Pipe

  public static let shared: Result<Service, HarnessError> = Result { try Service() }.mapError {
    $0 as? HarnessError ?? HarnessError("\($0)")
  }

  // The shared service, or a failure with the reason it could not start.
  public static func get() throws -> Service { try shared.get() }

  private init() throws {
    let repo = URL(fileURLWithPath: #filePath).deletingLastPathComponent().deletingLastPathComponent()
      .deletingLastPathComponent().path
    let env = ProcessInfo.processInfo.environment
    let build = env["CORVANE_BUILD"] ?? repo + "/build"
    let corvane = build + "/cli/corvane"
    guard FileManager.default.isExecutableFile(atPath: corvane) else {
      throw HarnessError("\(corvane) is missing: build the C++ tree first (CORVANE_BUILD names its folder)")
    }
    var template = Array(((env["TEST_TMPDIR"] ?? NSTemporaryDirectory()) + "/corvane-swift.XXXXXX").utf8CString)
    guard let made = mkdtemp(&template) else { throw HarnessError("no temporary folder: errno \(errno)") }
    folder = String(cString: made)
    // Mount folders go beneath the user's caches folder, which is here for the tests.
    setenv("XDG_CACHE_HOME", folder + "/cache", 1)
    let out = folder + "/serve.out"
    _ = FileManager.default.createFile(atPath: out, contents: nil)
    process = Process()
    process.executableURL = URL(fileURLWithPath: "/bin/sh")
    process.arguments = [
      "-c", "d=$1; shift; \"$@\" & s=$!; cat >/dev/null; kill $s 2>/dev/null; wait $s; rm -rf \"$d\"", "sh",
      folder, corvane, "serve", "--data", folder + "/data", "--listen", "127.0.0.1:0",
    ]
    keepAlive = Pipe()
    process.standardInput = keepAlive
    process.standardOutput = FileHandle(forWritingAtPath: out)
    process.standardError = FileHandle(forWritingAtPath: out)
    try process.run()
    var url: String?
    var tokenFile: String?
    let deadline = Date().addingTimeInterval(30)
    while url == nil && Date() < deadline && process.isRunning {
      let text = (try? String(contentsOfFile: out, encoding: .utf8)) ?? ""
      for line in text.split(separator: "\n") {
        if line.hasPrefix("listening on ") { url = String(line.dropFirst("listening on ".count)) }
        if let r = line.range(of: "its token is in ") { tokenFile = String(line[r.upperBound...]) }
      }
      if url == nil { usleep(20_000) }
    }
    guard let url, let tokenFile,
      let token = try? String(contentsOfFile: tokenFile, encoding: .utf8).trimmingCharacters(
        in: .whitespacesAndNewlines)
    else {
      let text = (try? String(contentsOfFile: out, encoding: .utf8)) ?? ""
      throw HarnessError("corvane serve did not start within 30 s: \(text)")
    }
    self.url = url
    self.token = token
  }

  // The address of a port on which nothing listens: a bound socket that never listens, kept
  // bound so that no other program takes the port meanwhile.
  public static func deadAddress() -> (url: String, close: () -> Void) {
    let fd = socket(AF_INET, Int32(SOCK_STREAM.rawValue), 0)
    var a = sockaddr_in()
    a.sin_family = sa_family_t(AF_INET)
    a.sin_addr.s_addr = inet_addr("127.0.0.1")
    var n = socklen_t(MemoryLayout<sockaddr_in>.size)
    _ = withUnsafeMutablePointer(to: &a) {
      $0.withMemoryRebound(to: sockaddr.self, capacity: 1) { p in
        bind(fd, p, n)
        return getsockname(fd, p, &n)
      }
    }
    return ("http://127.0.0.1:\(UInt16(bigEndian: a.sin_port))", { Foundation.close(fd) })
  }
}
