#include "daemon/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "base/file_system.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "runtime/registration_file.h"
#include "runtime/runtime_dir.h"

namespace brindlex {

namespace {

// Opening flags for what the sweep looks into: a link in the place of a
// directory or file makes the open fail instead of leading elsewhere.
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in one directory but "." and "..", read from its own
// descriptor's duplicate; closed when released.
class DirectoryListing {
 public:
  static Result<DirectoryListing> open(const UniqueFd& dir) {
    ASSIGN_OR_RETURN(UniqueFd copy, dir.duplicate());
    DIR* stream = ::fdopendir(copy.get());
    if (stream == nullptr) return fail(Error::from_errno(errno));
    copy.release();  // the stream owns it now
    return DirectoryListing(stream);
  }

  // The next name, none at the end, or the error that stopped the listing.
  Result<std::optional<std::string>> next() {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(stream_.get());
      if (entry == nullptr) {
        if (errno != 0) return fail(Error::from_errno(errno));
        return std::optional<std::string>();
      }
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") return std::optional<std::string>(name);
    }
  }

 private:
  struct Closer {
    void operator()(DIR* stream) const { ::closedir(stream); }
  };
  explicit DirectoryListing(DIR* stream) : stream_(stream) {}
  std::unique_ptr<DIR, Closer> stream_;
};

Result<struct stat> status_no_follow(int dir_fd, const std::string& name) {
  struct stat status {};
  if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::from_errno(errno));
  return status;
}

// At least stale_runtime_age before `now`; a time in the future is not.
bool old_enough(const timespec& modified, const timespec& now) {
  const auto nanos = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  return nanos(now) - nanos(modified) >= stale_runtime_age;
}

// The names of the directory's entries when every one is a regular runtime
// file; none when anything else is there.
Result<std::optional<std::vector<std::string>>> list_runtime_files(const UniqueFd& dir) {
  using Files = std::optional<std::vector<std::string>>;
  ASSIGN_OR_RETURN(DirectoryListing listing, DirectoryListing::open(dir));
  std::vector<std::string> files;
  for (;;) {
    ASSIGN_OR_RETURN(std::optional<std::string> name, listing.next());
    if (!name) return Files(std::move(files));
    if (!is_runtime_file_name(utf8_lossy(*name))) return Files();
    ASSIGN_OR_RETURN(struct stat status, status_no_follow(dir.get(), *name));
    if (!S_ISREG(status.st_mode)) return Files();
    files.push_back(std::move(*name));
  }
}

// The listing saw a regular file or nothing under this name, but anything
// may have taken its place since: read_regular_file neither follows a link
// nor waits on a FIFO.
std::optional<Registration> read_candidate_registration(const UniqueFd& dir) {
  Result<std::string> text =
      read_regular_file(dir.get(), std::string(registration_file_name), max_registration_file_bytes);
  if (!text) return std::nullopt;
  return parse_registration(*text);
}

