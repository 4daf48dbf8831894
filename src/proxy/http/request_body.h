#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"
#include "proxy/http/body_budget.h"

namespace hearthkin::proxy {

// A request body as it arrives: in memory up to a point, its buffer counted against the
// memory budget; past it, in an unlinked temporary file counted against the disk budget,
// so that a held upload costs a file and not the process's memory.
class RequestBody {
 public:
  enum class Trouble {
    None,
    OverBudget,     // the memory budget cannot take it
    StorageFull,    // the disk budget cannot take it, or the file system has no room
    StorageFailed,  // the temporary file cannot be made or written
  };

  RequestBody() = default;
  RequestBody(RequestBody&& other) noexcept;
  RequestBody& operator=(RequestBody&& other) noexcept;
  ~RequestBody();

  // What the in-memory buffer of a body of `bytes` is counted as.
  static std::size_t memory_for(std::size_t bytes);
  // What the temporary file of a body of `bytes` is counted as.
  static std::size_t disk_for(std::size_t bytes);

  // Keeps at most `in_memory` bytes in memory, its buffer counted in `memory`; `expected`
  // bytes, when the header announced them, are made room for at once. More goes to a
  // file in `temp_dir`. Unconfigured, a body stays in memory and counts against nothing.
  void configure(std::size_t in_memory, std::size_t expected, BodyBudget::Share memory,
                 std::string temp_dir);
  // What a file of the body is counted in, grown as the file grows past it; without one,
  // a file counts against nothing.
  void count_file_in(BodyBudget::Share disk);

  // Why the bytes could not be kept (failure() says more); the body is unchanged then.
  Trouble append(std::string_view bytes);
  // What went wrong with the temporary file or its budget, for the log.
  const std::string& failure() const { return failure_; }
  std::size_t size() const { return size_; }
  bool in_file() const { return fd_ >= 0; }
  // The bytes, when in memory (always for a body no larger than its in-memory part).
  const std::string& text() const { return text_; }
  // The whole body at once: the text, or the file mapped (until unmap() or the end).
  Result<std::string_view, std::string> view();
  void unmap();
  // Up to `count` bytes from `offset`; how many were read (0 at the end or on failure).
  std::size_t read_at(std::size_t offset, char* out, std::size_t count) const;

 private:
  bool grow_buffer(std::size_t need);
  Trouble spill(std::string_view more);
  Trouble append_to_file(std::string_view bytes);
  Trouble storage_trouble(const char* what, int error);
  bool write_file(std::string_view bytes);
  void close_file();

  std::size_t in_memory_ = static_cast<std::size_t>(-1);
  std::size_t expected_ = 0;
  BodyBudget::Share memory_;
  std::size_t buffer_cost_ = 0;  // what the buffer in text_ is counted as
  BodyBudget::Share disk_;
  std::string temp_dir_;
  std::string text_;
  std::size_t size_ = 0;
  std::string failure_;
  int fd_ = -1;
  void* map_ = nullptr;
  std::size_t mapped_ = 0;
};

}  // namespace hearthkin::proxy
