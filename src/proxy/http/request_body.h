#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"
#include "proxy/http/body_budget.h"

namespace hearthkin::proxy {

// A request body as it arrives: in memory, counted against the body budget, up to a
// point; past it, in an unlinked temporary file, so that a held upload costs a file and
// not the process's memory.
class RequestBody {
 public:
  enum class Trouble { None, OverBudget, NoFile };

  RequestBody() = default;
  RequestBody(RequestBody&& other) noexcept;
  RequestBody& operator=(RequestBody&& other) noexcept;
  ~RequestBody();

  // Keeps at most `in_memory` bytes in memory, counted in `share`; more goes to a file in
  // `temp_dir`. Unconfigured, a body stays in memory and counts against nothing.
  void configure(std::size_t in_memory, BodyBudget::Share share, std::string temp_dir);

  // Why the bytes could not be kept; the body is unchanged then.
  Trouble append(std::string_view bytes);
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
  RequestBody::Trouble spill(std::string_view more);
  bool write_file(std::string_view bytes);
  void close_file();

  std::size_t in_memory_ = static_cast<std::size_t>(-1);
  BodyBudget::Share share_;
  std::string temp_dir_;
  std::string text_;
  std::size_t size_ = 0;
  int fd_ = -1;
  void* map_ = nullptr;
  std::size_t mapped_ = 0;
};

}  // namespace hearthkin::proxy
