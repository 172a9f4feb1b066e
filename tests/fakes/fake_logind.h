#pragma once
// A test system bus (its own dbus-daemon in a temporary folder) with a fake login manager on
// it that hands out sleep inhibitors as the real one does: the caller gets one end of a pipe,
// and the inhibitor lasts until that end is closed.
#include <memory>
#include <string>
#include <vector>

namespace q::test {

class FakeLogind {
 public:
  enum class Answer {
    Inhibit,  // a file descriptor
    Deny,     // org.freedesktop.DBus.Error.AccessDenied
    Garbage,  // a text where the descriptor belongs
    Silent,   // no answer at all
    Absent,   // nobody owns the login manager's name
  };
  struct Call {
    std::string what, who, why, mode;
  };

  explicit FakeLogind(Answer a = Answer::Inhibit);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // False when no dbus-daemon could be started here (the reason in error()).
  bool ok() const;
  std::string error() const;
  // For DBUS_SYSTEM_BUS_ADDRESS.
  std::string address() const;
  void setAnswer(Answer a);
  std::vector<Call> calls() const;
  // Inhibitors whose descriptor the caller still holds open.
  int held() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace q::test
