// An FSKit item standing for one inode of the core, and the item identifiers and attributes made
// from the core's attribute records.
import CDriveCore
import FSKit
import Foundation

final class Item: FSItem, @unchecked Sendable {
  let ino: UInt64
  // The fields below are guarded by the volume's lock.
  var parent: UInt64
  var isDir: Bool
  var opened = false
  var cacheMode: FSVolume.DataCacheMode = .none
  var coherency: FSVolume.KernelCacheCoherencyType = .noCache
  var xattrs: [String: Data] = [:]
  var listing: [(name: String, attr: dc_attr)] = []
  var listingVerifier: UInt64 = 0  // the folder's verifier taken before `listing` was read

  init(ino: UInt64, parent: UInt64, isDir: Bool) {
    self.ino = ino
    self.parent = parent
    self.isDir = isDir
  }
}

let modeTypeMask: UInt32 = 0o170000
let modeDirectory: UInt32 = 0o040000
let modeSymlink: UInt32 = 0o120000
let modeFIFO: UInt32 = 0o010000
let modeSocket: UInt32 = 0o140000
let modeCharDevice: UInt32 = 0o020000
let modeBlockDevice: UInt32 = 0o060000

func isDirectory(_ a: dc_attr) -> Bool { a.mode & modeTypeMask == modeDirectory }

// FSKit's numbers for the core's inodes: the volume root is 2 and its parent 1, so the core's
// inodes are moved past them.
func itemID(_ ino: UInt64) -> FSItem.Identifier { ino == 0 ? .rootDirectory : FSItem.Identifier(ino + 100) }
func parentID(_ parent: UInt64) -> FSItem.Identifier { itemID(parent) }

func itemType(_ mode: UInt32) -> FSItem.ItemType {
  switch mode & modeTypeMask {
  case modeDirectory: .directory
  case modeSymlink: .symlink
  case modeFIFO: .fifo
  case modeSocket: .socket
  case modeCharDevice: .charDevice
  case modeBlockDevice: .blockDevice
  default: .file
  }
}

func timespecOf(_ t: Int64) -> timespec {
  timespec(tv_sec: Int(t / 1_000_000_000), tv_nsec: Int(t % 1_000_000_000))
}

func attributes(_ a: dc_attr, parent: UInt64) -> FSItem.Attributes {
  let r = FSItem.Attributes()
  r.type = itemType(a.mode)
  r.mode = a.mode & 0o7777
  r.uid = a.uid
  r.gid = a.gid
  r.linkCount = a.nlink
  r.flags = 0
  r.size = a.size
  r.allocSize = a.size / 4096 * 4096 + (a.size % 4096 == 0 ? 0 : 4096)
  r.fileID = itemID(a.ino)
  r.parentID = parentID(parent)
  r.modifyTime = timespecOf(a.mtime)
  r.changeTime = timespecOf(a.ctime)
  r.accessTime = timespecOf(a.atime)
  r.birthTime = timespecOf(min(a.ctime, a.mtime))
  return r
}
