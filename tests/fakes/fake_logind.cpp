/*
 * Answers a login manager's Inhibit calls on a private test bus, each in the way the test has
 * chosen. The bus handler notes the arguments, then denies, sends a wrong type, stays silent or
 * hands out the write end of a new pipe. The read ends stay here, and held() polls them to see
 * which callers still have theirs open. The handler and the test's calls share this state under
 * one mutex.
 */
#include "fakes/fake_logind.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

#include "fakes/test_bus.h"

namespace q::test {

struct FakeLogind::Impl {
  mutable std::mutex mu;
  Answer answer = Answer::Inhibit;
  std::vector<Call> calls;
  std::vector<int> ends;  // our ends of the handed-out pipes
  std::unique_ptr<TestBus> bus;  // last: its loop ends before the rest goes

  // The call is noted before the answer is chosen, so silent and denied calls show up in calls()
  // too. Arguments of the wrong types leave an empty entry.
  void answerInhibit(DBusMessage* m) {
    Call c;
    const char *what = "", *who = "", *why = "", *mode = "";
    if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why,
                              DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID))
      c = {what, who, why, mode};
    Answer a;
    {
      std::lock_guard lk(mu);
      calls.push_back(c);
      a = answer;
    }
    DBusMessage* reply = nullptr;
    if (a == Answer::Silent) return;
    if (a == Answer::Deny) {
      reply = dbus_message_new_error(m, DBUS_ERROR_ACCESS_DENIED, "Permission denied");
    } else if (a == Answer::Garbage) {
      reply = dbus_message_new_method_return(m);
      const char* s = "not a descriptor";
      dbus_message_append_args(reply, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
    } else {
      int p[2];
      // O_CLOEXEC keeps a program started meanwhile from inheriting the write end, which would
      // make the inhibitor look held after the caller let go.
      if (::pipe2(p, O_CLOEXEC) != 0) return;
      reply = dbus_message_new_method_return(m);
      dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &p[1], DBUS_TYPE_INVALID);
      ::close(p[1]);  // the message holds its own copy
      std::lock_guard lk(mu);
      ends.push_back(p[0]);
    }
    bus->send(reply);
  }
};

FakeLogind::FakeLogind(Answer a) : impl_(std::make_unique<Impl>()) {
  impl_->answer = a;
  impl_->bus = std::make_unique<TestBus>();
  // The bus object stays, so ok() and error() can still be asked.
  if (!impl_->bus->ok()) return;
  if (a != Answer::Absent) impl_->bus->own("org.freedesktop.login1");
  impl_->bus->serve([this](DBusMessage* m) {
    if (dbus_message_is_method_call(m, "org.freedesktop.login1.Manager", "Inhibit")) impl_->answerInhibit(m);
  });
}

FakeLogind::~FakeLogind() {
  // The bus goes first, so no late call adds a pipe while the ends are being closed.
  impl_->bus.reset();
  for (int fd : impl_->ends) ::close(fd);
}

bool FakeLogind::ok() const { return impl_->bus->ok(); }
std::string FakeLogind::error() const { return impl_->bus->error(); }
std::string FakeLogind::address() const { return impl_->bus->address(); }

// Affects later calls only; descriptors already handed out stay valid.
void FakeLogind::setAnswer(Answer a) {
  std::lock_guard lk(impl_->mu);
  impl_->answer = a;
}

std::vector<FakeLogind::Call> FakeLogind::calls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->calls;
}

int FakeLogind::held() const {
  std::lock_guard lk(impl_->mu);
  int n = 0;
  for (int fd : impl_->ends) {
    pollfd p{fd, POLLIN, 0};
    // The caller's end closed: the pipe reads as its end (POLLHUP or a readable EOF).
    if (::poll(&p, 1, 0) == 0) n++;
  }
  return n;
}

}  // namespace q::test