// The candidate's lock file, locked; an empty descriptor when there is no
// lock file; none when the directory is in use (lock_candidate_file).
Result<std::optional<UniqueFd>> take_lock(const UniqueFd& dir) {
  const std::string name(lock_file_name);
  UniqueFd lock(::openat(dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!lock) {
    if (errno == ENOENT) return std::optional<UniqueFd>(UniqueFd());
    return fail(Error::from_errno(errno));
  }
  return lock_candidate_file(dir, std::move(lock));
}

// The canonical path of the directory open as `dir`. Resolving the path
// anew could lead elsewhere if a link took the directory's place
// meanwhile, and the socket removed is named after this path.
Result<std::string> canonical_path_of(const std::string& path, const UniqueFd& dir) {
  ASSIGN_OR_RETURN(std::string canonical, canonical_path(path));
  struct stat opened {};
  struct stat named {};
  if (::fstat(dir.get(), &opened) != 0 || ::stat(canonical.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    return fail("the directory was replaced while it was examined");
  }
  return canonical;
}

Result<void> unlink_at(int dir_fd, const std::string& name, int flags) {
  if (::unlinkat(dir_fd, name.c_str(), flags) != 0) return fail(Error::from_errno(errno));
  return {};
}

// The runtime files, "service.lock" last so that the lock guards the
// directory until the rest has gone; the others in listing order.
Result<void> remove_runtime_files(const UniqueFd& dir, std::vector<std::string> files) {
  std::stable_partition(files.begin(), files.end(), [](const std::string& name) { return name != lock_file_name; });
  for (const std::string& name : files) {
    RETURN_IF_ERROR(unlink_at(dir.get(), name, 0));
  }
  return {};
}

struct Parent {
  std::string path;
  UniqueFd dir;
};

// One entry of the parent. A silent skip is success; what must be printed
// is the error.
Result<void> sweep_candidate(const Parent& parent, const std::string& name,
                             const std::optional<std::string>& own_canonical) {
  const std::string path = join_path(parent.path, name);
  if (own_canonical) {
    if (Result<std::string> canonical = canonical_path(path); canonical && *canonical == *own_canonical) return {};
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  ASSIGN_OR_RETURN(struct stat status, status_no_follow(parent.dir.get(), name));
  if (!S_ISDIR(status.st_mode) || !old_enough(status.st_mtim, now)) return {};

  UniqueFd dir(::openat(parent.dir.get(), name.c_str(), directory_flags));
  if (!dir) return fail(Error::from_errno(errno));
  ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> files, list_runtime_files(dir));
  if (!files) return {};

  ASSIGN_OR_RETURN(std::optional<UniqueFd> lock, take_lock(dir));
  if (!lock) return {};
  const std::optional<Registration> registration = read_candidate_registration(dir);
  if (!*lock && (!registration || pid_alive(registration->pid))) return {};

  ASSIGN_OR_RETURN(std::string canonical, canonical_path_of(path, dir));
  RETURN_IF_ERROR(remove_stale_socket(canonical, registration));
  RETURN_IF_ERROR(remove_runtime_files(dir, std::move(*files)));
  lock.reset();
  return unlink_at(parent.dir.get(), name, AT_REMOVEDIR);
}

}  // namespace

bool is_runtime_file_name(std::string_view name) {
  return name == lock_file_name || name == registration_file_name ||
         (name.starts_with("service.") && name.ends_with(".tmp"));
}

std::optional<Registration> parse_registration(std::string_view bytes) {
  Result<Registration> registration = deserialize_registration(bytes);
  if (!registration) return std::nullopt;
  return std::move(*registration);
}

Result<std::optional<UniqueFd>> lock_candidate_file(const UniqueFd& dir, UniqueFd lock) {
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return std::optional<UniqueFd>();
  ASSIGN_OR_RETURN(bool named, names_open_file(dir.get(), std::string(lock_file_name), lock.get()));
  if (!named) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move(lock));
}

Result<void> remove_stale_socket(const std::string& canonical_dir, const std::optional<Registration>& registration) {
  ASSIGN_OR_RETURN(std::string expected_name, socket_file_name_for(canonical_dir));
  std::string path;
  if (registration) {
    path = registration->socket;
  } else {
    ASSIGN_OR_RETURN(std::string dir, socket_dir());
    path = join_path(dir, expected_name);
  }
  // A path read from a file may hold a zero byte, which the system would
  // take as its end: such a path names nothing this sweep may touch.
  if (path.find('\0') != std::string::npos) return {};
  const std::optional<std::string> parent = parent_path(path);
  const std::string file = path.substr(path.rfind('/') + 1);
  if (!parent || file != expected_name) return {};

  UniqueFd dir(::open(parent->empty() ? "." : parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  Result<struct stat> status = status_no_follow(dir.get(), file);
  if (!status || !S_ISSOCK(status->st_mode) || status->st_uid != ::geteuid()) return {};
  return unlink_at(dir.get(), file, 0);
}

void sweep_stale_runtime_dirs(const std::string& runtime_dir) {
  std::optional<std::string> parent_dir = parent_path(runtime_dir);
  if (!parent_dir) return;
  Parent parent{*parent_dir, UniqueFd(::open(parent_dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
  if (!parent.dir) return;
  Result<DirectoryListing> listing = DirectoryListing::open(parent.dir);
  if (!listing) return;
  Result<std::string> own = canonical_path(runtime_dir);
  const std::optional<std::string> own_canonical = own ? std::optional(*own) : std::nullopt;
  for (;;) {
    // A listing that breaks off cannot be trusted to go on.
    Result<std::optional<std::string>> name = listing->next();
    if (!name || !*name) return;
    if (Result<void> swept = sweep_candidate(parent, **name, own_canonical); !swept) {
      print_error_line(cat("brindlex-pty could not remove stale runtime ", join_path(parent.path, **name), ": ",
                           swept.error().to_string()));
    }
  }
}

}  // namespace brindlex
