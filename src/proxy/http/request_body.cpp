#include "proxy/http/request_body.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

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
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0)
    return fd;
  std::string name = dir + "/hearthkin-body-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0)
    ::unlink(name.c_str());
  return fd;
}

}  // namespace

RequestBody::RequestBody(RequestBody&& other) noexcept
    : in_memory_(other.in_memory_),
      share_(std::move(other.share_)),
      temp_dir_(std::move(other.temp_dir_)),
      text_(std::move(other.text_)),
      size_(std::exchange(other.size_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      map_(std::exchange(other.map_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)) {}

RequestBody& RequestBody::operator=(RequestBody&& other) noexcept {
  if (this != &other) {
    close_file();
    in_memory_ = other.in_memory_;
    share_ = std::move(other.share_);
    temp_dir_ = std::move(other.temp_dir_);
    text_ = std::move(other.text_);
    size_ = std::exchange(other.size_, 0);
    fd_ = std::exchange(other.fd_, -1);
    map_ = std::exchange(other.map_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

RequestBody::~RequestBody() {
  close_file();
}

void RequestBody::configure(std::size_t in_memory, BodyBudget::Share share, std::string temp_dir) {
  in_memory_ = in_memory;
  share_ = std::move(share);
  temp_dir_ = std::move(temp_dir);
}

RequestBody::Trouble RequestBody::append(std::string_view bytes) {
  if (in_file()) {
    if (!write_file(bytes))
      return Trouble::NoFile;
    size_ += bytes.size();
    return Trouble::None;
  }
  if (text_.size() + bytes.size() > in_memory_)
    return spill(bytes);
  if (text_.size() + bytes.size() > share_.bytes() &&
      !share_.grow(text_.size() + bytes.size() - share_.bytes()))
    return Trouble::OverBudget;
  text_.append(bytes);
  size_ += bytes.size();
  return Trouble::None;
}

RequestBody::Trouble RequestBody::spill(std::string_view more) {
  fd_ = open_unlinked(temp_dir_);
  if (fd_ < 0) {
    write_log("cannot make a temporary file in " + temp_dir_ + ": " + std::strerror(errno));
    return Trouble::NoFile;
  }
  if (!write_file(text_) || !write_file(more)) {
    write_log("cannot write a temporary file in " + temp_dir_ + ": " + std::strerror(errno));
    close_file();
    return Trouble::NoFile;
  }
  size_ += more.size();
  std::string().swap(text_);
  share_.release();
  return Trouble::None;
}

bool RequestBody::write_file(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<std::string_view, std::string> RequestBody::view() {
  if (!in_file())
    return std::string_view(text_);
  if (size_ == 0)
    return std::string_view();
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
  count = std::min(count, size_ - offset);
  if (!in_file()) {
    std::memcpy(out, text_.data() + offset, count);
    return count;
  }
  while (true) {
    ssize_t n = ::pread(fd_, out, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR)
      continue;
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
}

void RequestBody::close_file() {
  unmap();
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

}  // namespace hearthkin::proxy
