#include "fakes/fake_logind.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/proc.h"

namespace q::test {

struct FakeLogind::Impl {
  std::string dir, addr, err;
  std::unique_ptr<Child> daemon;
  DBusConnection* conn = nullptr;
  std::thread loop;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  Answer answer = Answer::Inhibit;
  std::vector<Call> calls;
  std::vector<int> ends;  // our ends of the handed-out pipes

  void serve() {
    while (!stop) {
      dbus_connection_read_write(conn, 50);
      while (DBusMessage* m = dbus_connection_pop_message(conn)) {
        if (dbus_message_is_method_call(m, "org.freedesktop.login1.Manager", "Inhibit")) answerInhibit(m);
        dbus_message_unref(m);
      }
    }
  }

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
      if (::pipe2(p, O_CLOEXEC) != 0) return;
      reply = dbus_message_new_method_return(m);
      dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &p[1], DBUS_TYPE_INVALID);
      ::close(p[1]);  // the message holds its own copy
      std::lock_guard lk(mu);
      ends.push_back(p[0]);
    }
    dbus_connection_send(conn, reply, nullptr);
    dbus_connection_flush(conn);
    dbus_message_unref(reply);
  }
};

FakeLogind::FakeLogind(Answer a) : impl_(std::make_unique<Impl>()) {
  impl_->answer = a;
  if (lookPath("dbus-daemon").empty()) {
    impl_->err = "dbus-daemon is not installed";
    return;
  }
  char tmpl[] = "/tmp/quorlin-bus-XXXXXX";
  impl_->dir = ::mkdtemp(tmpl);
  std::string sock = impl_->dir + "/bus";
  impl_->addr = "unix:path=" + sock;
  auto d = Child::start(ChildOptions{.argv = {"dbus-daemon", "--session", "--nofork", "--address=" + impl_->addr},
                                     .logPath = impl_->dir + "/daemon.log"});
  if (!d.ok()) {
    impl_->err = d.error().msg;
    return;
  }
  impl_->daemon = std::move(*d);
  DBusError e;
  dbus_error_init(&e);
  // The daemon is ready once it answers on its socket.
  for (int i = 0; i < 500 && !impl_->conn; i++) {
    if (fileExists(sock)) {
      impl_->conn = dbus_connection_open_private(impl_->addr.c_str(), &e);
      if (impl_->conn && !dbus_bus_register(impl_->conn, &e)) {
        dbus_connection_close(impl_->conn);
        dbus_connection_unref(impl_->conn);
        impl_->conn = nullptr;
      }
      dbus_error_free(&e);
    }
    if (!impl_->conn) ::usleep(10000);
  }
  if (!impl_->conn) {
    impl_->err = "the test bus did not come up: " + readFile(impl_->dir + "/daemon.log").valueOr("");
    return;
  }
  if (a != Answer::Absent)
    dbus_bus_request_name(impl_->conn, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &e);
  dbus_error_free(&e);
  impl_->loop = std::thread([this] { impl_->serve(); });
}

FakeLogind::~FakeLogind() {
  impl_->stop = true;
  if (impl_->loop.joinable()) impl_->loop.join();
  if (impl_->conn) {
    dbus_connection_close(impl_->conn);
    dbus_connection_unref(impl_->conn);
  }
  for (int fd : impl_->ends) ::close(fd);
  if (impl_->daemon) impl_->daemon->kill();
  if (!impl_->dir.empty()) (void)removeAll(impl_->dir);
}

bool FakeLogind::ok() const { return impl_->conn != nullptr; }
std::string FakeLogind::error() const { return impl_->err; }
std::string FakeLogind::address() const { return impl_->addr; }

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
