// The POSIX error numbers the module replies with, by their macOS values, so that a build on
// another system answers FSKit the same numbers. Statuses from the core pass through as they are.
import FSKit

let ENOENT_: Int32 = 2
let EIO_: Int32 = 5
let EEXIST_: Int32 = 17
let ENOTDIR_: Int32 = 20
let EINVAL_: Int32 = 22
let EROFS_: Int32 = 30
let ENOTSUP_: Int32 = 45
let EAUTH_: Int32 = 80
let ENOATTR_: Int32 = 93

func posix(_ code: Int32) -> any Error { fs_errorForPOSIXError(code) }

// Replies with a result, or with EIO when FSKit's validation refused to make one: an empty reply
// would leave the caller without an answer.
func answer<R>(_ result: R?, _ reply: (R?, (any Error)?) -> Void) {
  if let result { reply(result, nil) } else { reply(nil, posix(EIO_)) }
}

// Carries a value that FSKit hands to one call, and that only that call's work uses, onto the
// work queue.
struct Handed<T>: @unchecked Sendable {
  let value: T
  init(_ value: T) { self.value = value }
}
