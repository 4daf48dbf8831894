/*
 * Keeps a request body as it arrives. append() holds the bytes in a string whose buffer is counted
 * in the memory share before it grows, until the in-memory limit would be passed. Past that limit,
 * it writes the buffered bytes and the new ones to an unlinked temporary file, counted in the disk
 * share by blocks. view() gives the whole body, mapping the file once, and read_at() copies pieces
 * from either store. The moves hand over the descriptor and the mapping, so only one object ever
 * closes them.
 */
#include "proxy/http/request_body.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "proxy/core/log_line.h"

namespace hearthkin::proxy {
namespace {

// A file no other process can open: O_TMPFILE where the file system has it, else a
// named file unlinked at once.
int open_unlinked(const std::string& dir) {
  // On any failure here, not only a missing O_TMPFILE, the mkostemp fallback is tried.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0)
    return fd;
  std::string name = dir + "/hearthkin-body-XXXXXX";
  // mkostemp writes the chosen name over the X's in name's buffer, so unlink removes the file
  // actually made.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0)
    ::unlink(name.c_str());
  return fd;
}

}  // namespace

// The moved-from body is left with no descriptor, no mapping and no cost, so its destructor closes
// nothing.
RequestBody::RequestBody(RequestBody&& other) noexcept
    : in_memory_(other.in_memory_),
      expected_(other.expected_),
      memory_(std::move(other.memory_)),
      buffer_cost_(std::exchange(other.buffer_cost_, 0)),
      disk_(std::move(other.disk_)),
      temp_dir_(std::move(other.temp_dir_)),
      text_(std::move(other.text_)),
      size_(std::exchange(other.size_, 0)),
      failure_(std::move(other.failure_)),
      fd_(std::exchange(other.fd_, -1)),
      map_(std::exchange(other.map_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)) {}

RequestBody& RequestBody::operator=(RequestBody&& other) noexcept {
  if (this != &other) {
    // This body's own file and mapping are released before the other's are taken over, or they
    // would leak.
    close_file();
    in_memory_ = other.in_memory_;
    expected_ = other.expected_;
    memory_ = std::move(other.memory_);
    buffer_cost_ = std::exchange(other.buffer_cost_, 0);
    disk_ = std::move(other.disk_);
    temp_dir_ = std::move(other.temp_dir_);
    text_ = std::move(other.text_);
    size_ = std::exchange(other.size_, 0);
    failure_ = std::move(other.failure_);
    fd_ = std::exchange(other.fd_, -1);
    map_ = std::exchange(other.map_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

RequestBody::~RequestBody() {
  close_file();
}

std::size_t RequestBody::memory_for(std::size_t bytes) {
  // The string's terminating zero is allocated with it.
  return bytes == 0 ? 0 : BodyBudget::allocation(bytes + 1);
}

std::size_t RequestBody::disk_for(std::size_t bytes) {
  return BodyBudget::blocks(bytes);
}

void RequestBody::configure(std::size_t in_memory, std::size_t expected, BodyBudget::Share memory,
                            std::string temp_dir) {
  in_memory_ = in_memory;
  // An announced length can never make the first buffer larger than the in-memory part.
  expected_ = std::min(expected, in_memory);
  memory_ = std::move(memory);
  temp_dir_ = std::move(temp_dir);
}

void RequestBody::count_file_in(BodyBudget::Share disk) {
  disk_ = std::move(disk);
}

RequestBody::Trouble RequestBody::append(std::string_view bytes) {
  if (in_file())
    return append_to_file(bytes);
  // With in_memory_ 1000, 900 bytes held and 200 arriving, need is 1100, so the whole body goes to
  // a file.
  std::size_t need = text_.size() + bytes.size();
  if (need > in_memory_)
    return spill(bytes);
  if (need > text_.capacity() && !grow_buffer(need))
    return Trouble::OverBudget;
  text_.append(bytes);
  size_ += bytes.size();
  return Trouble::None;
}

// The buffer is counted as what it takes from the allocator, before it is taken: at once
// as large as the header announced, else doubled, never past the in-memory part. While
// the bytes move into a larger buffer, both are held, and counted.
bool RequestBody::grow_buffer(std::size_t need) {
  // With capacity 64, need 70, expected_ 0 and in_memory_ 1000, this gives max(70, 128, 0) = 128.
  std::size_t capacity = std::min(std::max({need, 2 * text_.capacity(), expected_}), in_memory_);
  std::size_t cost = memory_for(capacity);
  // The old and new buffers are both held during the copy, so both are counted; on refusal the
  // body is unchanged.
  if (!memory_.grow_to(buffer_cost_ + cost))
    return false;
  std::string larger;
  larger.reserve(capacity);
  larger.append(text_);
  text_.swap(larger);
  // Swapping with an empty string frees the old buffer's memory, which clear() would keep.
  std::string().swap(larger);
  buffer_cost_ = cost;
  memory_.shrink_to(cost);
  return true;
}

RequestBody::Trouble RequestBody::spill(std::string_view more) {
  // The file will hold the buffered bytes as well, so the budget is asked for all of size_ plus
  // the new bytes.
  if (!disk_.grow_to(disk_for(size_ + more.size()))) {
    failure_ = "the body's temporary file would pass the budget";
    return Trouble::StorageFull;
  }
  fd_ = open_unlinked(temp_dir_);
  if (fd_ < 0)
    return storage_trouble("cannot make a temporary file in ", errno);
  if (!write_file(text_) || !write_file(more)) {
    // errno is saved first, since close_file() may change it.
    int error = errno;
    close_file();
    return storage_trouble("cannot write a temporary file in ", error);
  }
  // size_ already counts the buffered bytes; only the new ones are added.
  size_ += more.size();
  std::string().swap(text_);
  buffer_cost_ = 0;
  memory_.release();
  return Trouble::None;
}

RequestBody::Trouble RequestBody::append_to_file(std::string_view bytes) {
  if (!disk_.grow_to(disk_for(size_ + bytes.size()))) {
    failure_ = "the body's temporary file would pass the budget";
    return Trouble::StorageFull;
  }
  if (!write_file(bytes))
    return storage_trouble("cannot write a temporary file in ", errno);
  size_ += bytes.size();
  return Trouble::None;
}

// A file system without room (or a file past its size limit) is full; anything else is
// a failing one.
RequestBody::Trouble RequestBody::storage_trouble(const char* what, int error) {
  failure_ = what + temp_dir_ + ": " + std::strerror(error);
  // ENOSPC and EDQUOT mean no room; EFBIG means the file passed its size limit.
  bool full = error == ENOSPC || error == EDQUOT || error == EFBIG;
  return full ? Trouble::StorageFull : Trouble::StorageFailed;
}

bool RequestBody::write_file(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR)
      continue;
    // A write of zero bytes gets an errno, so storage_trouble() has a cause to report.
    if (n == 0)
      errno = EIO;
    if (n <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<std::string_view, std::string> RequestBody::view() {
  if (!in_file())
    return std::string_view(text_);
  // mmap rejects a zero length, so an empty file is given as an empty view.
  if (size_ == 0)
    return std::string_view();
  // The mapping is made once; bytes appended after it are not in the view until unmap() and view()
  // again.
  if (map_ == nullptr) {
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (map == MAP_FAILED)
      return fail(std::string("cannot map the stored body: ") + std::strerror(errno));
    map_ = map;
    mapped_ = size_;
  }
  return std::string_view(static_cast<const char*>(map_), mapped_);
}

void RequestBody::unmap() {
  if (map_ != nullptr)
    ::munmap(map_, mapped_);
  map_ = nullptr;
  mapped_ = 0;
}

std::size_t RequestBody::read_at(std::size_t offset, char* out, std::size_t count) const {
  if (offset >= size_)
    return 0;
  // With size_ 10, offset 8 and count 5, only 2 bytes are read.
  count = std::min(count, size_ - offset);
  if (!in_file()) {
    std::memcpy(out, text_.data() + offset, count);
    return count;
  }
  while (true) {
    ssize_t n = ::pread(fd_, out, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR)
      continue;
    // pread may return fewer bytes than asked; a failure reads as 0, like the end.
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
}

void RequestBody::close_file() {
  // The mapping is removed before its descriptor is closed.
  unmap();
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

}  // namespace hearthkin::proxy
