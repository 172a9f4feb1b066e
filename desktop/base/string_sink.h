#pragma once
// A dynamic buffer (Asio's first model) over a std::string that grows without zero-filling, so
// a message read into it is written once, by the read. Otherwise as asio::dynamic_string_buffer.
#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/alloc.h"

namespace q {

class StringSink {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  explicit StringSink(std::string& s) : s_(&s), size_(s.size()) {}

  size_t size() const noexcept { return size_; }
  size_t max_size() const noexcept { return s_->max_size(); }
  size_t capacity() const noexcept { return std::min(s_->capacity(), max_size()); }
  const_buffers_type data() const noexcept { return {s_->data(), size_}; }
  mutable_buffers_type prepare(size_t n) {
    if (size_ > max_size() || max_size() - size_ < n) throw std::length_error("string sink too long");
    s_->resize(size_);  // drops what an earlier prepare left uncommitted
    return {growUnfilled(*s_, n), n};
  }
  void commit(size_t n) {
    size_ += std::min(n, s_->size() - size_);
    s_->resize(size_);
  }
  void consume(size_t n) {
    n = std::min(n, size_);
    s_->erase(0, n);
    size_ -= n;
  }

 private:
  std::string* s_;
  size_t size_;
};

}  // namespace q
