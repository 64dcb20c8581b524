// Extended attributes: on the volume root two reserved names read the mount's status and its
// conflict log from the core; every other attribute lives in memory on its Item only.
import CDriveCore
import FSKit
import Foundation

let statusXattr = "sh.corvane.drive.status"
let conflictsXattr = "sh.corvane.drive.conflicts"

extension DriveVolume: FSVolume.XattrHandler {
  public func getXattr(
    named name: FSFileName, of item: FSItem, context: FSContext,
    replyHandler reply: @escaping @Sendable (FSGetXattrResult?, (any Error)?) -> Void
  ) {
    guard let it = own(item), let n = name.string else { return reply(nil, posix(EINVAL_)) }
    if it === root && (n == statusXattr || n == conflictsXattr) {
      return work.async { [self] in
        let h = mountHandle
        if h == 0 { return reply(nil, posix(EIO_)) }
        guard let text = n == statusXattr ? dc_status(h) : dc_conflicts(h) else { return reply(nil, posix(EIO_)) }
        let value = Data(bytes: text, count: strlen(text))
        free(text)
        answer(FSGetXattrResult(xattrValue: value), reply)
      }
    }
    guard let value = locked({ it.xattrs[n] }) else { return reply(nil, posix(ENOATTR_)) }
    answer(FSGetXattrResult(xattrValue: value), reply)
  }

  public func setXattr(
    named name: FSFileName, to value: Data?, on item: FSItem, policy: FSVolume.SetXattrPolicy,
    context: FSContext, replyHandler reply: @escaping @Sendable (FSSetXattrResult?, (any Error)?) -> Void
  ) {
    guard let it = own(item), let n = name.string else { return reply(nil, posix(EINVAL_)) }
    let status: Int32 = locked {
      let held = it.xattrs[n] != nil
      switch policy {
      case .delete:
        if !held { return ENOATTR_ }
        it.xattrs[n] = nil
        return 0
      case .mustReplace where !held: return ENOATTR_
      case .mustCreate where held: return EEXIST_
      default:
        it.xattrs[n] = value ?? Data()
        return 0
      }
    }
    if status != 0 { return reply(nil, posix(status)) }
    answer(FSSetXattrResult(freeSpace: nil), reply)
  }

  public func listXattrs(
    of item: FSItem, context: FSContext,
    replyHandler reply: @escaping @Sendable (FSListXattrsResult?, (any Error)?) -> Void
  ) {
    guard let it = own(item) else { return reply(nil, posix(EINVAL_)) }
    let names = locked { it.xattrs.keys.sorted() }
    answer(FSListXattrsResult(xattrNames: names.map { FSFileName(string: $0) }), reply)
  }
}
