// Small helpers for byte-string paths and whole-file transfers over open
// descriptors: joining and splitting paths lexically, canonical paths,
// writing a buffer in full or at once without waiting (through a
// non-blocking description of its own where need be), reading a file whole
// up to a limit, reading a file that must be a regular one, telling whether
// a name still leads to an open file, the path that leads to an open file
// itself. Paths are byte strings and need not be UTF-8. Pure or
// descriptor-local; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brindlex {

// `base` joined with `path`; `path` itself when it is absolute or `base` is
// empty.
std::string join_path(std::string_view base, std::string_view path);

// The path without its last component, trailing slashes ignored: "/a/b/"
// gives "/a", "a" gives "", "/a" gives "/". None for "/" and "".
std::optional<std::string> parent_path(std::string_view path);

// A path taken apart at its last component, the way the system reads
// components: repeated and trailing "/" and trailing "." components do not
// count, so "a/b/." gives "a" and "b". None when that component is no
// normal name: "", ".", "..", "/" and "a/.." have none.
struct LastComponent {
  std::string parent;  // "" for a single relative name, "/" for a name under the root
  std::string name;
};
std::optional<LastComponent> split_last_component(std::string_view path);

// The canonical form of `path` (realpath: absolute, links resolved), or the
// system's error.
Result<std::string> canonical_path(const std::string& path);

// Writes every byte, repeating a write interrupted by a signal; a write
// that makes no progress fails with "failed to write whole buffer". Errors
// of the system carry their errno.
Result<void> write_all(int fd, std::string_view data);

// Writes `data` in one write that waits for no reader, for a writer that
// must not be held up by the other end (a pipe nobody reads, a terminal
// whose output is stopped): what does not fit now fails with the system's
// EAGAIN, a part of it with "failed to write whole buffer"; nothing is
// retried. The flags of `fd`'s open file description, which other
// processes may share, stay as they are: a socket is sent to with
// MSG_DONTWAIT (and MSG_NOSIGNAL), a regular file or block device, which
// waits for no reader, is written as it is, and so is a description that
// is non-blocking already; anything else (a pipe, a terminal) is written
// through reopen_without_waiting, and where that cannot be had (no procfs,
// no permission, no descriptor free) its error is the result and nothing
// is written.
Result<void> write_without_waiting(int fd, std::string_view data);

// A description of the file open as `fd` of its own, write-only and
// non-blocking (close-on-exec, never a controlling terminal), opened anew
// through proc_fd_path: what write_without_waiting writes a pipe or a
// terminal through, and a caller may keep to write through later.
Result<UniqueFd> reopen_without_waiting(int fd);

// Everything up to the end of the file. A file longer than `limit` fails
// with "file is longer than {limit} bytes" before more than `limit` + 1
// bytes are held, so no file makes the caller allocate without bound.
Result<std::string> read_to_end(int fd, std::size_t limit);

// The whole of the regular file at `path` (taken from the directory open
// as `dir_fd` when relative; AT_FDCWD for the working directory), as
// read_to_end reads it. For files others may have put in place: a link at
// the last component is not followed (ELOOP), and the open never waits, so
// a FIFO or a device there cannot hang the caller (nor become its
// controlling terminal); anything but a regular file then fails with "not
// a regular file".
Result<std::string> read_regular_file(int dir_fd, const std::string& path, std::size_t limit);

// Whether `path` (taken from the directory open as `dir_fd` when relative,
// a link at its last component not followed) still names the file open as
// `fd`: the same device and inode. False when nothing or another file is
// there now, the file having been unlinked or replaced since it was
// opened; the system's error when the path cannot be looked up otherwise.
Result<bool> names_open_file(int dir_fd, const std::string& path, int fd);

// "/proc/self/fd/{fd}", which leads to the very file open as `fd`, whatever
// names it has now. Only on procfs: elsewhere that path could lead
// anywhere, so it fails with "/proc/self/fd is not on procfs", or with the
// statfs error as the cause of "failed to check that /proc/self/fd is on
// procfs".
Result<std::string> proc_fd_path(int fd);

}  // namespace brindlex
